// What the backup index costs, beside its anchors, in one run:
//  - Include of 10,000 images (100 folders of 100) by the task manager with
//     half of them in the index (their entries current, their backups on
//     disk, so they are taken up as compressed) against the same include with
//     an empty index. Rounds alternate; medians and their ratio are printed.
//     The index is read before each timed include, as a running service has
//     it in memory from its start.
//  - One index write (lock, append, sync) against the compression in place
//     it belongs to: a real JPEG and a real PNG through the whole flow, each
//     on a fresh copy per round.
//
//   bench_backup_index [ROUNDS]
// The second figure needs the corpus (ZEM_CORPUS) and the tool folder of the build.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "support/env.h"
#include "task/backup_catalogue.h"
#include "task/backups.h"
#include "task/task_image.h"
#include "task/task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zem;

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// 10,000 small files with image names; every second one gets an index entry
// and a backup in `indexed_cache`.
bool MakeTree(const std::string& root, const std::string& indexed_cache) {
  app::MutableSettings().CacheDir = indexed_cache;
  fs::create_directories(indexed_cache + "/backup");
  for (int f = 0; f < kFolders; ++f) {
    const std::string dir = root + "/album" + std::to_string(f);
    fs::create_directories(dir);
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string p = dir + "/IMG_" + std::to_string(1000 + i) + ".jpg";
      std::ofstream(p) << "result " << i;
      if (i % 2 != 0) continue;
      const std::string name = task::cacheNameOf(p);
      std::ofstream(indexed_cache + "/backup/" + name) << "the original, longer " << i;
      const task::FileFacts now = task::factsOf(p);
      task::BackupEntry e;
      e.name = name;
      e.path = p;
      e.result = p;
      e.originalSize = int64_t(fs::file_size(indexed_cache + "/backup/" + name));
      e.resultSize = now.size;
      e.resultMtime = now.mtime;
      e.mode = 0644;
      if (task::recordBackup(e)) return false;
    }
  }
  return true;
}

// Processor time of the whole process (the walk has a thread of its own).
double CpuMs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Timing {
  double wall = 0, cpu = 0;
};

Timing TimedInclude(const std::string& cache, const std::string& root, size_t* adopted) {
  app::MutableSettings().CacheDir = cache;
  (void)task::backupIndex()->Lock();  // read, as at a service's start
  task::Manager m;
  const auto t0 = Clock::now();
  const double c0 = CpuMs();
  std::vector<task::TaskImagePtr> images = m.Include({root});
  Timing t{Ms(Clock::now() - t0), CpuMs() - c0};
  *adopted = 0;
  for (const auto& ti : images) *adopted += ti->IsCompressed();
  return t;
}

void IncludeBench(const std::string& work, int rounds) {
  const std::string root = work + "/tree", empty = work + "/cache-empty", indexed = work + "/cache-indexed";
  if (!MakeTree(root, indexed)) {
    std::printf("could not make the tree\n");
    return;
  }
  fs::create_directories(empty);
  std::vector<double> with, without, ratios, cpuWith, cpuWithout;
  size_t adopted = 0, none = 0;
  for (int r = -1; r < rounds; ++r) {  // one warm-up round
    // Which goes first turns each round, so neither gains from the other.
    Timing a, b;
    if (r % 2 == 0) {
      a = TimedInclude(empty, root, &none);
      b = TimedInclude(indexed, root, &adopted);
    } else {
      b = TimedInclude(indexed, root, &adopted);
      a = TimedInclude(empty, root, &none);
    }
    if (r < 0) continue;
    without.push_back(a.wall);
    with.push_back(b.wall);
    ratios.push_back(b.wall / a.wall);
    cpuWithout.push_back(a.cpu);
    cpuWith.push_back(b.cpu);
  }
  std::printf(
      "include of %d images: empty index %.1f ms, half of them in the index %.1f ms (%zu taken up as compressed, %zu "
      "with the empty one): ratio of medians %.3f, median of paired ratios %.3f (goal <= 1.2); processor time %.1f "
      "vs %.1f ms, ratio %.3f; %d rounds\n",
      kFolders * kPerFolder, Median(without), Median(with), adopted, none, Median(with) / Median(without),
      Median(ratios), Median(cpuWithout), Median(cpuWith), Median(cpuWith) / Median(cpuWithout), rounds);
}

void WriteBench(const std::string& work, int rounds) {
  if (!testing::HaveCorpus() || !fs::exists(testing::ToolDir() + "/cjpeg-mod")) {
    std::printf("index write: skipped (no corpus or tool folder)\n");
    return;
  }
  app::MutableSettings().BinDir = testing::ToolDir();
  const std::string cache = work + "/cache-writes";
  app::MutableSettings().CacheDir = cache;
  std::vector<double> writes;
  for (int i = 0; i < rounds * 20; ++i) {
    task::BackupEntry e;
    e.name = "n" + std::to_string(i);
    e.path = "/bench/" + e.name;
    e.result = e.path;
    const auto t0 = Clock::now();
    if (task::recordBackup(e)) return;
    writes.push_back(Ms(Clock::now() - t0));
  }
  const double write = Median(writes);
  std::printf("one index write (lock, append, sync): median %.3f ms over %zu writes\n", write, writes.size());
  for (const char* rel : {"jpeg/goexif-sample1.jpg", "jpeg/sk-hubble_deep_field.jpg", "png/sk-coffee.png"}) {
    std::vector<double> runs;
    for (int r = 0; r < rounds; ++r) {
      const std::string dir = work + "/runs/" + std::to_string(r);
      fs::create_directories(dir);
      const std::string p = dir + "/" + fs::path(rel).filename().string();
      fs::copy_file(testing::CorpusDir() + "/" + rel, p, fs::copy_options::overwrite_existing);
      task::TaskImagePtr ti = task::NewTaskImage(p, int64_t(fs::file_size(p)));
      ti->SetOption(nullptr);
      const auto t0 = Clock::now();
      Error err = ti->Compress();
      runs.push_back(Ms(Clock::now() - t0));
      if (err) std::printf("  %s: %s\n", rel, err.text().c_str());
    }
    const double run = Median(runs);
    std::printf("compression in place of %s: median %.1f ms; the index write is %.2f %% of it\n", rel, run,
                100 * write / run);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  log::SetSink([](std::string_view) {});  // the runs' log lines are not the figure
  std::string tmpl = (fs::temp_directory_path() / "zem-bench-index-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  IncludeBench(tmpl, rounds);
  WriteBench(tmpl, rounds);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
