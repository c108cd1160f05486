// pngquant-mod's measures without processes: the banding check tells
// contours from dithering on a smooth ramp, the sample's tiles and weights
// stand for the whole picture, and tiles with margins join to the whole
// picture's butteraugli.

#include "pngquant-mod/measure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zem::pngquant {
namespace {

// A horizontal grey ramp from `lo` to `hi`, as in a sky.
Image Ramp(uint32_t w, uint32_t h, double lo, double hi) {
  Image img;
  img.width = w;
  img.height = h;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto v = uint8_t(std::lround(lo + (hi - lo) * x / (w - 1)));
      img.pixels.push_back({v, v, v, 255});
    }
  }
  return img;
}

// The ramp on a palette of greys `step` apart: either the nearest grey
// (contours) or ordered dithering between the two neighbours (noise).
Indexed OnPalette(const Image& src, int step, bool dither) {
  Indexed out;
  out.width = src.width;
  out.height = src.height;
  for (int v = 0; v < 256; v += step) out.palette.push_back({uint8_t(v), uint8_t(v), uint8_t(v), 255});
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (uint32_t y = 0; y < src.height; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      const double v = src.At(x, y).r / double(step);
      const double t = dither ? (kBayer[y % 4][x % 4] + 0.5) / 16 : 0.5;
      const int i = std::min<int>(int(out.palette.size()) - 1, int(std::floor(v)) + (v - std::floor(v) >= t ? 1 : 0));
      out.indices.push_back(uint8_t(i));
    }
  }
  return out;
}

TEST(BandingTest, ContoursOnASmoothRampShowAndDitheringDoesNot) {
  const Image src = Ramp(1024, 128, 60, 140);
  const Banding banding(src, 4);
  ASSERT_GT(banding.SmoothBlocks(), 400u);  // all of the ramp is smooth
  Indexed same = OnPalette(src, 1, false);
  EXPECT_NEAR(banding.Of(same, 4).offset, 0.0, 1e-3);
  EXPECT_NEAR(banding.Of(same, 4).steps, 0.0, 1e-3);
  for (int step : {6, 10}) {
    SCOPED_TRACE(step);
    const Banding::Score contours = banding.Of(OnPalette(src, step, false), 4);
    const Banding::Score dithered = banding.Of(OnPalette(src, step, true), 4);
    // The plateaus depart by a quarter of a step or so, and their edges are
    // steep; dithering noise averages out.
    EXPECT_GT(contours.offset, 0.4);
    EXPECT_LT(dithered.offset, 0.25 * contours.offset);
    EXPECT_GT(contours.steps, dithered.steps + 0.1);
  }
}

TEST(BandingTest, TexturedPicturesHaveNoSmoothBlocks) {
  Image noisy = Ramp(256, 256, 0, 255);
  uint32_t seed = 7;
  for (Rgba& p : noisy.pixels) {
    seed = seed * 1103515245 + 12345;
    p.r = p.g = p.b = uint8_t(seed >> 24);
  }
  const Banding banding(noisy, 2);
  EXPECT_EQ(banding.SmoothBlocks(), 0u);
  EXPECT_EQ(banding.Of(OnPalette(noisy, 16, false), 2).steps, 0.0);
}

TEST(SamplerTest, WholeUpToTheLimitElseSpreadAndWorstTilesWeightedToThePicture) {
  const Sampler small(Ramp(1000, 1000, 0, 255));
  EXPECT_EQ(small.Tiles(), 1u);
  EXPECT_EQ(small.Tile(0).w, 1000u);
  EXPECT_TRUE(small.SampleFor({}, {}).size() == 1);

  const Image src = Ramp(2000, 1000, 0, 255);
  const Sampler sampler(src);
  ASSERT_EQ(sampler.Tiles(), 8u * 4u);  // the last column and row are partial
  EXPECT_EQ(sampler.Tile(7).w, 2000u - 7 * 256);
  // A candidate wrong in one place only: that tile is among its worst.
  Indexed cand = OnPalette(src, 1, false);
  for (uint32_t y = 600; y < 640; ++y) {
    for (uint32_t x = 1300; x < 1340; ++x) cand.indices[size_t{y} * 2000 + x] = 0;
  }
  const std::vector<size_t> worst = sampler.Worst(cand);
  EXPECT_EQ(worst.size(), kWorst);
  EXPECT_NE(std::find(worst.begin(), worst.end(), size_t{2 * 8 + 5}), worst.end());
  // The weighted tiles add up to the picture.
  double pixels = 0;
  for (const Sampler::Weighted& t : sampler.SampleFor(worst, {})) {
    const Rect r = sampler.Tile(t.id);
    pixels += t.weight * r.w * r.h;
  }
  EXPECT_NEAR(pixels, 2000.0 * 1000, 1.0);
}

TEST(MeasureTest, TilesWithMarginsJoinToTheWholePicture) {
  const Image src = Ramp(600, 300, 20, 230);
  const Indexed cand = OnPalette(src, 12, true);
  const Rect all{0, 0, 600, 300};
  const Measures whole = Join({MeasureTile(RgbOf(src, all), RgbOf(cand, all), all, all)});
  std::vector<TileMeasure> tiles;
  for (uint32_t y = 0; y < 300; y += 150) {
    for (uint32_t x = 0; x < 600; x += 200) {
      const Rect inner{x, y, 200, 150}, outer = WithMargin(inner, 600, 300);
      tiles.push_back(MeasureTile(RgbOf(src, outer), RgbOf(cand, outer), outer, inner));
    }
  }
  const Measures joined = Join(tiles);
  ASSERT_GT(whole.butteraugli, 0.1);
  EXPECT_NEAR(joined.butteraugli / whole.butteraugli, 1.0, 0.01);
  // The same picture is no distance at all.
  const Measures none = Join({MeasureTile(RgbOf(src, all), RgbOf(src, all), all, all)});
  EXPECT_NEAR(none.butteraugli, 0.0, 1e-3);
  EXPECT_NEAR(none.ssimulacra, 0.0, 1e-4);
  EXPECT_GT(whole.ssimulacra, 0.001);
}

}  // namespace
}  // namespace zem::pngquant
