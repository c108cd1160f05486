// How far a compressed picture looks from its original: butteraugli's
// 3-norm (libjxl's API at butteraugli_main's 80 nits), the measure the
// perceptual quality targets are set in.
//
// A whole-picture butteraugli of a 4-megapixel photo takes seconds and a
// gigabyte, so the distance is measured on tiles of kTile² pixels, each with
// a margin of kMargin pixels that it sees its surroundings through, the
// distance map of the inner parts joined as libjxl joins a whole picture's
// (the mean of its 3-, 6- and 12-norms). Tiled, every tile measured, it is
// the whole picture's distance up to the margins' reach; memory stays that of
// one tile per thread.
//
// A large picture is measured on a sample: tiles spread evenly over it, and
// the tiles where a cheap proxy says the candidate departs most from the
// original. The high norms are decided by the worst places, which an even
// sample misses; the spread tiles stand for the rest of the picture. The
// bench `bench_look_sample` compares the sample with the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/error.h"
#include "img/picture.h"

namespace zem::look {

// A picture as a viewer shows it: 8-bit sRGB triples, rows packed.
struct View {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Grey is spread over the three channels, translucent pixels are shown over
// mid grey, CMYK (0 = no ink) is printed on white by the plain conversion.
View ViewOf(const img::Picture& p);

inline constexpr uint32_t kTile = 256;
inline constexpr uint32_t kMargin = 32;
// Pictures of at most this many tiles are measured on every tile.
inline constexpr size_t kWholeTiles = 24;
// The sample of a larger picture: a kSpreadColumns × kSpreadRows grid of
// tiles, and the kWorstTiles worst by the proxy.
inline constexpr int kSpreadColumns = 6, kSpreadRows = 4;
inline constexpr size_t kWorstTiles = 12;

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The powers of one tile's distance map, summed over its inner part.
struct TileSums {
  double s3 = 0, s6 = 0, s12 = 0;
  uint64_t pixels = 0;
  bool failed = false;  // the library could not measure it (out of memory)
};
// Butteraugli of `b` against `a`, each w×h sRGB triples (at least 8 pixels a
// side), its distance map's powers summed over `inner` (within the w×h).
TileSums ButteraugliSums(const uint8_t* a, const uint8_t* b, uint32_t w, uint32_t h, Rect inner);
// The 3-norm from summed powers over `pixels`: the mean of the 3-, 6- and
// 12-norms, as libjxl's GetDistance(3) joins a whole picture's map.
double ThreeNorm(double s3, double s6, double s12, double pixels);
// `inner` of `b` against the same rectangle of `a`, measured with its margin.
// Both views have the same size; a tile under 8 pixels a side is grown to 8.
TileSums MeasureTile(const View& a, const View& b, Rect inner);
// The 3-norm of tiles joined, tile i counted weights[i] times (all once when
// `weights` is empty); negative when a tile failed.
double Join(const std::vector<TileSums>& tiles, const std::vector<double>& weights = {});

struct Options {
  unsigned threads = 1;
  bool whole = false;  // every tile, however large the picture
};

inline const Error ErrDifferentSizes = Error::New("look: the pictures differ in size");
inline const Error ErrNotMeasured = Error::New("look: butteraugli could not measure the picture");
inline const Error ErrEmpty = Error::New("look: an empty picture");

// The distance of `candidate` from `original`.
Result<double> Distance(const View& original, const View& candidate, const Options& options = {});

// The tiles a distance is measured on, with their weights; every tile with
// weight 1 for a picture of at most kWholeTiles tiles or when `whole`.
struct Sample {
  std::vector<Rect> tiles;
  std::vector<double> weights;
};
Sample SampleOf(const View& original, const View& candidate, bool whole);

}  // namespace zem::look
