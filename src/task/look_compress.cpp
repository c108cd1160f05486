#include "task/look_compress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "app/log.h"
#include "app/printf.h"
#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "look/distance.h"
#include "task/look_search.h"
#include "util/files.h"

namespace zem::task {
namespace {

// The mean distance of the corpus photos by quality (bench_look_sample over
// the large JPEGs), from which the first try is read. On one picture the
// curve sits higher or lower; its slope is what the search assumes
// until a second try shows the picture's own.
struct CurvePoint {
  int quality;
  double distance;
};
constexpr std::array<CurvePoint, 8> kMeanCurve = {{
    {30, 2.13},
    {45, 1.76},
    {50, 1.69},
    {55, 1.60},
    {67, 1.38},
    {80, 0.99},
    {85, 0.88},
    {90, 0.61},
}};

// ln(distance) per quality step around the middle of the curve.
constexpr double kJpegSlope = -0.02;

// The measure's threads for one picture: the service already runs one
// picture per worker, so a few are enough to keep a single compression
// prompt without crowding the others.
unsigned MeasureThreads() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }

}  // namespace

double DistanceOf(LookName name) {
  switch (name) {
    case LookName::Standard:
      return 0;
    case LookName::High:
      return kHighDistance;
    case LookName::Balanced:
      return kBalancedDistance;
    case LookName::Small:
      return kSmallDistance;
  }
  return 0;
}

Error errorLookNotReached(double target) {
  return Error::New(
      Format("%s: no quality this picture was tried at looks within %.2f of the original with fewer "
             "bytes than the original has; the original is kept",
             kLookNotReached, target));
}

int FirstJpegQuality(double target) {
  if (target >= kMeanCurve.front().distance) return kMeanCurve.front().quality;
  for (size_t i = 1; i < kMeanCurve.size(); ++i) {
    const CurvePoint a = kMeanCurve[i - 1], b = kMeanCurve[i];
    if (target >= b.distance) {
      const double t = (std::log(target) - std::log(a.distance)) / (std::log(b.distance) - std::log(a.distance));
      return static_cast<int>(std::lround(a.quality + t * (b.quality - a.quality)));
    }
  }
  // Beyond the curve's end: on along its last slope.
  const CurvePoint last = kMeanCurve.back();
  const int q = static_cast<int>(std::lround(last.quality + (std::log(target) - std::log(last.distance)) / kJpegSlope));
  return std::clamp(q, kJpegLookLowest, kJpegLookHighest);
}

Result<LookOutcome> CompressJpegToLook(const std::string& in, const std::string& out, double target,
                                       int64_t originalSize) {
  Result<img::Picture> original = img::openImage(in);
  if (original.err) {
    return Error::New(Format("%s: the original cannot be decoded to measure a look against (%s)", kLookNotMeasured,
                             original.err.text()));
  }
  const look::View a = look::ViewOf(original.value);
  original.value.pixels = {};

  LookSearch search({.target = target,
                     .lo = kJpegLookLowest,
                     .hi = kJpegLookHighest,
                     .first = FirstJpegQuality(target),
                     .slope = kJpegSlope,
                     .maxBytes = originalSize});
  std::vector<uint8_t> best;
  int bestQuality = 0;
  while (std::optional<int> q = search.Next()) {
    Result<img::ToolBytes> jpeg = img::DoCjpeg(in, *q);
    if (jpeg.err) return jpeg.err;
    Result<img::Picture> decoded = img::decodeImageBytes(jpeg.value);
    if (decoded.err) return Error::New(Format("cjpeg-mod's result does not decode: %s", decoded.err.text()));
    Result<double> d = look::Distance(a, look::ViewOf(decoded.value), {.threads = MeasureThreads()});
    if (d.err) return d.err;
    const int64_t bytes = static_cast<int64_t>(jpeg.value.size());
    log::Infof("look %v: quality %v, %v bytes, distance %v", in, *q, bytes, Format("%.3f", d.value));
    const std::optional<LookProbe> before = search.Best();
    search.Observe({*q, bytes, d.value});
    const std::optional<LookProbe> now = search.Best();
    if (now && (!before || now->step != before->step || now->bytes != before->bytes)) {
      best = std::move(jpeg.value);
      bestQuality = *q;
    }
  }
  const std::optional<LookProbe> kept = search.Best();
  if (!kept) return errorLookNotReached(target);
  if (Error err = util::WriteFile(out, best)) return err;
  return LookOutcome{kept->distance, bestQuality, static_cast<int>(search.Probes().size()), kept->bytes};
}

}  // namespace zem::task
