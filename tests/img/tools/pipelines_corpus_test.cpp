// Every pipeline on real images of the corpus with the real tools of the tool
// folder: the result decodes, keeps the picture's size, is smaller where the
// tool can make it so, and a camera JPEG keeps its EXIF tags but loses its
// XMP and its EXIF thumbnail.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "img/tools/tool_test_util.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;
using zem::testing::Bytes;
using zem::testing::CorpusDir;
using zem::testing::LogCapture;
using zem::testing::Quote;
using zem::testing::ReadBytes;
using zem::testing::ScopedBinDir;
using zem::testing::Shell;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;

class CorpusPipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveToolDir()) GTEST_SKIP() << "no tool folder at " << ToolDir();
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  }
  static std::string Corpus(const std::string& rel) { return CorpusDir() + "/" + rel; }
  static Picture Decode(const std::string& path) {
    Result<Picture> p = openImage(path);
    EXPECT_FALSE(p.err) << path << ": " << p.err.text();
    return p.value;
  }

  TempDir out_;
  ScopedBinDir bin_{ToolDir()};
  LogCapture log_;
};

struct Sample {
  std::string rel;
  bool must_shrink;
};

TEST_F(CorpusPipelinesTest, CompressPng) {
  const Sample samples[] = {
      {"png/sk-coins.png", true},           // greyscale photo
      {"png/sk-color.png", true},           // colour profile: advdef
      {"png/sk-chelsea.png", true},         // colour photo with a profile
      {"png/sk-palette_color.png", false},  // tiny palette picture
      {"png/sk-chessboard_GRAY.png", false},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.rel);
    std::string out = out_ / fs::path(s.rel).filename().string();
    Result<ToolBytes> r = CompressPng(Corpus(s.rel), out);
    ASSERT_FALSE(r.err) << r.err.text();
    Picture before = Decode(Corpus(s.rel)), after = Decode(out);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    if (s.must_shrink) {
      EXPECT_LT(fs::file_size(out), fs::file_size(Corpus(s.rel)));
    }
  }
}

TEST_F(CorpusPipelinesTest, Cjpeg) {
  const Sample samples[] = {
      {"jpeg/sk-rocket.jpg", true},
      {"jpeg/sk-hubble_deep_field.jpg", true},
      {"jpeg/imaging-orientation_6.jpg", false},
      {"jpeg/goexif-sample1.jpg", true},
      {"large/camera-4000x3000-rot6.jpg", true},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.rel);
    std::string out = out_ / fs::path(s.rel).filename().string();
    Result<ToolBytes> r = Cjpeg(Corpus(s.rel), out);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(ReadBytes(out), r.value);
    Picture before = Decode(Corpus(s.rel)), after = Decode(out);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    if (s.must_shrink) {
      EXPECT_LT(r.value.size(), fs::file_size(Corpus(s.rel)));
    }
  }
}

// The named tags as exiftool prints them: one "Name : value" line each.
std::string Tags(const std::string& path, const std::string& which) {
  return Shell("exiftool -s -a " + which + " " + Quote(path) + " 2>/dev/null");
}

TEST_F(CorpusPipelinesTest, CameraJpegKeepsExifButNoXmpNorThumbnail) {
  if (!zem::testing::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool is not available";
  const std::string cameras[] = {Corpus("jpeg/goexif-sample1.jpg"), Corpus("large/camera-4000x3000-rot6.jpg")};
  for (const std::string& in : cameras) {
    SCOPED_TRACE(in);
    std::string out = out_ / "camera.jpg";
    Result<ToolBytes> r = Cjpeg(in, out);
    ASSERT_FALSE(r.err) << r.err.text();
    const std::string kept = "-EXIF:Make -EXIF:Model -EXIF:Orientation -EXIF:DateTimeOriginal -EXIF:ExposureTime";
    std::string want = Tags(in, kept);
    ASSERT_NE(want.find("Make"), std::string::npos) << "the sample has EXIF";
    EXPECT_EQ(Tags(out, kept), want);
    EXPECT_NE(Tags(in, "-ThumbnailImage"), "");
    EXPECT_EQ(Tags(out, "-ThumbnailImage"), "");
    EXPECT_EQ(Tags(out, "-XMP:all"), "");
  }
}

TEST_F(CorpusPipelinesTest, Gifsicle) {
  const Sample samples[] = {
      {"gif/tk-earth.gif", true},
      {"gif/derived-photo-1280x800.gif", true},
      {"gif/sk-no_time_for_that_tiny.gif", false},  // animated
      {"gif/go-video-001.interlaced.gif", true},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.rel);
    std::string out = out_ / fs::path(s.rel).filename().string();
    Result<ToolBytes> r = Gifsicle(Corpus(s.rel), out);
    ASSERT_FALSE(r.err) << r.err.text();
    Picture before = Decode(Corpus(s.rel)), after = Decode(out);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    if (s.must_shrink) {
      EXPECT_LT(fs::file_size(out), fs::file_size(Corpus(s.rel)));
    }
  }
  // Resized, answered on standard output.
  GifOption resize;
  resize.Width = 160;
  resize.Height = 100;
  Result<ToolBytes> r = DoGifsicle(Corpus("gif/tk-earth.gif"), resize);
  ASSERT_FALSE(r.err) << r.err.text();
  Result<DecodeConfig> c = readDecodeConfigBytes(r.value);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.value.width, 160);
  EXPECT_EQ(c.value.height, 100);
}

TEST_F(CorpusPipelinesTest, CompressWebp) {
  if (!zem::testing::HaveProgram("webpinfo")) GTEST_SKIP() << "webpinfo is not available";
  struct Case {
    std::string rel;
    bool lossless;
    int width, height;
    bool must_shrink;
  } cases[] = {
      {"png/sk-coins.png", false, 384, 303, true},
      {"png/sk-coins.png", true, 384, 303, true},
      {"jpeg/sk-rocket.jpg", false, 640, 427, true},
      {"gif/tk-earth.gif", false, 320, 200, true},
      // 24 tiny frames: lossless WebP needs more than the GIF did.
      {"gif/sk-no_time_for_that_tiny.gif", true, 14, 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + (c.lossless ? " lossless" : " lossy"));
    std::string out = out_ / "out.webp";
    Result<ToolBytes> r = CompressWebp(Corpus(c.rel), out, c.lossless);
    ASSERT_FALSE(r.err) << r.err.text();
    std::string info = Shell("webpinfo " + Quote(out));
    EXPECT_NE(info.find("No error detected."), std::string::npos) << info;
    EXPECT_NE(info.find("Width: " + std::to_string(c.width)), std::string::npos) << info;
    EXPECT_NE(info.find("Height: " + std::to_string(c.height)), std::string::npos) << info;
    EXPECT_NE(info.find(c.lossless ? "Lossless" : "Lossy"), std::string::npos) << info;
    if (c.must_shrink) {
      EXPECT_LT(fs::file_size(out), fs::file_size(Corpus(c.rel)));
    }
  }
}

}  // namespace
}  // namespace zem::img
