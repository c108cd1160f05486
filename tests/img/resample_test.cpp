#include "img/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "img/decode.h"
#include "jpegscale/jpeg_fixtures.h"
#include "support/env.h"

namespace zem::img {
namespace {

using testing::CorpusDir;
using testing::TempDir;

TEST(MitchellNetravaliTest, KnownValues) {
  struct Case {
    double x, want;
  };
  const Case cases[] = {{0.0, 8.0 / 9.0},  {0.5, 77.0 / 144.0}, {-0.5, 77.0 / 144.0},
                        {1.0, 1.0 / 18.0}, {1.5, -5.0 / 144.0}, {-1.5, -5.0 / 144.0},
                        {2.0, 0.0},        {2.5, 0.0},          {0.25, 901.0 / 1152.0}};
  for (const auto& c : cases) EXPECT_NEAR(MitchellNetravali(c.x), c.want, 1e-12) << c.x;
}

// With B + 2C = 1 the integer translates of the kernel sum to one, so a flat
// area stays flat whatever the phase.
TEST(MitchellNetravaliTest, PartitionOfUnity) {
  for (double x = 0; x < 1.0; x += 0.0625) {
    double sum = 0;
    for (int k = -3; k <= 3; k++) sum += MitchellNetravali(x + k);
    EXPECT_NEAR(sum, 1.0, 1e-12) << x;
  }
}

Picture Filled(int w, int h, ColorModel m, std::vector<uint8_t> value) {
  Picture p;
  p.width = w;
  p.height = h;
  p.model = m;
  for (int i = 0; i < w * h; i++) p.pixels.insert(p.pixels.end(), value.begin(), value.end());
  return p;
}

TEST(ResampleTest, ConstantPictureStaysConstant) {
  struct Case {
    ColorModel model;
    std::vector<uint8_t> value;
    int sw, sh, w, h;
  };
  const Case cases[] = {
      {ColorModel::Gray, {0}, 97, 61, 13, 7},
      {ColorModel::Gray, {255}, 50, 50, 120, 120},  // enlarging
      {ColorModel::GrayAlpha, {77, 200}, 40, 30, 9, 31},
      {ColorModel::RGB, {12, 200, 255}, 4000, 3, 120, 1},
      {ColorModel::RGB, {12, 200, 255}, 3, 5, 3, 5},  // same size
      {ColorModel::RGBA, {1, 2, 3, 4}, 33, 44, 55, 11},
      {ColorModel::RGBA, {250, 128, 0, 255}, 1, 1, 7, 9},
      {ColorModel::CMYK, {10, 20, 30, 40}, 100, 80, 37, 29},
  };
  for (const auto& c : cases) {
    const Picture src = Filled(c.sw, c.sh, c.model, c.value);
    auto r = Resample(src, c.w, c.h);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.width, c.w);
    EXPECT_EQ(r.value.height, c.h);
    EXPECT_EQ(r.value.model, c.model);
    EXPECT_EQ(r.value.pixels, Filled(c.w, c.h, c.model, c.value).pixels)
        << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

TEST(ResampleTest, ZeroSideFollowsTheAspectRatio) {
  struct Case {
    int sw, sh, w, h, want_w, want_h;
  };
  const Case cases[] = {
      {1000, 800, 500, 0, 500, 400}, {1000, 800, 0, 400, 500, 400},
      {1000, 800, 0, 0, 1000, 800},  {1000, 800, 3, 0, 3, 2},
      {1000, 800, 0, 3, 4, 3},       {1000, 1, 10, 0, 10, 1},  // 0.01 rounds to at least 1
      {4000, 3000, 0, 90, 120, 90},
  };
  for (const auto& c : cases) {
    auto r = Resample(Filled(c.sw, c.sh, ColorModel::Gray, {9}), c.w, c.h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.width, c.want_w) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
    EXPECT_EQ(r.value.height, c.want_h) << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h;
  }
}

TEST(ResampleTest, RefusesEmptyPicturesAndNegativeSizes) {
  EXPECT_FALSE(Resample(Picture{}, 10, 10).ok());
  Picture short_pixels = Filled(10, 10, ColorModel::RGB, {1, 2, 3});
  short_pixels.pixels.resize(50);
  EXPECT_FALSE(Resample(short_pixels, 5, 5).ok());
  EXPECT_FALSE(Resample(Filled(10, 10, ColorModel::RGB, {1, 2, 3}), -1, 5).ok());
}

// Transparent pixels lend no colour: red next to fully transparent black
// stays red wherever anything is visible, only its coverage fades.
TEST(ResampleTest, TransparentPixelsLendNoColour) {
  Picture p = Filled(40, 40, ColorModel::RGBA, {0, 0, 0, 0});
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 20; x++) {
      uint8_t* px = p.row(y) + x * 4;
      px[0] = 255;
      px[3] = 255;
    }
  }
  auto r = Resample(p, 15, 15);
  ASSERT_TRUE(r.ok());
  bool partial = false;
  for (int y = 0; y < 15; y++) {
    for (int x = 0; x < 15; x++) {
      const uint8_t* px = r.value.row(y) + x * 4;
      if (px[3] == 0) continue;
      if (px[3] < 250) partial = true;
      EXPECT_GE(px[0], 254) << x << "," << y;
      EXPECT_LE(px[1], 1);
      EXPECT_LE(px[2], 1);
    }
  }
  EXPECT_TRUE(partial);  // the edge really was blended
}

// A step edge: Mitchell overshoots a little on either side and the result is
// clamped, never wrapped around.
TEST(ResampleTest, OvershootIsClamped) {
  Picture p = Filled(16, 1, ColorModel::Gray, {0});
  for (int x = 8; x < 16; x++) p.pixels[static_cast<size_t>(x)] = 255;
  auto r = Resample(p, 64, 1);
  ASSERT_TRUE(r.ok());
  for (int x = 0; x < 32 - 4; x++) EXPECT_LT(r.value.pixels[static_cast<size_t>(x)], 128) << x;
  for (int x = 32 + 4; x < 64; x++) EXPECT_GT(r.value.pixels[static_cast<size_t>(x)], 128) << x;
}

struct Difference {
  double mean = 1e9;   // mean absolute difference per sample
  double beyond1 = 1;  // share of samples that differ by more than one level
};

Difference Compare(const Picture& a, const Picture& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height || a.model != b.model) return d;
  double sum = 0, far = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    const int e = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    sum += e;
    far += e > 1;
  }
  d.mean = sum / static_cast<double>(a.pixels.size());
  d.beyond1 = far / static_cast<double>(a.pixels.size());
  return d;
}

// ImageMagick's Mitchell filter is an independent implementation of the same
// kernel, stretched the same way when shrinking. Its 8-bit output truncates
// where ours rounds, so about half the samples differ by one level; beyond
// that the two must agree. (Without the stretch the mean error is 1 to 8.)
TEST(ResampleTest, AgreesWithImageMagickOnPhotos) {
  if (!testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
  TempDir dir;
  struct Case {
    const char* file;
    int w, h;
  };
  const Case cases[] = {
      {"png/imaging-flowers.png", 120, 80},   // 5x
      {"png/imaging-flowers.png", 317, 211},  // a fraction
      {"png/sk-astronaut.png", 120, 120},     //
      {"png/sk-astronaut.png", 700, 700},     // enlarging
      {"png/sk-coffee.png", 600, 37},         // one axis only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string in = CorpusDir() + "/" + c.file;
    const std::string ref = dir.File("ref.png");
    const std::string cmd = "convert '" + in + "' -filter Mitchell -resize " + std::to_string(c.w) + "x" +
                            std::to_string(c.h) + "! -depth 8 'PNG24:" + ref + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto want = openImage(ref);
    ASSERT_TRUE(want.ok()) << want.err.text();
    auto src = openImage(in);
    ASSERT_TRUE(src.ok()) << src.err.text();
    ASSERT_EQ(src.value.model, ColorModel::RGB);
    auto got = Resample(src.value, c.w, c.h);
    ASSERT_TRUE(got.ok());
    const Difference d = Compare(got.value, want.value);
    EXPECT_LT(d.mean, 0.6);
    EXPECT_LT(d.beyond1, 0.001);
  }
}

}  // namespace
}  // namespace zem::img
