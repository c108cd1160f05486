#include "task/look_compress.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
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
// the large JPEGs; for WebP, ZEM_LOOK_ENCODER=cwebp over six of them), from
// which the first try is read. On one picture the
// curve sits higher or lower; its slope is what the search assumes until a
// second try shows the picture's own.
struct CurvePoint {
  int quality;
  double distance;
};
constexpr CurvePoint kJpegCurve[] = {
    {30, 2.13}, {45, 1.76}, {50, 1.69}, {55, 1.60}, {67, 1.38}, {80, 0.99}, {85, 0.88}, {90, 0.61},
};
constexpr CurvePoint kWebpCurve[] = {
    {30, 2.00}, {50, 1.61}, {65, 1.39}, {75, 1.27}, {85, 0.88}, {92, 0.61},
};
// ln(distance) per quality step around the middle of each curve.
constexpr double kJpegSlope = -0.02;
constexpr double kWebpSlope = -0.02;

// The quality at which `curve` reaches `target`, interpolated in ln(distance),
// on along its last slope beyond its end.
int FirstQuality(std::span<const CurvePoint> curve, double slope, double target, int lo, int hi) {
  if (target >= curve.front().distance) return std::max(lo, curve.front().quality);
  for (size_t i = 1; i < curve.size(); ++i) {
    const CurvePoint a = curve[i - 1], b = curve[i];
    if (target >= b.distance) {
      const double t = (std::log(target) - std::log(a.distance)) / (std::log(b.distance) - std::log(a.distance));
      return static_cast<int>(std::lround(a.quality + t * (b.quality - a.quality)));
    }
  }
  const CurvePoint last = curve.back();
  const int q = static_cast<int>(std::lround(last.quality + (std::log(target) - std::log(last.distance)) / slope));
  return std::clamp(q, lo, hi);
}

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
  return FirstQuality(kJpegCurve, kJpegSlope, target, kJpegLookLowest, kJpegLookHighest);
}

int FirstWebpQuality(double target) {
  return FirstQuality(kWebpCurve, kWebpSlope, target, kWebpLookLowest, kWebpLookHighest);
}

namespace {

// One try of a search: the encoder's bytes at a step, and the picture they
// decode to.
struct Encoded {
  std::vector<uint8_t> bytes;
  img::Picture picture;
};
using EncodeAt = std::function<Result<Encoded>(int step)>;

// The search, whatever the encoder: each step the plan asks for is encoded,
// decoded and measured against the original; the kept try is written to `out`.
Result<LookOutcome> Search(const std::string& in, const std::string& out, const LookSearchPlan& plan,
                           const EncodeAt& encode) {
  Result<img::Picture> original = img::openImage(in);
  if (original.err) {
    return Error::New(Format("%s: the original cannot be decoded to measure a look against (%s)", kLookNotMeasured,
                             original.err.text()));
  }
  const look::View a = look::ViewOf(original.value);
  original.value.pixels = {};

  LookSearch search(plan);
  std::vector<uint8_t> best;
  int bestStep = 0;
  while (std::optional<int> step = search.Next()) {
    Result<Encoded> tried = encode(*step);
    if (tried.err) return tried.err;
    look::View b = look::ViewOf(tried.value.picture);
    tried.value.picture.pixels = {};  // a 24-megapixel photo's samples, twice, would be held for nothing
    Result<double> d = look::Distance(a, b, {.threads = MeasureThreads()});
    if (d.err) return d.err;
    const int64_t bytes = static_cast<int64_t>(tried.value.bytes.size());
    log::Infof("look %v: quality %v, %v bytes, distance %v", in, *step, bytes, Format("%.6f", d.value));
    const std::optional<LookProbe> before = search.Best();
    search.Observe({*step, bytes, d.value});
    const std::optional<LookProbe> now = search.Best();
    if (now && (!before || now->step != before->step)) {
      best = std::move(tried.value.bytes);
      bestStep = *step;
    }
  }
  const std::optional<LookProbe> kept = search.Best();
  if (!kept) return errorLookNotReached(plan.target);
  if (Error err = util::WriteFile(out, best)) return err;
  const LookOutcome made{kept->distance, bestStep, static_cast<int>(search.Probes().size()), kept->bytes};
  log::Infof("look %v: %v at quality %v after %v tries", in, Format("%.3f", made.distance), made.quality, made.tries);
  return made;
}

}  // namespace

Result<LookOutcome> CompressJpegToLook(const std::string& in, const std::string& out, double target,
                                       int64_t originalSize) {
  const LookSearchPlan plan{.target = target,
                            .lo = kJpegLookLowest,
                            .hi = kJpegLookHighest,
                            .first = FirstJpegQuality(target),
                            .slope = kJpegSlope,
                            .maxBytes = originalSize};
  return Search(in, out, plan, [&](int quality) -> Result<Encoded> {
    Result<img::ToolBytes> jpeg = img::DoCjpeg(in, quality);
    if (jpeg.err) return jpeg.err;
    Result<img::Picture> decoded = img::decodeImageBytes(jpeg.value);
    if (decoded.err) return Error::New(Format("cjpeg-mod's result does not decode: %s", decoded.err.text()));
    return Encoded{std::move(jpeg.value), std::move(decoded.value)};
  });
}

Result<LookOutcome> CompressWebpToLook(const std::string& in, const std::string& out, double target,
                                       int64_t originalSize) {
  Result<img::DecodeConfig> header = img::readDecodeConfig(in);
  if (header.err) return header.err;
  const uint64_t pixels = uint64_t(header.value.width) * uint64_t(header.value.height);
  const LookSearchPlan plan{.target = target,
                            .lo = kWebpLookLowest,
                            .hi = kWebpLookHighest,
                            .first = FirstWebpQuality(target),
                            .slope = kWebpSlope,
                            .maxBytes = originalSize};
  // Each try is written where the result goes, read back and decoded by
  // dwebp; the kept one is written there again at the end.
  return Search(in, out, plan, [&](int quality) -> Result<Encoded> {
    if (Result<img::ToolBytes> run = img::CompressWebpAt(in, out, quality); run.err) return run.err;
    Result<std::vector<uint8_t>> bytes = util::ReadFile(out);
    if (bytes.err) return bytes.err;
    Result<img::Picture> decoded = img::DecodeWebp(out, pixels);
    if (decoded.err) return Error::New(Format("cwebp's result does not decode: %s", decoded.err.text()));
    return Encoded{std::move(bytes.value), std::move(decoded.value)};
  });
}

namespace {

// The quantiser's candidates from the fewest colours undithered up to the
// reference (full dithering, 256 colours): the look gets better, the bytes
// more, step by step. Above them, one more step: no palette at all, the
// original's own pixels recompressed (a photo's palette often stays farther
// from it than a look allows).
constexpr img::PngCandidate kPngLadder[] = {
    {16, 0, 4}, {32, 0, 4}, {64, 0, 4}, {128, 0, 4}, {256, 0, 4}, {256, 0.5, 4}, {256, 1, 4},
};
constexpr int kPngLossless = static_cast<int>(std::size(kPngLadder));

}  // namespace

int FirstPngStep(double target) { return target >= 1.6 ? 3 : target >= 1.2 ? 4 : 5; }

Result<LookOutcome> CompressPngToLook(const std::string& in, const std::string& out, double target,
                                      int64_t originalSize) {
  const LookSearchPlan plan{.target = target,
                            .lo = 0,
                            .hi = kPngLossless,
                            .first = FirstPngStep(target),
                            .slope = -0.25,
                            .maxBytes = originalSize};
  Result<LookOutcome> made = Search(in, out, plan, [&](int step) -> Result<Encoded> {
    if (step == kPngLossless) {
      Result<std::vector<uint8_t>> original = util::ReadFile(in);
      if (original.err) return original.err;
      if (Error err = util::WriteFile(out, original.value)) return err;
      if (Result<img::ToolBytes> r = img::RecompressPng(in, out); r.err) return r.err;
    } else if (Result<img::ToolBytes> run = img::QuantisePngAs(in, out, kPngLadder[step]); run.err) {
      return run.err;
    }
    Result<std::vector<uint8_t>> bytes = util::ReadFile(out);
    if (bytes.err) return bytes.err;
    Result<img::Picture> decoded = img::decodeImageBytes(bytes.value);
    if (decoded.err) return Error::New(Format("pngquant-mod's result does not decode: %s", decoded.err.text()));
    return Encoded{std::move(bytes.value), std::move(decoded.value)};
  });
  if (made.err) return made;
  // The palette tries were compared before recompression, which changes no
  // pixel; the kept one gets it now (the lossless try had it already).
  if (made.value.quality == kPngLossless) return made;
  if (Result<img::ToolBytes> r = img::RecompressPng(in, out); r.err) return r.err;
  Result<std::vector<uint8_t>> finished = util::ReadFile(out);
  if (finished.err) return finished.err;
  made.value.bytes = static_cast<int64_t>(finished.value.size());
  return made;
}

}  // namespace zem::task
