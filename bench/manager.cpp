// The whole corpus compressed through the task manager (include, queue,
// scheduler, worker pool, temporary names, size rule, events) against the
// same tool runs started from a shell script (bench/manager_anchor.sh) with
// the same number of jobs at once, in the same run. The runs alternate; the
// medians and the manager's overhead are printed.
//
//   bench_manager [--rounds N] [--slots N] [--corpus DIR] [--toolbin DIR]
//
// Results go to an output folder (no backups), as the anchor does.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "support/corpus_jobs.h"
#include "task/task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ExeDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

using zem::bench::CopyInputs;
using zem::bench::CorpusJobs;
using zem::bench::CpuSeconds;
using zem::bench::Job;
using zem::bench::Median;
using zem::bench::Timing;

struct ManagerRun {
  Timing t;
  int ok;
  int failed;
};

ManagerRun RunManager(const std::string& in, const std::string& out, int slots) {
  fs::create_directories(out);
  std::atomic<int> ok{0}, failed{0};
  auto options = std::make_shared<CompressOptions>();
  options->set_output_dir(out);
  const auto t0 = Clock::now();
  const double c0 = CpuSeconds();
  {
    zem::task::Manager m(slots);
    m.OnCompressSuccess = [&](const zem::task::TaskImagePtr&) { ++ok; };
    m.OnCompressFailed = [&](const zem::task::TaskImagePtr&, const zem::Error&) { ++failed; };
    m.Start();
    m.Include({in});
    m.Compress({}, options);
    m.WaitIdle();
  }
  return {{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0}, ok, failed};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  int slots = zem::task::DefaultWorkerSlots();
  std::string corpus = std::getenv("ZEM_CORPUS") ? std::getenv("ZEM_CORPUS") : "";
  std::string toolbin = fs::path(ExeDir()).parent_path().string() + "/toolbin";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    if (a == "--slots") slots = std::max(1, std::atoi(v.c_str()));
    if (a == "--corpus") corpus = v;
    if (a == "--toolbin") toolbin = v;
  }
  const std::string script = zem::bench::FindAnchorScript();
  if (corpus.empty() && !script.empty())
    corpus = fs::path(script).parent_path().parent_path().string() + "/build/corpus";
  if (script.empty() || !fs::exists(corpus + "/MANIFEST.tsv") || !fs::exists(toolbin + "/cjpeg-mod")) {
    std::fprintf(stderr, "need bench/manager_anchor.sh, the corpus (%s) and the tool folder (%s)\n", corpus.c_str(),
                 toolbin.c_str());
    return 2;
  }

  std::string tmpl = (fs::temp_directory_path() / "zem-bench-manager-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  zem::app::MutableSettings().BinDir = toolbin;
  zem::app::MutableSettings().CacheDir = work + "/cache";
  // The manager's lines are formatted as in service, then dropped.
  zem::log::SetSink([](std::string_view) {});

  // One snapshot of the corpus serves every run: the script reads it as it
  // is, the manager gets a fresh copy of it per run (it renames its inputs).
  const std::vector<Job> jobs = CopyInputs(CorpusJobs(corpus), work + "/source");
  uint64_t bytes = 0;
  for (const Job& j : jobs) bytes += fs::file_size(j.name);
  std::printf("corpus: %zu images, %.1f MB; %d job(s) at once; %d round(s)\n", jobs.size(), bytes / 1e6, slots, rounds);

  const std::string jobsFile = work + "/jobs.txt";
  zem::bench::WriteJobsFile(jobs, work + "/script-out", jobsFile);

  std::vector<double> managerTimes, scriptTimes, managerCpu, scriptCpu;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so a drift in machine load hits both alike.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        fs::remove_all(work + "/script-out");
        fs::create_directories(work + "/script-out");
        const Timing t = zem::bench::RunAnchorScript(script, toolbin, jobsFile, slots);
        scriptTimes.push_back(t.wall);
        scriptCpu.push_back(t.cpu);
        std::printf("round %d  script   %8.2f s wall  %8.2f s cpu\n", r + 1, t.wall, t.cpu);
      } else {
        fs::remove_all(work + "/manager-in");
        fs::remove_all(work + "/manager-out");
        CopyInputs(jobs, work + "/manager-in");
        const ManagerRun m = RunManager(work + "/manager-in", work + "/manager-out", slots);
        managerTimes.push_back(m.t.wall);
        managerCpu.push_back(m.t.cpu);
        std::printf("round %d  manager  %8.2f s wall  %8.2f s cpu  (%d retained, %d not)\n", r + 1, m.t.wall, m.t.cpu,
                    m.ok, m.failed);
      }
      std::fflush(stdout);
    }
  }
  const double ms = Median(managerTimes), ss = Median(scriptTimes);
  const double mc = Median(managerCpu), sc = Median(scriptCpu);
  std::printf("median wall: manager %.2f s, script %.2f s, ratio %.3f (manager overhead %+.1f %%; limit +5 %%)\n", ms,
              ss, ms / ss, (ms / ss - 1) * 100);
  std::printf("median cpu:  manager %.2f s, script %.2f s, ratio %.3f\n", mc, sc, mc / sc);
  // Each round's two runs are next to each other in time, so their ratio is
  // least touched by a drift in the machine's load.
  std::vector<double> paired;
  for (size_t i = 0; i < managerTimes.size() && i < scriptTimes.size(); ++i) {
    paired.push_back(managerTimes[i] / scriptTimes[i]);
  }
  std::printf("median of the rounds' wall ratios: %.3f (manager overhead %+.1f %%)\n", Median(paired),
              (Median(paired) - 1) * 100);
  fs::remove_all(work);
  return 0;
}
