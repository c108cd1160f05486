#include "dense.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

namespace cjpeg {
namespace {

constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Masking: block activity is the mean Laplacian magnitude of a block's least
// busy quarter, in units of 4 x sample steps. A block at kMaskFlat or below
// counts as flat; the masking factor grows as a power of the activity and is
// clamped, so neither flat nor noisy areas are pushed to extremes.
constexpr double kMaskFlat = 3.0;
constexpr double kMaskReference = 12.0;
constexpr double kMaskExponent = 0.5;
constexpr double kMaskMin = 0.7;
constexpr double kMaskMax = 2.2;
// Without trellis, the rounding dead zone a block at masking m gets.
constexpr double kDeadZonePerOctave = 0.12;
constexpr double kDeadZoneMax = 0.25;
// The trellis's symbol prices are measured on every fourth block row: close
// enough for prices, a quarter of the work.
constexpr int kStatsRowStep = 4;

// Runs f(begin, end) over [0, n) split into `threads` contiguous parts.
template <typename F>
void Split(int n, int threads, F f) {
  threads = std::max(1, std::min(threads, n));
  if (threads == 1) {
    f(0, n);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(size_t(threads));
  for (int t = 0; t < threads; ++t) {
    int b = int(int64_t(n) * t / threads), e = int(int64_t(n) * (t + 1) / threads);
    pool.emplace_back([=, &f] { f(b, e); });
  }
  for (auto& th : pool) th.join();
}

// One component's samples at its own resolution, padded to whole blocks by
// repeating the last column and row (as libjpeg pads).
struct Plane {
  int width = 0, height = 0;  // samples that carry the picture
  int wib = 0, hib = 0;       // blocks
  std::vector<uint8_t> s;     // (wib*8) x (hib*8)
  int Stride() const { return wib * 8; }
  uint8_t At(int x, int y) const { return s[size_t(y) * size_t(Stride()) + size_t(x)]; }
};

Plane MakePlane(const uint8_t* pixels, int width, int height, int nc, int c, int fx, int fy, int threads) {
  Plane p;
  p.width = (width + fx - 1) / fx;
  p.height = (height + fy - 1) / fy;
  p.wib = (p.width + 7) / 8;
  p.hib = (p.height + 7) / 8;
  p.s.resize(size_t(p.wib) * 8 * size_t(p.hib) * 8);
  const int stride = p.Stride();
  Split(p.hib * 8, threads, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      int sy = std::min(y, p.height - 1);
      uint8_t* row = &p.s[size_t(y) * size_t(stride)];
      if (fx == 1 && fy == 1) {
        const uint8_t* src = pixels + size_t(sy) * size_t(width) * size_t(nc) + size_t(c);
        for (int x = 0; x < width; ++x) row[x] = src[size_t(x) * size_t(nc)];
        for (int x = width; x < stride; ++x) row[x] = row[width - 1];
        continue;
      }
      for (int x = 0; x < p.width; ++x) {
        int sum = 0;
        for (int dy = 0; dy < fy; ++dy) {
          int yy = std::min(sy * fy + dy, height - 1);
          const uint8_t* src = pixels + (size_t(yy) * size_t(width)) * size_t(nc) + size_t(c);
          for (int dx = 0; dx < fx; ++dx) sum += src[size_t(std::min(x * fx + dx, width - 1)) * size_t(nc)];
        }
        int n = fx * fy;
        row[x] = uint8_t((sum + n / 2) / n);
      }
      for (int x = p.width; x < stride; ++x) row[x] = row[p.width - 1];
    }
  });
  return p;
}

// Masking factor per block of a plane.
std::vector<float> MaskMap(const Plane& p, double strength, int threads) {
  std::vector<float> m(size_t(p.wib) * size_t(p.hib));
  const double flat = kMaskFlat, ref = kMaskReference;
  const double expo = kMaskExponent * strength;
  const double lo = kMaskMin, hi = kMaskMax;
  const int w = p.Stride(), h = p.hib * 8;
  Split(p.hib, threads, [&](int b0, int b1) {
    for (int by = b0; by < b1; ++by) {
      for (int bx = 0; bx < p.wib; ++bx) {
        double quarter[4] = {0, 0, 0, 0};
        for (int y = 0; y < 8; ++y) {
          int yy = by * 8 + y;
          int up = std::max(yy - 1, 0), dn = std::min(yy + 1, h - 1);
          for (int x = 0; x < 8; ++x) {
            int xx = bx * 8 + x;
            int lf = std::max(xx - 1, 0), rt = std::min(xx + 1, w - 1);
            int lap = 4 * p.At(xx, yy) - p.At(lf, yy) - p.At(rt, yy) - p.At(xx, up) - p.At(xx, dn);
            quarter[(y / 4) * 2 + x / 4] += std::abs(lap);
          }
        }
        double act = *std::min_element(quarter, quarter + 4) / 16.0;
        double f = std::pow((act + flat) / (ref + flat), expo);
        m[size_t(by) * size_t(p.wib) + size_t(bx)] = float(std::clamp(f, lo, hi));
      }
    }
  });
  return m;
}

// The forward DCT of Arai, Agui and Nakajima (as in Pennebaker and Mitchell,
// figure 4-8): five multiplications per row, its outputs scaled per
// frequency by a[u] * a[v] * 8, which the quantiser's divisors take out.
struct Dct {
  float scale[64];  // 1 / (8 a[u] a[v]) in natural order
  Dct() {
    double a[8];
    for (int k = 0; k < 8; ++k) a[k] = k == 0 ? 1.0 : std::cos(k * M_PI / 16) * std::sqrt(2.0);
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) scale[v * 8 + u] = float(1.0 / (8.0 * a[u] * a[v]));
    }
  }
  static void Pass(float* d, int step) {
    float t0 = d[0] + d[7 * step], t7 = d[0] - d[7 * step];
    float t1 = d[step] + d[6 * step], t6 = d[step] - d[6 * step];
    float t2 = d[2 * step] + d[5 * step], t5 = d[2 * step] - d[5 * step];
    float t3 = d[3 * step] + d[4 * step], t4 = d[3 * step] - d[4 * step];
    float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    d[0] = t10 + t11;
    d[4 * step] = t10 - t11;
    float z1 = (t12 + t13) * 0.707106781f;
    d[2 * step] = t13 + z1;
    d[6 * step] = t13 - z1;
    t10 = t4 + t5;
    t11 = t5 + t6;
    t12 = t6 + t7;
    float z5 = (t10 - t12) * 0.382683433f;
    float z2 = 0.541196100f * t10 + z5;
    float z4 = 1.306562965f * t12 + z5;
    float z3 = t11 * 0.707106781f;
    float z11 = t7 + z3, z13 = t7 - z3;
    d[5 * step] = z13 + z2;
    d[3 * step] = z13 - z2;
    d[step] = z11 + z4;
    d[7 * step] = z11 - z4;
  }
  // in: 64 level-shifted samples, row-major, transformed in place into
  // coefficients in natural order.
  void Forward(float* d) const {
    for (int y = 0; y < 8; ++y) Pass(d + y * 8, 1);
    for (int x = 0; x < 8; ++x) Pass(d + x, 8);
    for (int k = 0; k < 64; ++k) d[k] *= scale[k];
  }
};

int Category(int a) {
  int n = 0;
  while (a) ++n, a >>= 1;
  return n;
}

// Huffman code lengths per AC symbol for the trellis's rate, from counts of
// a plain quantisation. Every symbol gets a length, so that a value the
// plain pass never made still has a price.
struct RateTable {
  float bits[256];
};

RateTable RatesFrom(const std::vector<uint64_t>& freq) {
  std::vector<uint64_t> f(freq);
  for (int r = 0; r < 16; ++r) {
    for (int s = 1; s <= 10; ++s) f[size_t(r << 4 | s)] += 1;
  }
  f[0x00] += 1;
  f[0xF0] += 1;
  std::vector<int> len = HuffmanLengths(f);
  RateTable t;
  for (int i = 0; i < 256; ++i) t.bits[i] = len[size_t(i)] > 0 ? float(len[size_t(i)]) : 24.0f;
  return t;
}

// Counts the AC symbols of one block as a sequential scan codes them.
void CountBlock(const int16_t* zz, uint64_t* freq) {
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    int v = zz[k];
    if (v == 0) {
      ++run;
      continue;
    }
    while (run >= 16) ++freq[0xF0], run -= 16;
    ++freq[size_t(run << 4 | Category(std::abs(v)))];
    run = 0;
  }
  if (run > 0) ++freq[0x00];
}

// The trellis of one block. x: coefficients over steps, zigzag order; out:
// quantised values, zigzag order (DC untouched).
void Trellis(const float* x, double mu, const RateTable& rate, int16_t* out) {
  struct Node {
    int pos;
    int value;  // the value chosen at pos on the best path ending here
    double cost;
    int prev;  // index into nodes, -1 for the start
  };
  Node nodes[64];
  int n = 0;
  double zero_cum[64];  // distortion of zeroing positions 1..k
  zero_cum[0] = 0;
  for (int k = 1; k < 64; ++k) zero_cum[k] = zero_cum[k - 1] + double(x[k]) * double(x[k]);
  const double eob = rate.bits[0x00], zrl = rate.bits[0xF0];
  constexpr int kLookBack = 8;
  for (int k = 1; k < 64; ++k) {
    double a = std::fabs(double(x[k]));
    int v1 = int(a + 0.5);
    out[k] = 0;
    if (v1 == 0) continue;
    Node best{k, 0, 1e300, -1};
    for (int cand = v1; cand >= std::max(1, v1 - 1); --cand) {
      const int size = Category(cand);
      const double d = mu * (a - cand) * (a - cand);
      // From the start (every AC before k zero) or from one of the last nodes.
      auto consider = [&](int j) {
        int from = j < 0 ? 0 : nodes[j].pos;
        int run = k - from - 1;
        double c = (j < 0 ? 0.0 : nodes[j].cost) + mu * (zero_cum[k - 1] - zero_cum[from]) + (run >> 4) * zrl +
                   rate.bits[((run & 15) << 4) | size] + size + d;
        if (c < best.cost) best = Node{k, cand, c, j};
      };
      consider(-1);
      for (int j = n - 1; j >= std::max(0, n - kLookBack); --j) consider(j);
    }
    nodes[n++] = best;
  }
  // End: after the start or after a node, the rest zeroed and an EOB unless
  // the node is the last position.
  double best_end = mu * zero_cum[63] + eob;
  int end = -1;
  for (int j = 0; j < n; ++j) {
    double c = nodes[j].cost + mu * (zero_cum[63] - zero_cum[nodes[j].pos]) + (nodes[j].pos < 63 ? eob : 0.0);
    if (c < best_end) best_end = c, end = j;
  }
  for (int j = end; j >= 0; j = nodes[j].prev) {
    out[nodes[j].pos] = int16_t(x[nodes[j].pos] < 0 ? -nodes[j].value : nodes[j].value);
  }
}

}  // namespace

std::vector<int> HuffmanLengths(const std::vector<uint64_t>& freq_in) {
  // T.81 K.2: repeatedly join the two least frequent trees; symbol 256 is the
  // reserved code point, so that no code is all ones.
  std::vector<uint64_t> freq(257, 0);
  for (size_t i = 0; i < std::min<size_t>(256, freq_in.size()); ++i) freq[i] = freq_in[i];
  freq[256] = 1;
  std::vector<int> codesize(257, 0), others(257, -1);
  for (;;) {
    int c1 = -1, c2 = -1;
    for (int i = 0; i <= 256; ++i) {
      if (freq[size_t(i)] == 0) continue;
      if (c1 < 0 || freq[size_t(i)] <= freq[size_t(c1)]) c1 = i;
    }
    for (int i = 0; i <= 256; ++i) {
      if (freq[size_t(i)] == 0 || i == c1) continue;
      if (c2 < 0 || freq[size_t(i)] <= freq[size_t(c2)]) c2 = i;
    }
    if (c2 < 0) break;
    freq[size_t(c1)] += freq[size_t(c2)];
    freq[size_t(c2)] = 0;
    for (codesize[size_t(c1)]++; others[size_t(c1)] >= 0; codesize[size_t(c1)]++) c1 = others[size_t(c1)];
    others[size_t(c1)] = c2;
    for (codesize[size_t(c2)]++; others[size_t(c2)] >= 0; codesize[size_t(c2)]++) c2 = others[size_t(c2)];
  }
  int bits[40] = {};
  for (int i = 0; i <= 256; ++i) {
    if (codesize[size_t(i)]) bits[std::min(codesize[size_t(i)], 39)]++;
  }
  // K.3: lengths over 16 are moved up the tree.
  for (int i = 39; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1]++;
      bits[j + 1] += 2;
      bits[j]--;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i]--;  // the reserved code point
  // Lengths go to the symbols by falling frequency (ties: lower symbol first).
  std::vector<int> order;
  for (int s = 0; s < 256; ++s) {
    if (s < int(freq_in.size()) && freq_in[size_t(s)] > 0) order.push_back(s);
  }
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq_in[size_t(a)] > freq_in[size_t(b)]; });
  std::vector<int> len(256, 0);
  size_t next = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int k = 0; k < bits[l] && next < order.size(); ++k) len[size_t(order[next++])] = l;
  }
  return len;
}

// The picture's planes and masks, and the sample of blocks the look
// estimate works on.
struct Planes {
  std::vector<Plane> plane;
  std::vector<std::vector<float>> mask;
  // Per component: the sampled blocks' coefficients (natural order, 64 per
  // block) and their masking factors.
  std::vector<std::vector<float>> sample;
  std::vector<std::vector<float>> sample_mask;
  // and the inverse of each sampled coefficient's masked visibility
  // threshold, as the sample.
  std::vector<std::vector<float>> sample_weight;
};

Picture::Picture() = default;
Picture::~Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;

namespace {

// The look estimate samples about this many blocks per component, on a
// regular lattice: enough for a stable ratio between two tables, few enough
// that trying several tables costs little beside the encoding.
constexpr int kLookSampleBlocks = 3000;

// Masking factor of component c's block (bx, by), from its mask source.
double MaskAt(const Planes& pl, const ComponentLayout& layout, int c, int bx, int by) {
  const std::vector<float>& mask = pl.mask[size_t(layout.mask_source)];
  if (mask.empty()) return 1.0;
  const Plane& p = pl.plane[size_t(c)];
  const Plane& mp = pl.plane[size_t(layout.mask_source)];
  int mx = mp.wib == p.wib ? bx : std::min(mp.wib - 1, bx * mp.wib / std::max(1, p.wib));
  int my = mp.hib == p.hib ? by : std::min(mp.hib - 1, by * mp.hib / std::max(1, p.hib));
  return mask[size_t(my) * size_t(mp.wib) + size_t(mx)];
}

// Block (bx, by) of a plane, transformed: coefficients in natural order.
void TransformBlock(const Dct& dct, const Plane& p, int bx, int by, float* f) {
  const size_t stride = size_t(p.Stride());
  const uint8_t* src = &p.s[size_t(by) * 8 * stride + size_t(bx) * 8];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) f[y * 8 + x] = float(src[size_t(y) * stride + size_t(x)]) - 128.0f;
  }
  dct.Forward(f);
}

// Rounding, less the dead zone of busy blocks when adaptive quantisation
// works without the trellis. zs, zq: zigzag order.
void RoundBlock(const float* zs, float dead_zone, int16_t* zq) {
  zq[0] = int16_t(std::lround(zs[0]));
  for (int k = 1; k < 64; ++k) {
    int r = int(std::fabs(zs[k]) + 0.5f - dead_zone);
    zq[k] = int16_t(zs[k] < 0 ? -r : r);
  }
}

// One block as the encoder quantises it: zs over steps in, zq out (zigzag).
void QuantiseBlock(const float* zs, const Settings& st, double mu, double mask, bool masked, const RateTable& rate,
                   int16_t* zq) {
  if (st.trellis) {
    zq[0] = int16_t(std::lround(zs[0]));
    Trellis(zs, mu / mask, rate, zq);
    return;
  }
  float dz = 0.0f;
  if (masked) dz = float(std::clamp(kDeadZonePerOctave * std::log2(mask), 0.0, kDeadZoneMax));
  RoundBlock(zs, dz, zq);
}

// Visibility thresholds per coefficient (natural order), in coefficient
// units. Luma: the contrast sensitivity of Mannos and Sakrison (1974),
// flattened below its peak (low frequencies are masked by the block's own
// mean), at about 50 pixels per degree; the threshold is its inverse.
// Chroma: a low-pass sensitivity (Mullen 1985: chromatic sensitivity falls
// off from a few cycles per degree), with a higher floor.
struct Thresholds {
  float luma[64], chroma[64];
  Thresholds() {
    constexpr double kPixelsPerDegree = 50.0;
    constexpr double kLumaFloor = 6.0;     // a DC step of 6 is ~0.75 grey levels
    constexpr double kChromaFloor = 12.0;  // chroma differences show less
    constexpr double kChromaCutoff = 6.0;  // cycles per degree
    auto ms = [](double f) { return 2.6 * (0.0192 + 0.114 * f) * std::exp(-std::pow(0.114 * f, 1.1)); };
    double peak = 0;
    for (double f = 0; f < 60; f += 0.05) peak = std::max(peak, ms(f));
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) {
        double f = std::sqrt(double(u * u + v * v)) / 16.0 * kPixelsPerDegree;
        double peak_f = 8.0;
        double a = f <= peak_f ? 1.0 : ms(f) / peak;
        luma[v * 8 + u] = float(kLumaFloor / a);
        chroma[v * 8 + u] = float(kChromaFloor * std::exp(f / kChromaCutoff));
      }
    }
  }
};

}  // namespace

Picture Analyse(const uint8_t* pixels, int width, int height, const std::vector<ComponentLayout>& components,
                const Settings& st) {
  Picture pic;
  pic.components = components;
  pic.planes = std::make_unique<Planes>();
  Planes& pl = *pic.planes;
  const int nc = int(components.size());
  int max_h = 1, max_v = 1;
  for (const auto& c : components) max_h = std::max(max_h, c.h), max_v = std::max(max_v, c.v);
  const int threads = std::max(1, st.threads);
  pl.plane.resize(size_t(nc));
  for (int c = 0; c < nc; ++c) {
    pl.plane[size_t(c)] = MakePlane(pixels, width, height, nc, c, max_h / components[size_t(c)].h,
                                    max_v / components[size_t(c)].v, threads);
  }
  pl.mask.resize(size_t(nc));
  if (st.adaptive) {
    for (int c = 0; c < nc; ++c) {
      int src = components[size_t(c)].mask_source;
      if (pl.mask[size_t(src)].empty())
        pl.mask[size_t(src)] = MaskMap(pl.plane[size_t(src)], st.mask_strength, threads);
    }
  }
  const Dct dct;
  static const Thresholds thresholds;
  // Watson's exponent of contrast masking: a coefficient's own contrast
  // raises its threshold as |c|^0.7 t^0.3.
  constexpr float kMaskingExponent = 0.7f;
  pl.sample.resize(size_t(nc));
  pl.sample_mask.resize(size_t(nc));
  pl.sample_weight.resize(size_t(nc));
  for (int c = 0; c < nc; ++c) {
    const Plane& p = pl.plane[size_t(c)];
    const int64_t blocks = int64_t(p.wib) * p.hib;
    const int step = std::max(1, int(std::sqrt(double(blocks) / kLookSampleBlocks)));
    for (int by = step / 2; by < p.hib; by += step) {
      for (int bx = step / 2; bx < p.wib; bx += step) {
        float f[64];
        TransformBlock(dct, p, bx, by, f);
        pl.sample[size_t(c)].insert(pl.sample[size_t(c)].end(), f, f + 64);
        pl.sample_mask[size_t(c)].push_back(float(MaskAt(pl, components[size_t(c)], c, bx, by)));
        const float* th = components[size_t(c)].chroma ? thresholds.chroma : thresholds.luma;
        for (int k = 0; k < 64; ++k) {
          float t = th[k];
          float m =
              k == 0 ? t : std::max(t, std::pow(std::fabs(f[k]), kMaskingExponent) * std::pow(t, 1 - kMaskingExponent));
          pl.sample_weight[size_t(c)].push_back(1.0f / m);
        }
      }
    }
  }
  return pic;
}

std::vector<Coefficients> Quantise(const Picture& pic, const std::vector<std::vector<uint16_t>>& tables,
                                   const Settings& st) {
  const Planes& pl = *pic.planes;
  const int nc = int(pic.components.size());
  const int threads = std::max(1, st.threads);
  const Dct dct;
  std::vector<Coefficients> out(static_cast<size_t>(nc));
  for (int c = 0; c < nc; ++c) {
    const Plane& p = pl.plane[size_t(c)];
    const ComponentLayout& layout = pic.components[size_t(c)];
    const std::vector<uint16_t>& q = tables[size_t(layout.table)];
    Coefficients& co = out[size_t(c)];
    co.width_in_blocks = p.wib;
    co.height_in_blocks = p.hib;
    co.blocks.assign(size_t(p.wib) * size_t(p.hib) * 64, 0);
    const bool masked = !pl.mask[size_t(layout.mask_source)].empty();
    float inv[64];
    for (int k = 0; k < 64; ++k) inv[k] = 1.0f / float(q[size_t(kZigzag[k])]);
    // The block's coefficients over their steps, zigzag order.
    auto transform = [&](int bx, int by, float* zs) {
      float f[64];
      TransformBlock(dct, p, bx, by, f);
      for (int k = 0; k < 64; ++k) zs[k] = f[kZigzag[k]] * inv[k];
    };
    RateTable rate{};
    const double component_mu = layout.chroma ? st.mu * st.chroma_mu : st.mu;
    if (st.trellis) {
      // The trellis's prices: symbol counts of plainly rounded blocks, from
      // every kStatsRowStep-th block row, counted per row and summed in row
      // order.
      const int step = p.hib >= 4 * kStatsRowStep ? kStatsRowStep : 1;
      std::vector<uint64_t> counts(size_t(p.hib) * 256, 0);
      Split(p.hib / step + (p.hib % step ? 1 : 0), threads, [&](int r0, int r1) {
        float zs[64];
        int16_t zq[64];
        for (int r = r0; r < r1; ++r) {
          int by = r * step;
          for (int bx = 0; bx < p.wib; ++bx) {
            transform(bx, by, zs);
            RoundBlock(zs, 0.0f, zq);
            CountBlock(zq, &counts[size_t(by) * 256]);
          }
        }
      });
      std::vector<uint64_t> total(256, 0);
      for (size_t i = 0; i < counts.size(); ++i) total[i % 256] += counts[i];
      rate = RatesFrom(total);
    }
    Split(p.hib, threads, [&](int b0, int b1) {
      float zs[64];
      int16_t zq[64];
      for (int by = b0; by < b1; ++by) {
        for (int bx = 0; bx < p.wib; ++bx) {
          transform(bx, by, zs);
          QuantiseBlock(zs, st, component_mu, masked ? MaskAt(pl, layout, c, bx, by) : 1.0, masked, rate, zq);
          int16_t* blk = &co.blocks[(size_t(by) * size_t(p.wib) + size_t(bx)) * 64];
          for (int k = 0; k < 64; ++k) blk[kZigzag[k]] = zq[k];
        }
      }
    });
  }
  return out;
}

double LookError(const Picture& pic, const std::vector<std::vector<uint16_t>>& tables, const Settings& st,
                 bool encoded) {
  const Planes& pl = *pic.planes;
  const int nc = int(pic.components.size());
  size_t blocks = pl.sample.empty() ? 0 : pl.sample[0].size() / 64;
  for (int c = 1; c < nc; ++c) blocks = std::min(blocks, pl.sample[size_t(c)].size() / 64);
  if (blocks == 0) return 0.0;
  std::vector<double> block_sum(blocks, 0.0);  // sum of |d|^4 over frequencies and components
  for (int c = 0; c < nc; ++c) {
    const ComponentLayout& layout = pic.components[size_t(c)];
    const std::vector<uint16_t>& q = tables[size_t(layout.table)];
    const std::vector<float>& smp = pl.sample[size_t(c)];
    const std::vector<float>& weight = pl.sample_weight[size_t(c)];
    const bool masked = !pl.mask[size_t(layout.mask_source)].empty();
    const size_t n = smp.size() / 64;
    RateTable rate{};
    if (encoded && st.trellis) {
      std::vector<uint64_t> counts(256, 0);
      for (size_t b = 0; b < n; ++b) {
        float zs[64];
        int16_t zq[64];
        for (int k = 0; k < 64; ++k) zs[k] = smp[b * 64 + size_t(kZigzag[k])] / float(q[size_t(kZigzag[k])]);
        RoundBlock(zs, 0.0f, zq);
        CountBlock(zq, counts.data());
      }
      rate = RatesFrom(counts);
    }
    const double component_mu = layout.chroma ? st.mu * st.chroma_mu : st.mu;
    // The lattice of a subsampled component is coarser; its blocks map to
    // the luma sample's in order, which is close enough for a pooled value.
    for (size_t i = 0; i < blocks; ++i) {
      size_t b = i * n / blocks;
      float zs[64];
      int16_t zq[64];
      for (int k = 0; k < 64; ++k) zs[k] = smp[b * 64 + size_t(kZigzag[k])] / float(q[size_t(kZigzag[k])]);
      if (encoded) {
        QuantiseBlock(zs, st, component_mu, pl.sample_mask[size_t(c)][b], masked, rate, zq);
      } else {
        RoundBlock(zs, 0.0f, zq);
      }
      double sum = 0;
      for (int k = 0; k < 64; ++k) {
        int nat = kZigzag[k];
        double e = smp[b * 64 + size_t(nat)] - double(zq[k]) * q[size_t(nat)];
        double d = e * weight[b * 64 + size_t(nat)];
        d *= d;
        sum += d * d;
      }
      block_sum[i] += sum;
    }
  }
  double pooled = 0;
  for (double s : block_sum) pooled += std::sqrt(s) * std::sqrt(std::sqrt(s));  // (s^(1/4))^3
  return std::cbrt(pooled / double(blocks));
}

namespace {

// The nonzero AC coefficients of every block of a component: zigzag
// position and category, so that a band's symbols are counted without
// touching the zeros.
struct Sparse {
  std::vector<uint32_t> start;  // per block, into pos/cat; one past the end
  std::vector<uint8_t> pos, cat;
};

// Of a large picture only every fourth block row (of a middling one every
// second): the choice of bands needs their relative costs, not every bit.
Sparse MakeSparse(const Coefficients& co) {
  Sparse s;
  const int step = co.height_in_blocks >= 128 ? 4 : co.height_in_blocks >= 32 ? 2 : 1;
  s.start.push_back(0);
  for (int by = 0; by < co.height_in_blocks; by += step) {
    for (int bx = 0; bx < co.width_in_blocks; ++bx) {
      const int16_t* blk = &co.blocks[(size_t(by) * size_t(co.width_in_blocks) + size_t(bx)) * 64];
      for (int k = 1; k < 64; ++k) {
        int v = blk[kZigzag[k]];
        if (v) s.pos.push_back(uint8_t(k)), s.cat.push_back(uint8_t(Category(std::abs(v))));
      }
      s.start.push_back(uint32_t(s.pos.size()));
    }
  }
  return s;
}

double CodeBits(const std::vector<uint64_t>& freq) {
  std::vector<int> len = HuffmanLengths(freq);
  double bits = 0;
  int symbols = 0;
  for (int i = 0; i < 256; ++i) {
    if (freq[size_t(i)]) bits += double(freq[size_t(i)]) * len[size_t(i)], ++symbols;
  }
  return bits + 8.0 * (5 + 16 + symbols);  // the DHT segment
}

// Bits of a progressive first AC scan of band [ss, se] (zigzag), EOB runs
// included, with its own optimised table and scan header.
double BandBits(const Sparse& s, int ss, int se) {
  std::vector<uint64_t> freq(256, 0);
  uint64_t extra = 0;
  uint32_t eobrun = 0;
  auto flush = [&] {
    if (!eobrun) return;
    int n = Category(int(eobrun)) - 1;
    ++freq[size_t(n << 4)];
    extra += n;
    eobrun = 0;
  };
  size_t nb = s.start.size() - 1;
  for (size_t b = 0; b < nb; ++b) {
    uint32_t i = s.start[b], e = s.start[b + 1];
    while (i < e && s.pos[i] < ss) ++i;
    int last = ss - 1;
    bool any = false;
    for (; i < e && s.pos[i] <= se; ++i) {
      if (!any) flush(), any = true;
      int run = s.pos[i] - last - 1;
      while (run >= 16) ++freq[0xF0], run -= 16;
      ++freq[size_t(run << 4 | s.cat[i])];
      extra += s.cat[i];
      last = s.pos[i];
    }
    if (last < se) {
      if (++eobrun == 0x7FFF) flush();
    }
  }
  flush();
  return CodeBits(freq) + double(extra) + 8.0 * 10;
}

// Bits of the AC part of a sequential scan for a group of components sharing
// one table.
double SequentialBits(const std::vector<const Sparse*>& group) {
  std::vector<uint64_t> freq(256, 0);
  uint64_t extra = 0;
  for (const Sparse* s : group) {
    size_t nb = s->start.size() - 1;
    for (size_t b = 0; b < nb; ++b) {
      int last = 0;
      for (uint32_t i = s->start[b]; i < s->start[b + 1]; ++i) {
        int run = s->pos[i] - last - 1;
        while (run >= 16) ++freq[0xF0], run -= 16;
        ++freq[size_t(run << 4 | s->cat[i])];
        extra += s->cat[i];
        last = s->pos[i];
      }
      if (last < 63) ++freq[0x00];
    }
  }
  return CodeBits(freq) + double(extra);
}

}  // namespace

std::vector<Scan> ChooseScans(const std::vector<Coefficients>& co, const std::vector<ComponentLayout>& components,
                              int threads) {
  const int nc = int(co.size());
  std::vector<Sparse> sparse(static_cast<size_t>(nc));
  Split(nc, threads, [&](int b, int e) {
    for (int c = b; c < e; ++c) sparse[size_t(c)] = MakeSparse(co[size_t(c)]);
  });
  static constexpr int kEdges[] = {1, 2, 3, 6, 9, 15, 28, 64};
  constexpr int kEdgeCount = int(sizeof kEdges / sizeof kEdges[0]);
  struct Task {
    int c, a, e;
    double bits;
  };
  std::vector<Task> tasks;
  for (int c = 0; c < nc; ++c) {
    for (int a = 0; a < kEdgeCount - 1; ++a) {
      for (int e = a + 1; e < kEdgeCount; ++e) tasks.push_back({c, a, e, 0});
    }
  }
  Split(int(tasks.size()), threads, [&](int b, int e) {
    for (int t = b; t < e; ++t) {
      Task& k = tasks[size_t(t)];
      k.bits = BandBits(sparse[size_t(k.c)], kEdges[k.a], kEdges[k.e] - 1);
    }
  });
  auto band = [&](int c, int a, int e) {
    for (const Task& t : tasks) {
      if (t.c == c && t.a == a && t.e == e) return t.bits;
    }
    return 1e300;
  };

  std::vector<Scan> script;
  double progressive = 0;
  int mcu_blocks = 0;
  for (const auto& c : components) mcu_blocks += c.h * c.v;
  if (nc <= 4 && mcu_blocks <= 10) {
    Scan dc;
    dc.count = nc;
    for (int c = 0; c < nc; ++c) dc.component[c] = c;
    dc.ss = dc.se = 0;
    script.push_back(dc);
  } else {
    for (int c = 0; c < nc; ++c) {
      Scan dc;
      dc.count = 1;
      dc.component[0] = c;
      dc.ss = dc.se = 0;
      script.push_back(dc);
    }
    progressive += 8.0 * 10 * (nc - 1);
  }
  for (int c = 0; c < nc; ++c) {
    // best[e]: bits for bands covering [1, kEdges[e]); from[e]: its last band's start.
    double best[kEdgeCount];
    int from[kEdgeCount];
    best[0] = 0;
    for (int e = 1; e < kEdgeCount; ++e) {
      best[e] = 1e300;
      for (int a = 0; a < e; ++a) {
        double v = best[a] + band(c, a, e);
        if (v < best[e]) best[e] = v, from[e] = a;
      }
    }
    progressive += best[kEdgeCount - 1];
    std::vector<Scan> bands;
    for (int e = kEdgeCount - 1; e > 0; e = from[e]) {
      Scan s;
      s.count = 1;
      s.component[0] = c;
      s.ss = kEdges[from[e]];
      s.se = kEdges[e] - 1;
      bands.push_back(s);
    }
    script.insert(script.end(), bands.rbegin(), bands.rend());
  }
  // A sequential stream: luma with its table, the others sharing one.
  std::vector<const Sparse*> first = {&sparse[0]}, rest;
  for (int c = 1; c < nc; ++c) rest.push_back(&sparse[size_t(c)]);
  double sequential = SequentialBits(first) + (rest.empty() ? 0.0 : SequentialBits(rest));
  if (sequential <= progressive) return {};
  return script;
}

}  // namespace cjpeg
