#include "look/distance.h"

#include <jxl/butteraugli.h>

#include <algorithm>
#include <cmath>

#include "util/parallel.h"

namespace zem::look {
namespace {

// The grey a translucent pixel is seen over.
constexpr int kBackground = 128;
// Butteraugli's smallest picture side.
constexpr uint32_t kMinSide = 8;

uint8_t Over(int c, int a) { return static_cast<uint8_t>((c * a + kBackground * (255 - a) + 127) / 255); }

// `r` of a view, edges repeated where the rectangle is grown past the picture
// to butteraugli's smallest side.
std::vector<uint8_t> Cut(const View& v, Rect r, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t sy = std::min(r.y + std::min(y, r.h - 1), v.height - 1);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = std::min(r.x + std::min(x, r.w - 1), v.width - 1);
      const uint8_t* p = &v.rgb[(size_t{sy} * v.width + sx) * 3];
      std::copy(p, p + 3, &out[(size_t{y} * w + x) * 3]);
    }
  }
  return out;
}

constexpr uint32_t kProxyBlock = 8;
// The variance (8-bit units squared) below which a block counts as flat: its
// error shows undimmed. Chosen on the corpus photos with bench_look_sample.
constexpr double kProxyFlat = 16;

// Where a candidate departs from its original in a way butteraugli sees,
// cheaply: per 8×8 block and channel, the mean squared difference of the
// pixels over the block's own variance in that channel (texture hides error,
// flat areas show it), the worst block deciding its tile.
std::vector<double> ProxyScores(const View& a, const View& b, uint32_t cols, uint32_t rows) {
  std::vector<double> score(size_t{cols} * rows, 0);
  for (uint32_t by = 0; by + kProxyBlock <= a.height; by += kProxyBlock) {
    for (uint32_t bx = 0; bx + kProxyBlock <= a.width; bx += kProxyBlock) {
      double err[3] = {}, sum[3] = {}, sq[3] = {};
      for (uint32_t y = by; y < by + kProxyBlock; ++y) {
        const size_t row = size_t{y} * a.width;
        for (uint32_t x = bx; x < bx + kProxyBlock; ++x) {
          const uint8_t* p = &a.rgb[(row + x) * 3];
          const uint8_t* q = &b.rgb[(row + x) * 3];
          for (int c = 0; c < 3; ++c) {
            const double d = double(p[c]) - q[c];
            err[c] += d * d;
            sum[c] += p[c];
            sq[c] += double(p[c]) * p[c];
          }
        }
      }
      constexpr double n = kProxyBlock * kProxyBlock;
      double s = 0;
      for (int c = 0; c < 3; ++c) {
        const double variance = std::max(0.0, sq[c] / n - (sum[c] / n) * (sum[c] / n));
        s += err[c] / n / (variance + kProxyFlat);
      }
      double& t = score[size_t{by / kTile} * cols + bx / kTile];
      t = std::max(t, s);
    }
  }
  return score;
}

}  // namespace

View ViewOf(const img::Picture& p) {
  View v;
  v.width = static_cast<uint32_t>(std::max(p.width, 0));
  v.height = static_cast<uint32_t>(std::max(p.height, 0));
  const size_t n = size_t{v.width} * v.height;
  v.rgb.resize(n * 3);
  const uint8_t* s = p.pixels.data();
  uint8_t* d = v.rgb.data();
  for (size_t i = 0; i < n; ++i, d += 3) {
    switch (p.model) {
      case img::ColorModel::Gray:
        d[0] = d[1] = d[2] = s[i];
        break;
      case img::ColorModel::GrayAlpha:
        d[0] = d[1] = d[2] = Over(s[2 * i], s[2 * i + 1]);
        break;
      case img::ColorModel::RGB:
        std::copy(s + 3 * i, s + 3 * i + 3, d);
        break;
      case img::ColorModel::RGBA:
        for (int c = 0; c < 3; ++c) d[c] = Over(s[4 * i + c], s[4 * i + 3]);
        break;
      case img::ColorModel::CMYK: {
        const int k = 255 - s[4 * i + 3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(((255 - s[4 * i + c]) * k + 127) / 255);
        break;
      }
    }
  }
  return v;
}

TileSums MeasureTile(const View& a, const View& b, Rect inner) {
  const uint32_t x0 = inner.x > kMargin ? inner.x - kMargin : 0;
  const uint32_t y0 = inner.y > kMargin ? inner.y - kMargin : 0;
  const uint32_t x1 = std::min(a.width, inner.x + inner.w + kMargin);
  const uint32_t y1 = std::min(a.height, inner.y + inner.h + kMargin);
  const Rect outer{x0, y0, x1 - x0, y1 - y0};
  const uint32_t w = std::max(outer.w, kMinSide), h = std::max(outer.h, kMinSide);
  const std::vector<uint8_t> pa = Cut(a, outer, w, h), pb = Cut(b, outer, w, h);
  return ButteraugliSums(pa.data(), pb.data(), w, h, {inner.x - outer.x, inner.y - outer.y, inner.w, inner.h});
}

TileSums ButteraugliSums(const uint8_t* a, const uint8_t* b, uint32_t w, uint32_t h, Rect inner) {
  TileSums t;
  t.pixels = uint64_t{inner.w} * inner.h;
  t.failed = true;
  const size_t bytes = size_t{w} * h * 3;
  if (JxlButteraugliApi* api = JxlButteraugliApiCreate(nullptr)) {
    JxlButteraugliApiSetIntensityTarget(api, 80);
    const JxlPixelFormat fmt{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlButteraugliResult* r = JxlButteraugliCompute(api, w, h, &fmt, a, bytes, &fmt, b, bytes)) {
      const float* map = nullptr;
      uint32_t stride = 0;
      JxlButteraugliResultGetDistmap(r, &map, &stride);
      for (uint32_t y = inner.y; y < inner.y + inner.h; ++y) {
        for (uint32_t x = inner.x; x < inner.x + inner.w; ++x) {
          const double d = map[size_t{y} * stride + x], d3 = d * d * d, d6 = d3 * d3;
          t.s3 += d3;
          t.s6 += d6;
          t.s12 += d6 * d6;
        }
      }
      t.failed = false;
      JxlButteraugliResultDestroy(r);
    }
    JxlButteraugliApiDestroy(api);
  }
  return t;
}

double Join(const std::vector<TileSums>& tiles, const std::vector<double>& weights) {
  double s3 = 0, s6 = 0, s12 = 0, n = 0;
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (tiles[i].failed) return -1;
    const double w = weights.empty() ? 1.0 : weights[i];
    s3 += w * tiles[i].s3;
    s6 += w * tiles[i].s6;
    s12 += w * tiles[i].s12;
    n += w * double(tiles[i].pixels);
  }
  return ThreeNorm(s3, s6, s12, n);
}

double ThreeNorm(double s3, double s6, double s12, double pixels) {
  if (pixels <= 0) return 0;
  return (std::cbrt(s3 / pixels) + std::pow(s6 / pixels, 1 / 6.0) + std::pow(s12 / pixels, 1 / 12.0)) / 3;
}

Sample SampleOf(const View& original, const View& candidate, bool whole) {
  const uint32_t w = original.width, h = original.height;
  const uint32_t cols = (w + kTile - 1) / kTile, rows = (h + kTile - 1) / kTile;
  auto tile = [&](size_t id) {
    const uint32_t x = uint32_t(id % cols) * kTile, y = uint32_t(id / cols) * kTile;
    return Rect{x, y, std::min(kTile, w - x), std::min(kTile, h - y)};
  };
  Sample s;
  const size_t count = size_t{cols} * rows;
  if (whole || count <= kWholeTiles) {
    for (size_t id = 0; id < count; ++id) s.tiles.push_back(tile(id));
    s.weights.assign(count, 1.0);
    return s;
  }
  const std::vector<double> score = ProxyScores(original, candidate, cols, rows);
  std::vector<size_t> worst(count);
  for (size_t i = 0; i < count; ++i) worst[i] = i;
  // Ties go to the lower id, so the sample never depends on anything but the pixels.
  std::partial_sort(worst.begin(), worst.begin() + long(kWorstTiles), worst.end(),
                    [&](size_t x, size_t y) { return score[x] != score[y] ? score[x] > score[y] : x < y; });
  worst.resize(kWorstTiles);
  std::sort(worst.begin(), worst.end());
  std::vector<size_t> spread;
  for (int r = 0; r < kSpreadRows; ++r) {
    for (int c = 0; c < kSpreadColumns; ++c) {
      const uint32_t cx = uint32_t(uint64_t{w} * (2 * c + 1) / (2 * kSpreadColumns));
      const uint32_t cy = uint32_t(uint64_t{h} * (2 * r + 1) / (2 * kSpreadRows));
      const size_t id = size_t{cy / kTile} * cols + cx / kTile;
      if (!std::binary_search(worst.begin(), worst.end(), id)) spread.push_back(id);
    }
  }
  std::sort(spread.begin(), spread.end());
  spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
  auto pixels = [&](size_t id) {
    const Rect r = tile(id);
    return double(r.w) * r.h;
  };
  double rest = double(w) * h, spreadPixels = 0;
  for (size_t id : worst) rest -= pixels(id);
  for (size_t id : spread) spreadPixels += pixels(id);
  for (size_t id : worst) {
    s.tiles.push_back(tile(id));
    s.weights.push_back(1.0);
  }
  for (size_t id : spread) {
    s.tiles.push_back(tile(id));
    s.weights.push_back(rest / spreadPixels);
  }
  return s;
}

Result<double> Distance(const View& original, const View& candidate, const Options& options) {
  if (original.width != candidate.width || original.height != candidate.height) return ErrDifferentSizes;
  if (original.width == 0 || original.height == 0) return ErrEmpty;
  const Sample s = SampleOf(original, candidate, options.whole);
  std::vector<TileSums> sums(s.tiles.size());
  util::ParallelFor(s.tiles.size(), std::max(1u, options.threads),
                    [&](size_t i) { sums[i] = MeasureTile(original, candidate, s.tiles[i]); });
  const double d = Join(sums, s.weights);
  if (d < 0) return ErrNotMeasured;
  return d;
}

}  // namespace zem::look
