#include "pngdeflate/filters.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace zem::pngdeflate {

namespace {

constexpr int kFilterTypes = 5;

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  if (pb <= pc) return uint8_t(b);
  return uint8_t(c);
}

// Filters one row: `cur` and `prev` are unfiltered (prev all zero for a
// pass's first row); `out` receives rowBytes bytes, without the type byte.
void FilterRow(FilterType type, const uint8_t* cur, const uint8_t* prev, size_t n, size_t d, uint8_t* out) {
  switch (type) {
    case FilterType::kNone:
      for (size_t i = 0; i < n; ++i) out[i] = cur[i];
      return;
    case FilterType::kSub:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - (i >= d ? cur[i - d] : 0));
      return;
    case FilterType::kUp:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - prev[i]);
      return;
    case FilterType::kAverage:
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - ((int(i >= d ? cur[i - d] : 0) + prev[i]) >> 1));
      return;
    case FilterType::kPaeth:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= d ? cur[i - d] : 0, c = i >= d ? prev[i - d] : 0;
        out[i] = uint8_t(cur[i] - Paeth(a, prev[i], c));
      }
      return;
  }
}

// Undoes a filter in place; `prev` is the already unfiltered row above.
void UnfilterRow(FilterType type, uint8_t* row, const uint8_t* prev, size_t n, size_t d) {
  switch (type) {
    case FilterType::kNone:
      return;
    case FilterType::kSub:
      for (size_t i = d; i < n; ++i) row[i] = uint8_t(row[i] + row[i - d]);
      return;
    case FilterType::kUp:
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return;
    case FilterType::kAverage:
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + ((int(i >= d ? row[i - d] : 0) + prev[i]) >> 1));
      return;
    case FilterType::kPaeth:
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= d ? row[i - d] : 0, c = i >= d ? prev[i - d] : 0;
        row[i] = uint8_t(row[i] + Paeth(a, prev[i], c));
      }
      return;
  }
}

uint64_t SignedSum(const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += b[i] < 128 ? b[i] : 256 - b[i];
  return sum;
}

double Entropy(const uint8_t* b, size_t n) {
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < n; ++i) ++counts[b[i]];
  double bits = 0;
  for (uint32_t c : counts) {
    if (c != 0) bits -= double(c) * std::log2(double(c) / double(n));
  }
  return bits;
}

FilterType FixedType(Strategy s) {
  switch (s) {
    case Strategy::kSub:
      return FilterType::kSub;
    case Strategy::kUp:
      return FilterType::kUp;
    case Strategy::kAverage:
      return FilterType::kAverage;
    case Strategy::kPaeth:
      return FilterType::kPaeth;
    default:
      return FilterType::kNone;
  }
}

}  // namespace

Error Unfilter(std::span<uint8_t> data, std::span<const Pass> passes, size_t distance) {
  uint8_t* p = data.data();
  std::vector<uint8_t> zeros;
  for (const Pass& pass : passes) {
    zeros.assign(pass.rowBytes, 0);
    const uint8_t* prev = zeros.data();
    for (uint32_t y = 0; y < pass.rows; ++y) {
      if (p[0] >= kFilterTypes) return ErrBadImageData;
      UnfilterRow(FilterType(p[0]), p + 1, prev, pass.rowBytes, distance);
      p[0] = 0;
      prev = p + 1;
      p += pass.rowBytes + 1;
    }
  }
  return {};
}

std::vector<uint8_t> Filter(std::span<const uint8_t> raw, std::span<const Pass> passes, size_t distance,
                            Strategy strategy) {
  std::vector<uint8_t> out(raw.size());
  const uint8_t* in = raw.data();
  uint8_t* o = out.data();
  const bool adaptive = strategy == Strategy::kMinSum || strategy == Strategy::kEntropy;
  std::vector<uint8_t> zeros, trial;
  for (const Pass& pass : passes) {
    const size_t n = pass.rowBytes;
    zeros.assign(n, 0);
    if (adaptive) trial.resize(n);
    const uint8_t* prev = zeros.data();
    for (uint32_t y = 0; y < pass.rows; ++y) {
      const uint8_t* cur = in + 1;
      FilterType type = FixedType(strategy);
      if (adaptive) {
        // Every type is tried; the winner is written again into place.
        double best = 0;
        for (int t = 0; t < kFilterTypes; ++t) {
          FilterRow(FilterType(t), cur, prev, n, distance, trial.data());
          const double cost =
              strategy == Strategy::kMinSum ? double(SignedSum(trial.data(), n)) : Entropy(trial.data(), n);
          if (t == 0 || cost < best) {
            best = cost;
            type = FilterType(t);
          }
        }
      }
      o[0] = uint8_t(type);
      FilterRow(type, cur, prev, n, distance, o + 1);
      prev = cur;
      in += n + 1;
      o += n + 1;
    }
  }
  return out;
}

}  // namespace zem::pngdeflate
