// The looks on the corpus photos (jpeg/ and the large JPEGs): for each, the
// fixed settings (quality 67) beside the search to a look (Balanced unless
// ZEM_LOOK_TARGET gives a distance), and the same search with mozjpeg (the
// pinned sharp of bench/setup-sharp.sh, through bench/sharp-jpeg.js) as the
// encoder. Every distance printed is the full picture's (every tile); the
// search itself measures as the service does. A picture's bytes are what the
// user keeps: the original where no result is smaller, or where the look
// cannot be reached below its size.
//
//   bench_look_targets [CORPUS [TOOLS]]
//
// The figures at the end: bytes at the look ÷ bytes at the fixed settings,
// pictures above the target, the median distance ÷ the target, the spread of
// the distances (largest ÷ smallest) of both, the tries per picture (mean and
// most), time per megapixel of both, and ours ÷ mozjpeg's bytes at the look.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "look/distance.h"
#include "support/corpus_jobs.h"
#include "support/env.h"
#include "task/look_compress.h"
#include "task/look_search.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Whole(const zem::look::View& a, const std::vector<uint8_t>& jpeg) {
  auto b = zem::img::decodeImageBytes(jpeg);
  if (!b.ok()) return -1;
  auto d = zem::look::Distance(a, zem::look::ViewOf(b.value), {.threads = 8, .whole = true});
  return d.ok() ? d.value : -1;
}

// mozjpeg searched as our encoder is: the same plan, the same measure.
struct Searched {
  std::vector<uint8_t> bytes;  // empty: the look was not reached below the original's size
  int tries = 0;
};
Searched SearchMozjpeg(const zem::look::View& a, const std::string& path, double target, int64_t originalSize) {
  zem::task::LookSearch s({.target = target,
                           .lo = zem::task::kJpegLookLowest,
                           .hi = zem::task::kJpegLookHighest,
                           .first = zem::task::FirstJpegQuality(target),
                           .slope = -0.02,
                           .maxBytes = originalSize});
  Searched out;
  std::vector<std::vector<uint8_t>> tried;
  while (auto q = s.Next()) {
    tried.push_back(zem::bench::CommandOutput("NODE_PATH=build/bench-node/node_modules node bench/sharp-jpeg.js " +
                                              std::to_string(*q) + " '" + path + "' 2>/dev/null"));
    auto b = zem::img::decodeImageBytes(tried.back());
    double d = 1e9;
    if (b.ok()) {
      auto m = zem::look::Distance(a, zem::look::ViewOf(b.value), {.threads = 8});
      if (m.ok()) d = m.value;
    }
    s.Observe({*q, int64_t(tried.back().size()), d});
  }
  out.tries = static_cast<int>(s.Probes().size());
  if (auto best = s.Best()) {
    for (size_t i = 0; i < s.Probes().size(); ++i) {
      if (s.Probes()[i].step == best->step) out.bytes = tried[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time: the runs are long
  const std::string corpus = argc > 1 ? argv[1] : zem::testing::EnvOr("ZEM_CORPUS", "build/corpus");
  const std::string tools = argc > 2 ? argv[2] : zem::testing::EnvOr("ZEM_BUILD_DIR", "build/release") + "/toolbin";
  const double target = std::atof(zem::testing::EnvOr("ZEM_LOOK_TARGET", "0").c_str()) > 0
                            ? std::atof(zem::testing::EnvOr("ZEM_LOOK_TARGET", "0").c_str())
                            : zem::task::DistanceOf(zem::task::LookName::Balanced);
  zem::app::MutableSettings().BinDir = fs::absolute(tools).string();
  // The search logs each try ("look …: quality Q, B bytes, distance D"): the
  // tries of a search that ends without a result are counted there too.
  int logged = 0;
  zem::log::SetSink([&](std::string_view line) {
    if (line.find("look ") != std::string_view::npos && line.find(" bytes, distance ") != std::string_view::npos) {
      ++logged;
    }
  });
  const bool mozjpeg = fs::exists("build/bench-node/node_modules/sharp");

  std::vector<std::string> photos;
  for (const char* sub : {"jpeg", "large"}) {
    for (const auto& e : fs::directory_iterator(fs::path(corpus) / sub)) {
      if (e.path().extension() == ".jpg") photos.push_back(e.path().string());
    }
  }
  std::sort(photos.begin(), photos.end());
  const fs::path tmp = fs::temp_directory_path() / ("look-targets-" + std::to_string(::getpid()) + ".jpg");

  std::printf("target %.2f; mozjpeg %s\n", target, mozjpeg ? "through sharp" : "not installed (bench/setup-sharp.sh)");
  std::printf("%-44s %9s %9s %6s %6s %9s %6s %3s %9s %3s\n", "picture", "original", "standard", "dist", "", "look",
              "dist", "n", "mozjpeg", "n");
  int64_t totalStd = 0, totalLook = 0, totalMoz = 0, totalLookWithMoz = 0;
  double tStd = 0, tLook = 0, megapixels = 0;
  int above = 0, unreached = 0, triesSum = 0, triesMax = 0, searches = 0;
  std::vector<double> stdDistances, lookDistances;
  for (const std::string& path : photos) {
    auto original = zem::img::openImage(path);
    if (!original.ok()) continue;  // a picture the service could not measure either
    const zem::look::View a = zem::look::ViewOf(original.value);
    megapixels += double(a.width) * a.height / 1e6;
    const int64_t originalSize = static_cast<int64_t>(fs::file_size(path));

    auto t0 = Clock::now();
    auto standard = zem::img::DoCjpeg(path, 67);
    tStd += Seconds(t0);
    if (!standard.ok()) continue;
    const int64_t stdBytes = std::min<int64_t>(originalSize, int64_t(standard.value.size()));
    const double stdDistance = int64_t(standard.value.size()) < originalSize ? Whole(a, standard.value) : 0;
    if (stdDistance > 0) stdDistances.push_back(stdDistance);

    t0 = Clock::now();
    logged = 0;
    auto looked = zem::task::CompressJpegToLook(path, tmp.string(), target, originalSize);
    tLook += Seconds(t0);
    int64_t lookBytes = originalSize;
    double lookDistance = 0;
    const int tries = logged;
    if (looked.ok()) {
      const auto bytes = zem::bench::CommandOutput("cat '" + tmp.string() + "'");
      lookBytes = int64_t(bytes.size());
      lookDistance = Whole(a, bytes);
      lookDistances.push_back(lookDistance);
      if (lookDistance > target) ++above;
    } else {
      ++unreached;
    }
    triesSum += tries;
    triesMax = std::max(triesMax, tries);
    ++searches;
    totalStd += stdBytes;
    totalLook += lookBytes;

    int64_t mozBytes = 0;
    int mozTries = 0;
    if (mozjpeg) {
      Searched m = SearchMozjpeg(a, path, target, originalSize);
      mozBytes = m.bytes.empty() ? originalSize : int64_t(m.bytes.size());
      mozTries = m.tries;
      totalMoz += mozBytes;
      totalLookWithMoz += lookBytes;
    }
    std::printf("%-44s %9lld %9lld %6.3f %6s %9lld %6.3f %3d %9lld %3d\n", fs::path(path).filename().c_str(),
                (long long)originalSize, (long long)stdBytes, stdDistance, "", (long long)lookBytes, lookDistance,
                tries, (long long)mozBytes, mozTries);
  }
  fs::remove(tmp);
  auto spread = [](const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    return *std::max_element(v.begin(), v.end()) / *std::min_element(v.begin(), v.end());
  };
  std::printf("\nbytes at the look / at the fixed settings: %.3f (goal <= 0.85)\n", double(totalLook) / totalStd);
  std::printf("pictures above the target by the full picture: %d of %zu (goal 0); not reached below their size: %d\n",
              above, lookDistances.size(), unreached);
  std::printf("median distance / target: %.3f (goal >= 0.85)\n", zem::bench::Median(lookDistances) / target);
  std::printf("spread of the distances (largest / smallest): look %.2f (goal <= 1.3), fixed settings %.2f\n",
              spread(lookDistances), spread(stdDistances));
  std::printf("tries per picture: mean %.2f (goal <= 2.5), most %d (goal <= 5)\n", double(triesSum) / searches,
              triesMax);
  std::printf("time per megapixel: look %.3f s, fixed settings %.3f s (%.1fx)\n", tLook / megapixels, tStd / megapixels,
              tLook / tStd);
  if (mozjpeg) {
    std::printf("ours / mozjpeg's bytes, both searched to the look: %.3f (goal <= 0.90)\n",
                double(totalLookWithMoz) / totalMoz);
  }
  return 0;
}
