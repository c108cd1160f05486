// readDecodeConfig (header only) of large JPEG, PNG and GIF files, next to the
// cheapest look at the same file (DetectFileFormat: open, read 4 bytes, close)
// and a full decode (GetDimensions), all in the same run. Target: the header
// read under 1 ms. Best of ROUNDS runs each.
//
//   bench_decode_config [ROUNDS]
// The corpus is build/corpus beside the build folder (ZEM_CORPUS overrides).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "img/decode.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Best(int rounds, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  const char* env = std::getenv("ZEM_CORPUS");
  const fs::path corpus = env && *env ? fs::path(env) : root / "build/corpus";
  const std::vector<std::string> files = {
      (corpus / "large/camera-6000x4000-a.jpg").string(),      (corpus / "large/wp-Volna-5120x2880.jpg").string(),
      (corpus / "large/derived-photo-4000x3000.png").string(), (corpus / "large/wp-Kay-5120x2880.png").string(),
      (corpus / "gif/derived-photo-1280x800.gif").string(),
  };
  size_t sink = 0;
  bool allUnder = true;
  std::printf("%-30s %11s | %10s %10s %7s | %10s %7s\n", "file", "size", "detect", "config", "ratio", "full", "ratio");
  for (const auto& path : files) {
    auto cfg = zem::img::readDecodeConfig(path);
    if (!cfg.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), cfg.err.text().c_str());
      return 1;
    }
    const double detect = Best(rounds, [&] { sink += zem::img::DetectFileFormat(path).value.size(); });
    const double config = Best(rounds, [&] { sink += size_t(zem::img::readDecodeConfig(path).value.width); });
    const double full = Best(3, [&] { sink += size_t(zem::img::GetDimensions(path).value.width); });
    allUnder = allUnder && config < 1e-3;
    std::printf("%-30s %5dx%-5d | %8.1fus %8.1fus %7.1f | %8.1fms %7.0f\n", fs::path(path).filename().c_str(),
                cfg.value.width, cfg.value.height, detect * 1e6, config * 1e6, config / detect, full * 1e3,
                full / config);
  }
  std::printf("header read under 1 ms on every file: %s\n", allUnder ? "yes" : "NO");
  return sink == 0;
}
