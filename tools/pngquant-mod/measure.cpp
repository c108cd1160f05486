#include "pngquant-mod/measure.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "look/distance.h"
#include "pngquant-mod/parallel.h"

namespace zem::pngquant {

namespace {

// The grey a translucent pixel is seen over.
constexpr float kBackground = 128;

struct Lut {
  std::array<float, 256> linear{};
  Lut() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      linear[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
  }
};
const Lut& Linear() {
  static const Lut lut;
  return lut;
}

std::array<uint8_t, 3> Composite(const Rgba& p) {
  if (p.a == 255) return {p.r, p.g, p.b};
  const float a = p.a / 255.0f;
  auto mix = [&](uint8_t c) { return static_cast<uint8_t>(std::lround(c * a + kBackground * (1 - a))); };
  return {mix(p.r), mix(p.g), mix(p.b)};
}

float LabF(float t) { return t > 216.0f / 24389 ? std::cbrt(t) : (24389.0f / 27 * t + 16) / 116; }

// CIELAB (D65) of an sRGB triple, each channel scaled to about 0..1.
std::array<float, 3> Lab(const uint8_t* rgb) {
  const Lut& l = Linear();
  const float r = l.linear[rgb[0]], g = l.linear[rgb[1]], b = l.linear[rgb[2]];
  const float x = (0.4124f * r + 0.3576f * g + 0.1805f * b) / 0.95047f;
  const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float z = (0.0193f * r + 0.1192f * g + 0.9505f * b) / 1.08883f;
  const float fx = LabF(x), fy = LabF(y), fz = LabF(z);
  return {(116 * fy - 16) / 100, (500 * (fx - fy) + 100) / 200, (200 * (fy - fz) + 100) / 200};
}

float Lightness(const Rgba& p) {
  const auto c = Composite(p);
  const Lut& l = Linear();
  return 116 * LabF(0.2126f * l.linear[c[0]] + 0.7152f * l.linear[c[1]] + 0.0722f * l.linear[c[2]]) - 16;
}

// SSIM's Gaussian window, sigma 1.5, as a separable blur with clamped edges.
void Gauss(const std::vector<float>& in, uint32_t w, uint32_t h, std::vector<float>& out) {
  static const std::array<float, 9> k = [] {
    std::array<float, 9> k{};
    float s = 0;
    for (int i = 0; i < 9; ++i) s += k[i] = std::exp(-float((i - 4) * (i - 4)) / (2 * 1.5f * 1.5f));
    for (float& v : k) v /= s;
    return k;
  }();
  std::vector<float> tmp(in.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      float s = 0;
      for (int i = 0; i < 9; ++i) s += k[i] * in[size_t{y} * w + std::clamp<int64_t>(int64_t{x} + i - 4, 0, w - 1)];
      tmp[size_t{y} * w + x] = s;
    }
  }
  out.resize(in.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      float s = 0;
      for (int i = 0; i < 9; ++i) s += k[i] * tmp[size_t(std::clamp<int64_t>(int64_t{y} + i - 4, 0, h - 1)) * w + x];
      out[size_t{y} * w + x] = s;
    }
  }
}

// The mean of 1 − SSIM over one plane pair, and the mean of its worst 1% of
// 4×4 blocks.
std::pair<double, double> Dssim(const std::vector<float>& a, const std::vector<float>& b, uint32_t w, uint32_t h) {
  constexpr float c1 = 0.01f * 0.01f, c2 = 0.03f * 0.03f;
  std::vector<float> aa(a.size()), bb(a.size()), ab(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    aa[i] = a[i] * a[i];
    bb[i] = b[i] * b[i];
    ab[i] = a[i] * b[i];
  }
  std::vector<float> ma, mb, saa, sbb, sab;
  Gauss(a, w, h, ma);
  Gauss(b, w, h, mb);
  Gauss(aa, w, h, saa);
  Gauss(bb, w, h, sbb);
  Gauss(ab, w, h, sab);
  const uint32_t bw = std::max(1u, w / 4), bh = std::max(1u, h / 4);
  std::vector<double> blocks(size_t{bw} * bh, 0);
  double sum = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      const float mx = ma[i], my = mb[i];
      const float vx = saa[i] - mx * mx, vy = sbb[i] - my * my, cov = sab[i] - mx * my;
      const float ssim = ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
      const double d = std::max(0.0f, 1 - ssim);
      sum += d;
      blocks[size_t(std::min(y / 4, bh - 1)) * bw + std::min(x / 4, bw - 1)] += d;
    }
  }
  const size_t worst = std::max<size_t>(1, blocks.size() / 100);
  std::partial_sort(blocks.begin(), blocks.begin() + long(worst), blocks.end(), std::greater<>());
  double worstSum = 0;
  for (size_t i = 0; i < worst; ++i) worstSum += blocks[i];
  const double perBlock = double(a.size()) / double(blocks.size());
  return {sum / double(a.size()), worstSum / double(worst) / perBlock};
}

std::vector<float> Half(const std::vector<float>& p, uint32_t w, uint32_t h) {
  const uint32_t hw = w / 2, hh = h / 2;
  std::vector<float> out(size_t{hw} * hh);
  for (uint32_t y = 0; y < hh; ++y) {
    for (uint32_t x = 0; x < hw; ++x) {
      const size_t i = size_t{2 * y} * w + 2 * x;
      out[size_t{y} * hw + x] = (p[i] + p[i + 1] + p[i + w] + p[i + w + 1]) / 4;
    }
  }
  return out;
}

}  // namespace

namespace {

constexpr uint32_t kProxyBlock = 8;

// The mean composited sRGB triple of every kProxyBlock² block.
template <class Colour>
std::vector<std::array<float, 3>> ProxyMeans(uint32_t w, uint32_t h, Colour colour) {
  const uint32_t bw = w / kProxyBlock, bh = h / kProxyBlock;
  std::vector<std::array<float, 3>> out(size_t{bw} * bh);
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      std::array<float, 3> sum{};
      for (uint32_t y = by * kProxyBlock; y < (by + 1) * kProxyBlock; ++y) {
        for (uint32_t x = bx * kProxyBlock; x < (bx + 1) * kProxyBlock; ++x) {
          const auto c = colour(x, y);
          for (int k = 0; k < 3; ++k) sum[k] += c[k];
        }
      }
      for (int k = 0; k < 3; ++k) out[size_t{by} * bw + bx][k] = sum[k] / (kProxyBlock * kProxyBlock);
    }
  }
  return out;
}

}  // namespace

Sampler::Sampler(const Image& src) : w_(src.width), h_(src.height) {
  whole_ = uint64_t{w_} * h_ <= kWholeLimit || w_ < kTileSize || h_ < kTileSize;
  if (whole_) {
    spread_ = {0};
    return;
  }
  cols_ = (w_ + kTileSize - 1) / kTileSize;
  rows_ = (h_ + kTileSize - 1) / kTileSize;
  for (int r = 0; r < kSpreadRows; ++r) {
    for (int c = 0; c < kSpreadColumns; ++c) {
      const uint32_t cx = uint32_t((uint64_t{w_} * (2 * c + 1)) / (2 * kSpreadColumns));
      const uint32_t cy = uint32_t((uint64_t{h_} * (2 * r + 1)) / (2 * kSpreadRows));
      spread_.push_back(size_t{cy / kTileSize} * cols_ + cx / kTileSize);
    }
  }
  std::sort(spread_.begin(), spread_.end());
  spread_.erase(std::unique(spread_.begin(), spread_.end()), spread_.end());
  means_ = ProxyMeans(w_, h_, [&](uint32_t x, uint32_t y) { return Composite(src.At(x, y)); });
}

Rect Sampler::Tile(size_t id) const {
  if (whole_) return {0, 0, w_, h_};
  const uint32_t x = uint32_t(id % cols_) * kTileSize, y = uint32_t(id / cols_) * kTileSize;
  return {x, y, std::min(kTileSize, w_ - x), std::min(kTileSize, h_ - y)};
}

template <class Colour>
std::vector<size_t> Sampler::WorstOf(Colour colour) const {
  if (whole_) return {};
  const auto means = ProxyMeans(w_, h_, colour);
  const uint32_t bw = w_ / kProxyBlock;
  std::vector<float> score(Tiles(), 0);
  for (size_t i = 0; i < means.size(); ++i) {
    float d = 0;
    for (int k = 0; k < 3; ++k) d += (means[i][k] - means_[i][k]) * (means[i][k] - means_[i][k]);
    const uint32_t x = uint32_t(i % bw) * kProxyBlock, y = uint32_t(i / bw) * kProxyBlock;
    float& s = score[size_t{y / kTileSize} * cols_ + x / kTileSize];
    s = std::max(s, d);
  }
  std::vector<size_t> ids(score.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  const size_t k = std::min(kWorst, ids.size());
  // Ties go to the lower id, so the sample never depends on the threads.
  std::partial_sort(ids.begin(), ids.begin() + long(k), ids.end(),
                    [&](size_t a, size_t b) { return score[a] != score[b] ? score[a] > score[b] : a < b; });
  ids.resize(k);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Sampler::Weighted> Sampler::SampleFor(const std::vector<size_t>& a, const std::vector<size_t>& b) const {
  std::vector<size_t> worst = a;
  worst.insert(worst.end(), b.begin(), b.end());
  std::sort(worst.begin(), worst.end());
  worst.erase(std::unique(worst.begin(), worst.end()), worst.end());
  auto pixels = [&](size_t id) {
    const Rect r = Tile(id);
    return double(r.w) * r.h;
  };
  double rest = double(w_) * h_, spreadPixels = 0;
  for (size_t id : worst) rest -= pixels(id);
  std::vector<Weighted> out;
  for (size_t id : spread_) {
    if (!std::binary_search(worst.begin(), worst.end(), id)) spreadPixels += pixels(id);
  }
  for (size_t id : spread_) {
    if (!std::binary_search(worst.begin(), worst.end(), id)) out.push_back({id, rest / spreadPixels});
  }
  for (size_t id : worst) out.push_back({id, 1.0});
  std::sort(out.begin(), out.end(), [](const Weighted& x, const Weighted& y) { return x.id < y.id; });
  return out;
}

std::vector<size_t> Sampler::Worst(const Indexed& img) const {
  std::array<std::array<uint8_t, 3>, 256> lut{};
  for (size_t i = 0; i < img.palette.size(); ++i) lut[i] = Composite(img.palette[i]);
  return WorstOf([&](uint32_t x, uint32_t y) { return lut[img.indices[size_t{y} * w_ + x]]; });
}

std::vector<size_t> Sampler::Worst(const Image& img) const {
  return WorstOf([&](uint32_t x, uint32_t y) { return Composite(img.At(x, y)); });
}

std::vector<uint8_t> RgbOf(const Image& src, Rect r) {
  std::vector<uint8_t> out;
  out.reserve(size_t{r.w} * r.h * 3);
  for (uint32_t y = r.y; y < r.y + r.h; ++y) {
    for (uint32_t x = r.x; x < r.x + r.w; ++x) {
      const auto c = Composite(src.At(x, y));
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

std::vector<uint8_t> RgbOf(const Indexed& img, Rect r) {
  std::array<std::array<uint8_t, 3>, 256> lut{};
  for (size_t i = 0; i < img.palette.size(); ++i) lut[i] = Composite(img.palette[i]);
  std::vector<uint8_t> out;
  out.reserve(size_t{r.w} * r.h * 3);
  for (uint32_t y = r.y; y < r.y + r.h; ++y) {
    for (uint32_t x = r.x; x < r.x + r.w; ++x) {
      const auto& c = lut[img.indices[size_t{y} * img.width + x]];
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

Rect WithMargin(Rect inner, uint32_t w, uint32_t h) {
  const uint32_t x0 = inner.x > kTileMargin ? inner.x - kTileMargin : 0;
  const uint32_t y0 = inner.y > kTileMargin ? inner.y - kTileMargin : 0;
  const uint32_t x1 = std::min(w, inner.x + inner.w + kTileMargin), y1 = std::min(h, inner.y + inner.h + kTileMargin);
  return {x0, y0, x1 - x0, y1 - y0};
}

TileMeasure MeasureTile(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, Rect outer, Rect inner) {
  TileMeasure m;
  const uint32_t w = outer.w, h = outer.h;
  m.pixels = uint64_t{w} * h;
  m.innerPixels = uint64_t{inner.w} * inner.h;
  // Butteraugli needs 8 pixels a side; a smaller picture is measured by SSIM alone.
  if (w >= 8 && h >= 8) {
    const look::TileSums t =
        look::ButteraugliSums(a.data(), b.data(), w, h, {inner.x - outer.x, inner.y - outer.y, inner.w, inner.h});
    m.s3 = t.s3;
    m.s6 = t.s6;
    m.s12 = t.s12;
    m.failed = t.failed;
  }

  std::array<std::vector<float>, 3> pa, pb;
  for (auto& v : pa) v.resize(m.pixels);
  for (auto& v : pb) v.resize(m.pixels);
  for (size_t i = 0; i < m.pixels; ++i) {
    const auto la = Lab(&a[3 * i]), lb = Lab(&b[3 * i]);
    for (int c = 0; c < 3; ++c) {
      pa[c][i] = la[c];
      pb[c][i] = lb[c];
    }
  }
  constexpr double kChannel[3] = {0.5, 0.25, 0.25};
  constexpr int kScales = 4;
  uint32_t sw = w, sh = h;
  int scales = 0;
  double mean = 0, worst = 0;
  for (; scales < kScales && sw >= 8 && sh >= 8; ++scales) {
    for (int c = 0; c < 3; ++c) {
      const auto [avg, bad] = Dssim(pa[c], pb[c], sw, sh);
      mean += kChannel[c] * avg;
      worst += kChannel[c] * bad;
      pa[c] = Half(pa[c], sw, sh);
      pb[c] = Half(pb[c], sw, sh);
    }
    sw /= 2;
    sh /= 2;
  }
  if (scales > 0) {
    m.ssimMean = mean / scales;
    m.ssimWorst = worst / scales;
  }
  return m;
}

constexpr double kMeanWeight = 0.75;

Measures Join(const std::vector<TileMeasure>& tiles, const std::vector<double>& weights) {
  double s3 = 0, s6 = 0, s12 = 0, inner = 0, mean = 0, worst = 0, pixels = 0;
  bool failed = false;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileMeasure& t = tiles[i];
    const double w = weights.empty() ? 1.0 : weights[i];
    failed = failed || t.failed;
    s3 += w * t.s3;
    s6 += w * t.s6;
    s12 += w * t.s12;
    inner += w * double(t.innerPixels);
    mean += w * t.ssimMean * double(t.pixels);
    worst += w * t.ssimWorst * double(t.pixels);
    pixels += w * double(t.pixels);
  }
  Measures m;
  if (pixels == 0) return m;
  if (failed) {
    m.butteraugli = -1;
  } else if (inner > 0) {
    m.butteraugli = look::ThreeNorm(s3, s6, s12, inner);
  }
  // The mean weighs three times the worst blocks: with equal weights a
  // candidate without dithering on sk-green_palette ranked better than the
  // dithered reference (its worst blocks are milder, its mean seven times
  // worse), where SSIMULACRA has it 1.25x worse. Over the corpus's small
  // PNGs at four dithering levels and two colour limits, weights from 0.7
  // to 0.8 on the mean pass no candidate SSIMULACRA finds over 1.02x the
  // reference's and reject none it finds no worse.
  m.ssimulacra = std::min(1.0, (kMeanWeight * mean + (1 - kMeanWeight) * worst) / pixels);
  return m;
}

namespace {

constexpr int kBlurRadius = 3;
// A block is smooth when the source departs from its own local mean by less
// than this on average (L* units): skies, walls, soft shadows.
constexpr float kSmooth = 0.6f;
constexpr uint32_t kBlock = Banding::kBlock;
// The local means are taken on the block and a ring of one pixel, for the
// gradients at its edge.
constexpr uint32_t kMeans = kBlock + 2;
constexpr uint32_t kPatch = kMeans + 2 * kBlurRadius;

// The box means of radius kBlurRadius over the block at (x0, y0) and its
// ring, from lightness(x, y) (edges clamped); `raw` gets the block's own
// lightness.
template <class L>
void BlockMeans(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, L lightness, float* mean, float* raw) {
  float patch[kPatch][kPatch];
  for (uint32_t j = 0; j < kPatch; ++j) {
    const uint32_t y = uint32_t(std::clamp<int64_t>(int64_t{y0} + j - kBlurRadius - 1, 0, h - 1));
    for (uint32_t i = 0; i < kPatch; ++i) {
      const uint32_t x = uint32_t(std::clamp<int64_t>(int64_t{x0} + i - kBlurRadius - 1, 0, w - 1));
      patch[j][i] = lightness(x, y);
    }
  }
  float rows[kPatch][kMeans];
  for (uint32_t j = 0; j < kPatch; ++j) {
    for (uint32_t i = 0; i < kMeans; ++i) {
      float s = 0;
      for (uint32_t k = 0; k <= 2 * kBlurRadius; ++k) s += patch[j][i + k];
      rows[j][i] = s;
    }
  }
  constexpr float norm = 1.0f / float((2 * kBlurRadius + 1) * (2 * kBlurRadius + 1));
  for (uint32_t j = 0; j < kMeans; ++j) {
    for (uint32_t i = 0; i < kMeans; ++i) {
      float s = 0;
      for (uint32_t k = 0; k <= 2 * kBlurRadius; ++k) s += rows[j + k][i];
      mean[j * kMeans + i] = s * norm;
    }
  }
  if (raw != nullptr) {
    for (uint32_t j = 0; j < kBlock; ++j) {
      for (uint32_t i = 0; i < kBlock; ++i) raw[j * kBlock + i] = patch[j + kBlurRadius + 1][i + kBlurRadius + 1];
    }
  }
}

// The gradient of the local means at a block pixel: central differences,
// in L* per pixel, summed over both axes.
float Gradient(const float* mean, uint32_t i, uint32_t j) {
  const uint32_t c = (j + 1) * kMeans + i + 1;
  return (std::fabs(mean[c + 1] - mean[c - 1]) + std::fabs(mean[c + kMeans] - mean[c - kMeans])) / 2;
}

}  // namespace

Banding::Banding(const Image& src, unsigned threads) : w_(src.width), h_(src.height) {
  const uint32_t bw = w_ / kBlock, bh = h_ / kBlock;
  std::vector<std::vector<Block>> rows(bh);
  ParallelFor(bh, threads, [&](size_t by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      Block b{bx * kBlock, uint32_t(by) * kBlock, std::vector<float>(kMeans * kMeans)};
      float raw[kBlock * kBlock];
      BlockMeans(
          w_, h_, b.x, b.y, [&](uint32_t x, uint32_t y) { return Lightness(src.At(x, y)); }, b.mean.data(), raw);
      double rough = 0;
      for (uint32_t j = 0; j < kBlock; ++j) {
        for (uint32_t i = 0; i < kBlock; ++i)
          rough += std::fabs(raw[j * kBlock + i] - b.mean[(j + 1) * kMeans + i + 1]);
      }
      if (rough / (kBlock * kBlock) < kSmooth) rows[by].push_back(std::move(b));
    }
  });
  for (auto& r : rows) {
    for (Block& b : r) blocks_.push_back(std::move(b));
  }
}

Banding::Score Banding::Of(const Indexed& img, unsigned threads) const {
  if (blocks_.empty()) return {};
  std::array<float, 256> lut{};
  for (size_t i = 0; i < img.palette.size(); ++i) lut[i] = Lightness(img.palette[i]);
  std::vector<double> offsets(blocks_.size()), steps(blocks_.size());
  constexpr size_t kChunk = 256;
  ParallelFor((blocks_.size() + kChunk - 1) / kChunk, threads, [&](size_t c) {
    float mean[kMeans * kMeans];
    for (size_t k = c * kChunk; k < std::min(blocks_.size(), (c + 1) * kChunk); ++k) {
      const Block& b = blocks_[k];
      BlockMeans(
          w_, h_, b.x, b.y, [&](uint32_t x, uint32_t y) { return lut[img.indices[size_t{y} * w_ + x]]; }, mean,
          nullptr);
      double e = 0, step = 0;
      for (uint32_t j = 0; j < kBlock; ++j) {
        for (uint32_t i = 0; i < kBlock; ++i) {
          const uint32_t at = (j + 1) * kMeans + i + 1;
          e += std::fabs(mean[at] - b.mean[at]);
          step = std::max(step, double(Gradient(mean, i, j) - Gradient(b.mean.data(), i, j)));
        }
      }
      offsets[k] = e / (kBlock * kBlock);
      steps[k] = step;
    }
  });
  auto p95 = [](std::vector<double>& v) {
    const size_t k = v.size() * 95 / 100;
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
  };
  return {p95(offsets), p95(steps)};
}

}  // namespace zem::pngquant
