#include "task/target_search.h"

#include <cmath>
#include <limits>
#include <utility>

#include "img/decode.h"

namespace zem::task {

namespace {

// Truncation toward zero of a double that may not fit: saturates instead of
// the undefined conversion.
int64_t truncToInt64(double v) {
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t targetFileSizeOf(uint64_t targetSize) { return truncToInt64(static_cast<double>(targetSize) * 0.95); }

int64_t tolerantSizeOf(int64_t targetFileSize, double tolerance) {
  return truncToInt64(static_cast<double>(targetFileSize) * tolerance);
}

Verdict judgeSize(int64_t size, int64_t targetFileSize, int64_t tolerantSize) {
  if (size - targetFileSize > tolerantSize) return Verdict::TooBig;
  if (targetFileSize - size > tolerantSize) return Verdict::TooSmall;
  return Verdict::InBand;
}

double dLinearPow(double a, double b, double c, double x) { return std::pow((x - c) / a, 1 / b); }

std::optional<int> QualityBisection::Next() {
  mid_ = (min_ + max_) * 0.5f;
  if (mid_ - min_ < 2) return std::nullopt;
  return static_cast<int>(mid_);
}

void QualityBisection::Observe(Verdict v) {
  if (v == Verdict::TooBig) max_ = mid_;
  if (v == Verdict::TooSmall) min_ = mid_;
}

ScaleSearch::ScaleSearch(int width, int height, int64_t targetFileSize, int64_t tolerantSize, Model predictScale)
    : width_(width),
      height_(height),
      initMax_(width > height ? width : height),
      target_(targetFileSize),
      tolerant_(tolerantSize),
      predict_(std::move(predictScale)),
      max_(initMax_) {}

PixelSize ScaleSearch::FirstProbe() const {
  // Single precision: from about 229400 pixels on it rounds a side
  // up where double precision would not (229401 gives 227107, not 227106).
  const float f = 0.99f;
  return {static_cast<int>(static_cast<float>(width_) * f), static_cast<int>(static_cast<float>(height_) * f)};
}

std::optional<PixelSize> scaledSize(double width, double height, double c) {
  const double w = width * c;
  const double h = c * height;
  constexpr double kIntLimit = static_cast<double>(std::numeric_limits<int>::max());
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  if (w < 0 || h < 0 || w >= kIntLimit + 1 || h >= kIntLimit + 1) return std::nullopt;
  PixelSize s{static_cast<int>(w), static_cast<int>(h)};
  if (static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height) > img::kMaxDecodePixels) return std::nullopt;
  return s;
}

ScaleSearch::Prediction ScaleSearch::Predict() {
  const double p = (static_cast<double>(target_) - minSize_) / (maxSize_ - minSize_);
  const double ps = predict_(p);
  const double c = min_ / initMax_ + (max_ / initMax_ - min_ / initMax_) * ps;
  mid_ = initMax_ * c;

  Prediction out;
  out.mid = mid_;
  out.min = min_;
  out.max = max_;
  // A first probe of 0 bytes divides by zero, and a size fraction below 0
  // has no real power: neither may turn into a pixel size.
  if (!std::isfinite(c) || !std::isfinite(mid_)) {
    out.step = Step::Unusable;
    return out;
  }
  if (mid_ - min_ < 10) {
    out.step = Step::NotFound;
    return out;
  }
  std::optional<PixelSize> size = scaledSize(width_, height_, c);
  if (!size) {
    out.step = Step::Unusable;
    return out;
  }
  out.size = *size;
  return out;
}

Verdict ScaleSearch::Observe(int64_t size) {
  const Verdict v = judgeSize(size, target_, tolerant_);
  if (v == Verdict::TooBig) {
    max_ = mid_;
    maxSize_ = static_cast<double>(size);
  } else if (v == Verdict::TooSmall) {
    min_ = mid_;
    minSize_ = static_cast<double>(size);
  }
  return v;
}

}  // namespace zem::task
