// The tiled butteraugli distance against the library's whole-picture
// measure, on small synthetic pictures.
#include "look/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zem::look {
namespace {

// A picture with smooth areas, edges and texture, so that every tile has
// something to see.
View Scene(uint32_t w, uint32_t h) {
  View v{w, h, std::vector<uint8_t>(size_t{w} * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &v.rgb[(size_t{y} * w + x) * 3];
      const double sky = 60 + 120.0 * y / h;
      const bool disc = (x - w / 3.0) * (x - w / 3.0) + (y - h / 2.0) * (y - h / 2.0) < (h / 4.0) * (h / 4.0);
      const double grain = ((x * 7919u + y * 104729u) % 61) - 30.0;
      p[0] = static_cast<uint8_t>(disc ? 200 : sky);
      p[1] = static_cast<uint8_t>(std::clamp(disc ? 90 + grain : sky + 20, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(x > w * 2 / 3 ? std::clamp(128 + 3 * grain, 0.0, 255.0) : 220);
    }
  }
  return v;
}

// Blocky noise whose strength grows with `amount`, stronger on the left.
View Damaged(const View& v, double amount) {
  View d = v;
  for (uint32_t y = 0; y < v.height; ++y) {
    for (uint32_t x = 0; x < v.width; ++x) {
      const double n = (((x / 8) * 31 + (y / 8) * 17) % 9 - 4) * amount * (1.5 - double(x) / v.width);
      for (int c = 0; c < 3; ++c) {
        uint8_t& s = d.rgb[(size_t{y} * v.width + x) * 3 + c];
        s = static_cast<uint8_t>(std::clamp(s + n, 0.0, 255.0));
      }
    }
  }
  return d;
}

TEST(LookDistance, TilesJoinAsTheWholePicture) {
  const View a = Scene(600, 400);
  for (double amount : {0.5, 2.0, 6.0}) {
    const View b = Damaged(a, amount);
    const double whole = Join({MeasureTile(a, b, {0, 0, a.width, a.height})});
    auto tiled = Distance(a, b);
    ASSERT_TRUE(tiled.ok()) << tiled.err.text();
    EXPECT_GT(whole, 0);
    EXPECT_NEAR(tiled.value, whole, 0.01 * whole) << amount;
  }
}

TEST(LookDistance, MoreDamageIsFartherAndNoneIsNothing) {
  const View a = Scene(300, 200);
  auto same = Distance(a, a);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value, 0);
  double last = 0;
  for (double amount : {0.5, 2.0, 6.0}) {
    auto d = Distance(a, Damaged(a, amount), {.threads = 3});
    ASSERT_TRUE(d.ok());
    EXPECT_GT(d.value, last) << amount;
    last = d.value;
  }
}

TEST(LookDistance, ALargePictureIsSampledWhereItIsWorstAndOverTheRest) {
  const View a = Scene(2048, 1536);  // 8 × 6 tiles
  // Damage in the left quarter only: two columns of six tiles.
  View b = a;
  const View damaged = Damaged(a, 3.0);
  for (uint32_t y = 0; y < a.height; ++y) {
    const size_t row = size_t{y} * a.width * 3;
    std::copy(damaged.rgb.begin() + long(row), damaged.rgb.begin() + long(row + a.width / 4 * 3),
              b.rgb.begin() + long(row));
  }
  const Sample s = SampleOf(a, b, false);
  EXPECT_LT(s.tiles.size(), size_t{8 * 6});
  double covered = 0;
  for (size_t i = 0; i < s.tiles.size(); ++i) covered += s.weights[i] * s.tiles[i].w * s.tiles[i].h;
  EXPECT_NEAR(covered, double(a.width) * a.height, 1.0) << "the weights stand for the whole picture";
  size_t left = 0;
  for (size_t i = 0; i < s.tiles.size(); ++i) left += s.weights[i] == 1.0 && s.tiles[i].x < a.width / 4;
  EXPECT_EQ(left, kWorstTiles) << "the worst tiles are where the damage is";
  auto sampled = Distance(a, b, {.threads = 4});
  auto whole = Distance(a, b, {.threads = 4, .whole = true});
  ASSERT_TRUE(sampled.ok() && whole.ok());
  EXPECT_NEAR(sampled.value, whole.value, 0.05 * whole.value);
  EXPECT_EQ(SampleOf(a, b, true).tiles.size(), size_t{8 * 6});
}

TEST(LookDistance, SmallAndMismatchedPictures) {
  const View tiny = Scene(3, 2);
  auto d = Distance(tiny, Damaged(tiny, 6.0));
  ASSERT_TRUE(d.ok()) << "a picture under butteraugli's smallest side is measured, edges repeated";
  EXPECT_GE(d.value, 0);
  EXPECT_EQ(Distance(Scene(10, 10), Scene(10, 11)).err, ErrDifferentSizes);
  EXPECT_EQ(Distance(View{}, View{}).err, ErrEmpty);
}

TEST(LookView, PicturesAsAViewerShowsThem) {
  struct Case {
    img::ColorModel model;
    std::vector<uint8_t> pixel;
    std::vector<uint8_t> seen;
  };
  const Case cases[] = {
      {img::ColorModel::Gray, {77}, {77, 77, 77}},
      {img::ColorModel::GrayAlpha, {255, 0}, {128, 128, 128}},  // transparent: the grey behind
      {img::ColorModel::GrayAlpha, {255, 255}, {255, 255, 255}},
      {img::ColorModel::RGB, {1, 2, 3}, {1, 2, 3}},
      {img::ColorModel::RGBA, {255, 0, 0, 128}, {192, 64, 64}},
      {img::ColorModel::CMYK, {0, 0, 0, 0}, {255, 255, 255}},  // no ink: white paper
      {img::ColorModel::CMYK, {255, 0, 0, 0}, {0, 255, 255}},
      {img::ColorModel::CMYK, {0, 0, 0, 255}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    img::Picture p{1, 1, c.model, c.pixel};
    EXPECT_EQ(ViewOf(p).rgb, c.seen) << int(c.model);
  }
}

}  // namespace
}  // namespace zem::look
