// The image walk against find(1) on the same generated tree, in the same run:
// 100,000 files three folder levels deep, a fifth of them images with
// mixed-case extensions. Both are run once to warm the caches, then timed
// alternately; the medians and their ratio are printed.
//
//   bench_walk [ROUNDS] [TREE]
// With TREE the tree is kept there for later runs (and reused if present);
// without it a temporary one is made and removed.

#include "util/walk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFanOut = 10;         // folders per level, three levels
constexpr int kFilesPerLeaf = 100;  // 10 * 10 * 10 * 100 = 100,000 files
constexpr const char* kImageExts[] = {".png", ".JPG", ".jpeg", ".GIF", ".Png", ".jpg", ".JPEG", ".gif", ".jPg", ".PNG"};
constexpr const char* kOtherExts[] = {".txt", ".xmp", ".mov", ".webp", ".jpe", "", ".json", ".bmp"};

bool Generate(const std::string& root) {
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int a = 0; a < kFanOut; ++a) {
    for (int b = 0; b < kFanOut; ++b) {
      for (int c = 0; c < kFanOut; ++c) {
        const std::string dir = root + "/d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(c);
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerLeaf; ++i) {
          // Names in no particular order, so the listing sort has work to do.
          std::string name = dir + "/IMG_" + std::to_string(next() % 1000000) + "_" + std::to_string(i);
          name += (i % 5 == 0) ? kImageExts[next() % 10] : kOtherExts[next() % 8];
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) return false;
          ::close(fd);
        }
      }
    }
  }
  return true;
}

long CountOurs(const std::string& root) {
  zem::util::Chan<std::vector<zem::util::PathFileInfo>> ch;
  long count = 0;
  std::thread counter([&] {
    for (auto& batch : ch) count += static_cast<long>(batch.size());
  });
  zem::util::GrepImagesChan(ch, {root});
  ch.Close();
  counter.join();
  return count;
}

long CountFind(const std::string& root) {
  const std::string cmd = "find '" + root +
                          "' -type f \\( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.gif' \\)"
                          " | wc -l";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long n = -1;
  if (std::fscanf(p, "%ld", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

template <class F>
double Millis(F&& f, long* result) {
  const auto t0 = Clock::now();
  *result = f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Voluntary plus involuntary context switches of this process so far.
long ContextSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string tree;
  bool remove_after = false;
  if (argc > 2 && fs::is_directory(argv[2])) {
    tree = argv[2];
  } else {
    if (argc > 2) {
      tree = argv[2];
      fs::create_directories(tree);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "zem-walk-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
      }
      tree = tmpl;
      remove_after = true;
    }
    const auto t0 = Clock::now();
    if (!Generate(tree)) {
      std::perror("generate");
      if (remove_after) fs::remove_all(tree);
      return 1;
    }
    std::printf("generated %s in %.0f ms\n", tree.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  long ours = 0, found = 0;
  Millis([&] { return CountOurs(tree); }, &ours);  // warm-up
  Millis([&] { return CountFind(tree); }, &found);
  std::vector<double> ours_ms, find_ms;
  long switches = 0;
  for (int r = 0; r < rounds; ++r) {
    const long before = ContextSwitches();
    ours_ms.push_back(Millis([&] { return CountOurs(tree); }, &ours));
    switches += ContextSwitches() - before;
    find_ms.push_back(Millis([&] { return CountFind(tree); }, &found));
  }
  const double o = Median(ours_ms), f = Median(find_ms);
  double load = 0;
  ::getloadavg(&load, 1);
  // Each hand-over that cannot be done by spinning costs the two threads a
  // sleep and a wake-up each; on a busy machine that cost dominates.
  std::printf("load average %.1f; context switches per image handed over: %.2f\n", load,
              ours > 0 ? double(switches) / double(rounds) / double(ours) : 0.0);
  std::printf("GrepImagesChan + counting thread: %8.1f ms  (%ld images)\n", o, ours);
  std::printf("find | wc -l (anchor):            %8.1f ms  (%ld images)\n", f, found);
  std::printf("ratio walk/find: %.2f  (goal <= 1.50)  counts %s\n", o / f, ours == found ? "equal" : "DIFFER");
  if (remove_after) fs::remove_all(tree);
  return ours == found ? 0 : 1;
}
