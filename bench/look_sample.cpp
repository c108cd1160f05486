// Whether the perceptual distance's sample stands for the whole picture: for
// each JPEG, encoded by the tool folder's cjpeg-mod at the service's
// arguments and a few qualities, the distance on the sample beside the
// distance on every tile (the whole picture up to the tiles' margins), their
// ratio, and the time of each. The sample must agree within 5 %.
//
//   bench_look_sample [JPEG...]     (default: the corpus' large JPEGs)
//
// ZEM_LOOK_QUALITIES (for example "50,67,85") sets the qualities; the
// defaults are 30, 67 and 90. ZEM_LOOK_ENCODER=cwebp measures the tool
// folder's cwebp (lossy, decoded by its dwebp) instead of cjpeg-mod.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "img/decode.h"
#include "img/pam.h"
#include "look/distance.h"
#include "support/corpus_jobs.h"
#include "support/env.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

// The picture `path` gives at `quality` through the encoder, and its bytes.
zem::Result<zem::img::Picture> Encode(const std::string& tools, bool webp, const std::string& path, int quality,
                                      size_t* bytes) {
  const std::string q = std::to_string(quality);
  if (!webp) {
    const std::vector<uint8_t> jpeg =
        zem::bench::CommandOutput("'" + tools + "/cjpeg-mod' -optimize -quant-baseline -quality " + q +
                                  " -sample 1x1 -quant-table 3 '" + path + "' 2>/dev/null");
    *bytes = jpeg.size();
    return zem::img::decodeImageBytes(jpeg);
  }
  const std::string tmp =
      (fs::temp_directory_path() / ("look-sample-" + std::to_string(::getpid()) + ".webp")).string();
  const std::vector<uint8_t> none =
      zem::bench::CommandOutput("'" + tools + "/cwebp' -q " + q + " -o '" + tmp + "' -- '" + path + "' 2>/dev/null");
  *bytes = fs::exists(tmp) ? fs::file_size(tmp) : 0;
  const std::vector<uint8_t> pam =
      zem::bench::CommandOutput("'" + tools + "/dwebp' '" + tmp + "' -pam -o - 2>/dev/null");
  fs::remove(tmp);
  return zem::img::ParsePam(pam);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time: the runs are long
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) {
    const fs::path large = fs::path(zem::testing::CorpusDir()) / "large";
    for (const auto& e : fs::directory_iterator(large)) {
      if (e.path().extension() == ".jpg") paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
  }
  const std::string tools = zem::testing::ToolDir();
  const char* encoder = std::getenv("ZEM_LOOK_ENCODER");
  const bool webp = encoder != nullptr && std::string(encoder) == "cwebp";
  std::vector<int> qualities = {30, 67, 90};
  if (const char* q = std::getenv("ZEM_LOOK_QUALITIES")) {
    qualities.clear();
    for (const char* p = q; *p != '\0';) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p || v < 1 || v > 100) return std::fprintf(stderr, "ZEM_LOOK_QUALITIES: %s\n", q), 2;
      qualities.push_back(int(v));
      p = *end == ',' ? end + 1 : end;
    }
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::printf("%-34s %4s %9s %9s %9s %7s %8s %8s\n", "picture", "q", "bytes", "sample", "whole", "ratio", "t sample",
              "t whole");
  double worst = 0, tSample = 0, tWhole = 0;
  for (const std::string& path : paths) {
    auto original = zem::img::openImage(path);
    if (!original.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), original.err.text().c_str());
      return 1;
    }
    const zem::look::View a = zem::look::ViewOf(original.value);
    for (int q : qualities) {
      size_t bytes = 0;
      auto result = Encode(tools, webp, path, q, &bytes);
      if (!result.ok()) {
        std::fprintf(stderr, "%s at %d: %s\n", path.c_str(), q, result.err.text().c_str());
        return 1;
      }
      const zem::look::View b = zem::look::ViewOf(result.value);
      auto t0 = std::chrono::steady_clock::now();
      auto sample = zem::look::Distance(a, b, {.threads = threads});
      const double ts = Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      auto whole = zem::look::Distance(a, b, {.threads = threads, .whole = true});
      const double tw = Seconds(t0);
      if (!sample.ok() || !whole.ok()) {
        std::fprintf(stderr, "%s at %d: not measured\n", path.c_str(), q);
        return 1;
      }
      const double ratio = sample.value / whole.value;
      worst = std::max(worst, std::fabs(ratio - 1));
      tSample += ts;
      tWhole += tw;
      std::printf("%-34s %4d %9zu %9.4f %9.4f %7.4f %7.2fs %7.2fs\n", fs::path(path).filename().c_str(), q, bytes,
                  sample.value, whole.value, ratio, ts, tw);
    }
  }
  std::printf("worst departure of the sample from the whole: %.2f %% (bound 5 %%); time %.2f× the whole's\n",
              100 * worst, tWhole > 0 ? tSample / tWhole : 0);
  return 0;
}
