#include "img/png_encode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "img/decode.h"
#include "jpegscale/jpeg_fixtures.h"
#include "support/env.h"

namespace zem::img {
namespace {

using testing::CorpusDir;
using testing::TempDir;

// A picture whose every sample differs from its neighbours, so a row or
// channel mix-up shows.
Picture Pattern(int w, int h, ColorModel m) {
  Picture p;
  p.width = w;
  p.height = h;
  p.model = m;
  p.pixels.resize(p.stride() * static_cast<size_t>(h));
  for (size_t i = 0; i < p.pixels.size(); i++) p.pixels[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xFF);
  return p;
}

// PNG colour type from the IHDR chunk, which always comes first.
int ColourType(const std::vector<uint8_t>& png) { return png.size() > 25 ? png[25] : -1; }

TEST(PNGImageToBytesTest, RoundTripsEveryModel) {
  Picture opaque = Pattern(17, 9, ColorModel::RGBA);
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  Picture opaque_as_rgb;
  opaque_as_rgb.width = 17;
  opaque_as_rgb.height = 9;
  opaque_as_rgb.model = ColorModel::RGB;
  for (size_t i = 0; i < opaque.pixels.size(); i++) {
    if (i % 4 != 3) opaque_as_rgb.pixels.push_back(opaque.pixels[i]);
  }
  struct Case {
    const char* name;
    Picture in;
    int colour_type;
    Picture want;
  };
  const Case cases[] = {
      {"gray", Pattern(31, 7, ColorModel::Gray), 0, Pattern(31, 7, ColorModel::Gray)},
      {"gray+alpha", Pattern(5, 13, ColorModel::GrayAlpha), 4, Pattern(5, 13, ColorModel::GrayAlpha)},
      {"rgb", Pattern(120, 90, ColorModel::RGB), 2, Pattern(120, 90, ColorModel::RGB)},
      {"rgba", Pattern(1, 1, ColorModel::RGBA), 6, Pattern(1, 1, ColorModel::RGBA)},
      {"rgba", Pattern(33, 21, ColorModel::RGBA), 6, Pattern(33, 21, ColorModel::RGBA)},
      {"opaque rgba", opaque, 2, opaque_as_rgb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = PNGImageToBytes(c.in);
    ASSERT_TRUE(png.ok()) << png.err.text();
    const std::vector<uint8_t> sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_TRUE(std::equal(sig.begin(), sig.end(), png.value.begin()));
    EXPECT_EQ(ColourType(png.value), c.colour_type);
    auto back = decodeImageBytes(png.value);
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(back.value.width, c.want.width);
    EXPECT_EQ(back.value.height, c.want.height);
    EXPECT_EQ(back.value.model, c.want.model);
    EXPECT_EQ(back.value.pixels, c.want.pixels);
  }
}

TEST(PNGImageToBytesTest, CmykBecomesRgb) {
  Picture p;
  p.width = 5;
  p.height = 1;
  p.model = ColorModel::CMYK;
  // No ink, full cyan, full black, half of everything, magenta+yellow.
  p.pixels = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 128, 128, 128, 128, 0, 255, 255, 0};
  auto png = PNGImageToBytes(p);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(ColourType(png.value), 2);
  auto back = decodeImageBytes(png.value);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.value.model, ColorModel::RGB);
  const std::vector<uint8_t> want = {255, 255, 255, 0, 255, 255, 0, 0, 0, 63, 63, 63, 255, 0, 0};
  EXPECT_EQ(back.value.pixels, want);
}

TEST(PNGImageToBytesTest, RefusesPicturesWithoutPixels) {
  Picture empty;
  EXPECT_FALSE(PNGImageToBytes(empty).ok());
  Picture short_pixels = Pattern(10, 10, ColorModel::RGB);
  short_pixels.pixels.resize(299);
  auto r = PNGImageToBytes(short_pixels);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.value.empty());
}

class ResizePNGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    // A 1000x800 JPEG cut from a real photo.
    auto photo = testing::DecodeJpeg(testing::ReadBytes(CorpusDir() + "/jpeg/sk-retina.jpg"), JCS_RGB);
    jpeg_ = dir_.File("photo.jpg");
    testing::WriteBytes(jpeg_, testing::EncodeJpeg(testing::Crop(photo, 200, 300, 1000, 800), {}));
  }
  TempDir dir_;
  std::string jpeg_;
};

TEST_F(ResizePNGTest, WritesThePictureAtTheAskedSize) {
  struct Case {
    std::string in;
    int w, h, want_w, want_h;
    ColorModel model;
  };
  const Case cases[] = {
      {jpeg_, 500, 400, 500, 400, ColorModel::RGB},
      {jpeg_, 500, 0, 500, 400, ColorModel::RGB},
      {jpeg_, 0, 100, 125, 100, ColorModel::RGB},
      {CorpusDir() + "/png/imaging-flowers.png", 150, 100, 150, 100, ColorModel::RGB},
      {CorpusDir() + "/gif/tk-earth.gif", 160, 100, 160, 100, ColorModel::RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = dir_.File("out.png");
    std::filesystem::remove(out);
    auto r = ResizePNG(c.in, out, c.w, c.h);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.width, c.want_w);
    EXPECT_EQ(r.value.height, c.want_h);
    auto cfg = readDecodeConfig(out);
    ASSERT_TRUE(cfg.ok()) << cfg.err.text();
    EXPECT_EQ(cfg.value.format, "png");
    EXPECT_EQ(cfg.value.width, c.want_w);
    EXPECT_EQ(cfg.value.height, c.want_h);
    auto back = openImage(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value.pixels, r.value.pixels);
  }
}

TEST_F(ResizePNGTest, EmptyOutputPathOnlyResamples) {
  auto r = ResizePNG(jpeg_, "", 50, 40);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.width, 50);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);  // only the source
}

TEST_F(ResizePNGTest, FileModeFollowsTheUmaskAndOldContentIsReplaced) {
  const std::string out = dir_.File("old.png");
  testing::WriteBytes(out, std::vector<uint8_t>(100000, 'x'));
  const mode_t old = ::umask(022);
  ::chmod(out.c_str(), 0600);
  auto r = ResizePNG(jpeg_, out, 20, 16);
  const std::string fresh = dir_.File("fresh.png");
  auto r2 = ResizePNG(jpeg_, fresh, 20, 16);
  ::umask(old);
  ASSERT_TRUE(r.ok() && r2.ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::ReadBytes(out), testing::ReadBytes(fresh));  // truncated, not overlaid
}

TEST_F(ResizePNGTest, ErrorsArePassedOn) {
  // Undecodable input: the decoders' error, nothing written.
  const std::string out = dir_.File("never.png");
  auto bmp_like = ResizePNG(CorpusDir() + "/bad/derived-text-named.png", out, 10, 10);
  EXPECT_FALSE(bmp_like.ok());
  EXPECT_FALSE(std::filesystem::exists(out));
  auto missing = ResizePNG(dir_.File("missing.png"), out, 10, 10);
  EXPECT_FALSE(missing.ok());
  // Unwritable destination: the picture comes back with the write error.
  const std::string nowhere = dir_.File("no-such-folder/out.png");
  auto w = ResizePNG(jpeg_, nowhere, 10, 8);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.err.text(), "open " + nowhere + ": no such file or directory");
  EXPECT_EQ(w.value.width, 10);
}

}  // namespace
}  // namespace zem::img
