// Compression to a byte budget over the corpus, against the plain compression
// of the same images in the same run. For each image the plain pipeline runs
// once (the anchor), then the target-size search at 50 % and at 25 % of the
// image's size. Printed per share and per format: how many results landed
// under the requested size (in the 90-100 % band after a search, or as a first
// try that was already small enough), how many searches failed, the mean
// number of probes of the searches that ran, and the search's time as a
// multiple of the plain compression's.
//
//   bench_target_size [CORPUS] [TOOLS] [--no-large]
// CORPUS defaults to $ZEM_CORPUS or build/corpus, TOOLS to
// $ZEM_BUILD_DIR/toolbin or build/release/toolbin.

#include "task/target_size.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "img/decode.h"
#include "img/tools/pipelines.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zem::task::CompressOption;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Delegates to a real strategy and notes which search it was asked for.
class Watched final : public zem::task::ICompress {
 public:
  explicit Watched(const zem::task::ICompress& real) : real_(real) {}
  mutable bool scaleSearch = false;
  mutable bool qualitySearch = false;

  zem::task::StepResult findBestQuality(const std::string& in, int64_t t, int64_t tol, float min,
                                        float max) const override {
    qualitySearch = true;
    return real_.findBestQuality(in, t, tol, min, max);
  }
  zem::task::StepResult findBestSize(const std::string& in, const std::string& out, int64_t t,
                                     int64_t tol) const override {
    scaleSearch = true;
    return real_.findBestSize(in, out, t, tol);
  }
  zem::task::StepResult tryNormalCompress(const std::string& in, const std::string& out,
                                          const CompressOption* opt) const override {
    return real_.tryNormalCompress(in, out, opt);
  }

 private:
  const zem::task::ICompress& real_;
};

struct Tally {
  int images = 0;
  int firstTry = 0;  // accepted without a search
  int inBand = 0;    // a search that landed in the band
  int notFound = 0;  // a search that ended with its error
  int otherErr = 0;  // a tool or decode failure
  int searches = 0;
  int probes = 0;  // over the searches
  double targetSeconds = 0;
  double plainSeconds = 0;
};

void printRow(const std::string& label, const Tally& t) {
  const int landed = t.firstTry + t.inBand;
  std::printf("%-10s %6d %7.1f%% %8d %8d %8d %8d %8.2f %10.2f %10.2f %8.2fx\n", label.c_str(), t.images,
              t.images ? 100.0 * landed / t.images : 0.0, t.inBand, t.firstTry, t.notFound, t.otherErr,
              t.searches ? static_cast<double>(t.probes) / t.searches : 0.0, t.targetSeconds, t.plainSeconds,
              t.plainSeconds > 0 ? t.targetSeconds / t.plainSeconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = envOr("ZEM_CORPUS", "build/corpus");
  std::string tools = envOr("ZEM_BUILD_DIR", "build/release") + "/toolbin";
  bool large = true;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-large") {
      large = false;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (!positional.empty()) corpus = positional[0];
  if (positional.size() > 1) tools = positional[1];
  if (!fs::exists(tools + "/cjpeg-mod")) {
    std::fprintf(stderr, "no tool folder at %s\n", tools.c_str());
    return 2;
  }
  zem::app::MutableSettings().BinDir = fs::absolute(tools).string();

  // Count the progress lines of the searches; keep everything else quiet.
  int progressLines = 0;
  zem::log::SetSink([&](std::string_view line) {
    if (line.rfind("n: ", 0) == 0) ++progressLines;
  });

  std::vector<std::string> images;
  for (const char* sub : {"jpeg", "png", "gif", "large"}) {
    if (!large && std::string_view(sub) == "large") continue;
    const fs::path dir = fs::path(corpus) / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) images.push_back(e.path().string());
    }
  }
  std::sort(images.begin(), images.end());
  if (images.empty()) {
    std::fprintf(stderr, "no images under %s\n", corpus.c_str());
    return 2;
  }

  const fs::path work = fs::temp_directory_path() / ("zem-bench-target-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const zem::task::CompressJPEGTargetSize jpeg;
  const zem::task::CompressPNGTargetSize png;
  const zem::task::CompressGifTargetSize gif;
  const int percents[] = {50, 25};
  std::map<int, std::map<std::string, Tally>> tallies;  // percent -> format -> tally
  int stray = 0;

  for (const std::string& src : images) {
    const std::string name = fs::path(src).filename().string();
    const std::string in = (work / name).string();
    fs::copy_file(src, in, fs::copy_options::overwrite_existing);
    const std::string format = zem::img::DetectFileFormat(in).value;
    if (format != "jpg" && format != "png" && format != "gif") continue;
    const int64_t original = fileSize(in);

    // The anchor: the plain pipeline of the format.
    const std::string plainOut = in + ".plain";
    auto t0 = Clock::now();
    zem::Error plainErr = format == "jpg"   ? zem::img::Cjpeg(in, plainOut).err
                          : format == "png" ? zem::img::CompressPng(in, plainOut).err
                                            : zem::img::Gifsicle(in, plainOut).err;
    const double plainSeconds = seconds(Clock::now() - t0);
    fs::remove(plainOut);
    if (plainErr) {
      std::printf("skip %s: plain compression failed: %s\n", name.c_str(), plainErr.text().c_str());
      continue;
    }

    for (int percent : percents) {
      const auto requested = static_cast<uint64_t>(original * percent / 100);
      const int64_t budget = zem::task::targetFileSizeOf(requested);
      const int64_t tolerant = zem::task::tolerantSizeOf(budget, zem::task::kTargetSizeTolerance);
      const std::string out = in + ".out";
      const CompressOption opt = format == "jpg" ? CompressOption{0, 0, 67, 20, 100} : CompressOption{};
      Watched watched(format == "jpg"   ? static_cast<const zem::task::ICompress&>(jpeg)
                      : format == "png" ? static_cast<const zem::task::ICompress&>(png)
                                        : static_cast<const zem::task::ICompress&>(gif));
      progressLines = 0;
      t0 = Clock::now();
      auto r = zem::task::CompressTargetSize(in, out, budget, zem::task::kTargetSizeTolerance, &opt, watched);
      const double targetSeconds = seconds(Clock::now() - t0);
      const int64_t size = fileSize(out);

      Tally& t = tallies[percent][format];
      ++t.images;
      t.targetSeconds += targetSeconds;
      t.plainSeconds += plainSeconds;
      const bool searched = watched.scaleSearch || watched.qualitySearch;
      if (searched) {
        ++t.searches;
        // Each measured probe prints a line; the scale search's 99 % probe does not.
        t.probes += progressLines + (watched.scaleSearch ? 1 : 0);
      }
      const char* outcome = "";
      if (!r.ok()) {
        if (r.err.Is(zem::task::errorPredictSearchNotFound) || r.err.Is(zem::task::errorBinarySearchNotFound)) {
          ++t.notFound;
          outcome = "not found";
        } else {
          ++t.otherErr;
          outcome = "error";
        }
      } else if (!searched) {
        ++t.firstTry;
        outcome = "first try";
      } else if (size >= budget - tolerant && size <= budget + tolerant) {
        ++t.inBand;
        outcome = "in band";
      } else {
        ++t.otherErr;
        outcome = "OUT OF BAND";
      }
      std::printf("%-48s %3d%% %10lld -> %10lld  %-12s probes %2d  %.2fs (plain %.2fs)%s%s\n", name.c_str(), percent,
                  static_cast<long long>(original), static_cast<long long>(size), outcome,
                  searched ? progressLines + (watched.scaleSearch ? 1 : 0) : 0, targetSeconds, plainSeconds,
                  r.ok() ? "" : "  ", r.ok() ? "" : r.err.text().c_str());
      std::fflush(stdout);
      fs::remove(out);
    }
    fs::remove(in);
    for (const auto& e : fs::directory_iterator(work)) {
      ++stray;
      std::printf("stray file %s\n", e.path().filename().c_str());
      fs::remove(e.path());
    }
  }
  fs::remove_all(work);

  std::printf("\n%-10s %6s %8s %8s %8s %8s %8s %8s %10s %10s %9s\n", "share", "images", "landed", "in band", "1st try",
              "notfound", "error", "probes", "target s", "plain s", "ratio");
  for (int percent : percents) {
    Tally all;
    for (const auto& [format, t] : tallies[percent]) {
      printRow(std::to_string(percent) + "% " + format, t);
      all.images += t.images;
      all.firstTry += t.firstTry;
      all.inBand += t.inBand;
      all.notFound += t.notFound;
      all.otherErr += t.otherErr;
      all.searches += t.searches;
      all.probes += t.probes;
      all.targetSeconds += t.targetSeconds;
      all.plainSeconds += t.plainSeconds;
    }
    printRow(std::to_string(percent) + "% all", all);
  }
  std::printf("stray files left beside the inputs: %d\n", stray);
  zem::log::SetSink(nullptr);
  return 0;
}
