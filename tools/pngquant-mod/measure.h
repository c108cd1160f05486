// How a candidate looks against its source, on a sample that stands for the
// whole picture, within bounded memory:
// - butteraugli's 3-norm (libjxl's API, at butteraugli_main's 80 nits):
//   each tile is measured with a margin around it, and the distance map of
//   the tiles' inner parts joined as the API joins a whole picture's (the
//   mean of the map's 3-, 6- and 12-norms, which is what GetDistance(3)
//   returns; bench_pngquant_sample checks both);
// - a multi-scale SSIM in CIELAB after SSIMULACRA's published design (no
//   library offers SSIMULACRA): 1 − SSIM per channel at four scales, the
//   mean of each map and, at a third of its weight, of its worst blocks, L
//   weighted above a and b;
// - banding: on the whole picture, where the source is smooth, how far the
//   candidate's local mean departs from the source's, and how much steeper
//   it gets at its steepest (plateaus and the contours between them, where
//   the source has a ramp). Dithering noise averages out; contours do not.
// Translucent pixels are measured over mid grey, as a viewer shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pngquant-mod/png_io.h"

namespace zem::pngquant {

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The sample a comparison of two candidates is measured on. A picture of
// at most kWholeLimit pixels is measured whole. A larger one is cut into a
// grid of tiles of kTileSize²; the sample is kSpreadColumns×kSpreadRows
// tiles spread evenly over it, and the kWorst tiles where each of the two
// candidates departs most from the source by a cheap proxy (the largest
// difference of 8×8 block means): butteraugli's 3-norm is mostly its 6- and
// 12-norms, which the worst places decide, and an even sample alone misses
// them (bench_pngquant_sample shows both).
inline constexpr uint64_t kWholeLimit = 1u << 20;
inline constexpr uint32_t kTileSize = 256;
inline constexpr int kSpreadColumns = 6, kSpreadRows = 4;
inline constexpr size_t kWorst = 12;

class Sampler {
 public:
  explicit Sampler(const Image& src);
  size_t Tiles() const { return whole_ ? 1 : size_t{cols_} * rows_; }
  Rect Tile(size_t id) const;
  // The evenly spread tiles, in order.
  const std::vector<size_t>& Spread() const { return spread_; }
  // The kWorst tiles by the proxy, in order of their ids; none for a
  // picture measured whole.
  std::vector<size_t> Worst(const Indexed& img) const;
  std::vector<size_t> Worst(const Image& img) const;

  // The sample for two candidates whose worst tiles are `a` and `b`, each
  // tile with its weight: a worst tile stands for itself, a spread tile for
  // its share of the rest of the picture (a stratified estimate: the places
  // that decide the high norms are all measured, the rest is sampled).
  struct Weighted {
    size_t id;
    double weight;
  };
  std::vector<Weighted> SampleFor(const std::vector<size_t>& a, const std::vector<size_t>& b) const;

 private:
  template <class Colour>
  std::vector<size_t> WorstOf(Colour colour) const;
  uint32_t w_ = 0, h_ = 0, cols_ = 0, rows_ = 0;
  bool whole_ = true;
  std::vector<size_t> spread_;
  std::vector<std::array<float, 3>> means_;  // the source's 8×8 block means
};

// A rectangle of a picture as 8-bit sRGB triples, alpha composited.
std::vector<uint8_t> RgbOf(const Image& src, Rect r);
std::vector<uint8_t> RgbOf(const Indexed& img, Rect r);

// The margin measured around each tile of a sample, so that its inner part
// sees its surroundings as in the whole picture.
inline constexpr uint32_t kTileMargin = 32;
// `inner` grown by kTileMargin, within a w×h picture.
Rect WithMargin(Rect inner, uint32_t w, uint32_t h);

// Butteraugli and the SSIM measure of one rectangle's candidate `b` against
// its source `a` (RgbOf of `outer`, triples); butteraugli's map is summed
// over `inner` alone (coordinates in the picture). `failed`: the library
// could not measure it (out of memory).
struct TileMeasure {
  double s3 = 0, s6 = 0, s12 = 0;  // sums of d³, d⁶, d¹² over the inner pixels
  uint64_t innerPixels = 0;
  bool failed = false;
  double ssimMean = 0;  // the weighted sums described above
  double ssimWorst = 0;
  uint64_t pixels = 0;
};
TileMeasure MeasureTile(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, Rect outer, Rect inner);

struct Measures {
  double butteraugli = 0;  // negative: a tile failed
  double ssimulacra = 0;
};
// The tiles' measures joined, each tile's sums counted `weights[i]` times
// (all once when `weights` is empty).
Measures Join(const std::vector<TileMeasure>& tiles, const std::vector<double>& weights = {});

// The banding check's view of the source: which 16×16 blocks are smooth,
// and the local mean lightness of the source in each. Made once per picture.
class Banding {
 public:
  Banding(const Image& src, unsigned threads);
  // Over the smooth blocks, in CIE L* (0..100), the 95th percentile of:
  // - offset: the mean absolute difference of the candidate's local mean
  //   lightness from the source's (plateaus where the source has a ramp);
  // - steps: the largest excess of the gradient of the candidate's local
  //   mean over the source's (the edges between plateaus: contours).
  // Zero when the picture has no smooth block.
  struct Score {
    double offset = 0;
    double steps = 0;
  };
  Score Of(const Indexed& img, unsigned threads) const;
  size_t SmoothBlocks() const { return blocks_.size(); }

  static constexpr uint32_t kBlock = 16;
  struct Block {
    uint32_t x = 0, y = 0;    // the top left pixel
    std::vector<float> mean;  // kBlock² local means of the source
  };

 private:
  uint32_t w_ = 0, h_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace zem::pngquant
