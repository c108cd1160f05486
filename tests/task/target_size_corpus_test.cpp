// The target-size search with the real tools on photos of the corpus: every
// run either lands under the requested size (in the 90-100 % band after a
// search, or as an accepted first try) or ends with a search error and no
// output; nothing is left beside the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/tools/pipelines.h"
#include "support/env.h"
#include "task/target_size.h"
#include "task/target_test_util.h"

namespace zem::task {
namespace {

using testing::Listing;
using testing::ReadBytes;
using testing::SizeOf;
using testing::TempDir;

class CorpusTargetSize : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    if (!std::filesystem::exists(zem::testing::ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "no tool folder";
    saved_ = app::GetSettings().BinDir;
    app::MutableSettings().BinDir = zem::testing::ToolDir();
  }
  void TearDown() override { app::MutableSettings().BinDir = saved_; }

 private:
  std::string saved_;
};

bool hasExif(const std::vector<uint8_t>& jpeg) {
  Result<img::JPGChunks> c = img::ParseJPGChunks(jpeg);
  return c.ok() && c.value.GetExif() != nullptr;
}

// The size the ordinary compression gives, the first try of the search.
int64_t plainSize(const std::string& format, const std::string& in, const std::string& scratch) {
  if (format == "jpg") return static_cast<int64_t>(img::DoCjpeg(in, 67).value.size());
  if (format == "gif") return static_cast<int64_t>(img::DoGifsicle(in).value.size());
  if (!img::CompressPng(in, scratch).ok()) return -1;
  return SizeOf(scratch);
}

TEST_F(CorpusTargetSize, HalfTheSizeLandsInTheBandOrFails) {
  struct Case {
    const char* file;
    int percent;  // of the original's size
  };
  const Case cases[] = {
      {"jpeg/goexif-sample1.jpg", 50},   {"jpeg/sk-rocket.jpg", 50},
      {"jpeg/imaging-branches.jpg", 25}, {"jpeg/sk-hubble_deep_field.jpg", 50},
      {"png/sk-coffee.png", 50},         {"png/sk-chelsea.png", 25},
      {"png/sk-camera.png", 50},         {"gif/tk-earth.gif", 50},
      {"gif/go-video-001.gif", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string src = zem::testing::CorpusDir() + "/" + c.file;
    if (!std::filesystem::exists(src)) continue;
    TempDir dir;
    const std::string name = std::filesystem::path(c.file).filename().string();
    const std::string in = dir.File(name), out = dir.File(name + ".out");
    std::filesystem::copy_file(src, in);
    const std::string format = img::DetectFileFormat(in).value;

    const auto requested = static_cast<uint64_t>(SizeOf(in) * c.percent / 100);
    const int64_t budget = targetFileSizeOf(requested);
    const int64_t tolerant = tolerantSizeOf(budget, kTargetSizeTolerance);
    const CompressOption jpegOpt{0, 0, 67, 20, 100}, otherOpt{};
    const CompressOption* opt = format == "jpg" ? &jpegOpt : &otherOpt;
    Result<std::string> r = format == "jpg"   ? CompressJPEG(in, out, budget, kTargetSizeTolerance, opt)
                            : format == "png" ? CompressPNG(in, out, budget, kTargetSizeTolerance, opt)
                                              : CompressGif(in, out, budget, kTargetSizeTolerance, opt);
    const std::vector<std::string> left = Listing(dir.path());

    if (!r.ok()) {
      EXPECT_TRUE(r.err.Is(errorPredictSearchNotFound)) << r.err.text();
      EXPECT_EQ(left, std::vector<std::string>{name});
      continue;
    }
    EXPECT_EQ(left, (std::vector<std::string>{name, name + ".out"}));
    const int64_t size = SizeOf(out);
    EXPECT_LE(size, budget + tolerant);
    EXPECT_LE(size, static_cast<int64_t>(requested));
    if (size < budget - tolerant) {
      // Below the band only as an accepted first try.
      EXPECT_EQ(size, plainSize(format, in, dir.File("plain")));
    }
    EXPECT_EQ(img::DetectFileFormat(out).value, format);
    EXPECT_TRUE(img::openImage(out).ok());
    if (format == "jpg" && hasExif(ReadBytes(in))) {
      EXPECT_TRUE(hasExif(ReadBytes(out)));
    }
  }
}

TEST_F(CorpusTargetSize, TargetDimensionsSearchTheQuality) {
  const std::string src = zem::testing::CorpusDir() + "/jpeg/sk-hubble_deep_field.jpg";
  if (!std::filesystem::exists(src)) GTEST_SKIP() << "photo missing";
  struct Case {
    uint64_t requested;
  };
  // Far below what the picture can reach, a little below its first try, far above it.
  const Case cases[] = {{2000}, {40000}, {1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    TempDir dir;
    const std::string in = dir.File("hubble.jpg"), out = dir.File("hubble.jpg.out");
    std::filesystem::copy_file(src, in);
    const CompressOption opt{500, 436, 67, 20, 100};
    const int64_t budget = targetFileSizeOf(c.requested);
    Result<std::string> r = CompressJPEG(in, out, budget, kTargetSizeTolerance, &opt);
    if (!r.ok()) {
      EXPECT_TRUE(r.err.Is(errorBinarySearchNotFound)) << r.err.text();
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    EXPECT_LE(SizeOf(out), static_cast<int64_t>(c.requested));
    Result<img::DecodeConfig> cfg = img::readDecodeConfig(out);
    ASSERT_TRUE(cfg.ok()) << cfg.err.text();
    EXPECT_EQ(cfg.value.width, 500);
    EXPECT_EQ(cfg.value.height, 436);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"hubble.jpg", "hubble.jpg.out"}));
  }
}

// The budget search on the large photos with the dense encoder against the
// classic one (the encoder before it, through -classic): it lands in the band
// as before, with no more encodes. Each encoder runs from a tool folder whose
// cjpeg-mod counts its runs before handing over to the real one.
TEST_F(CorpusTargetSize, BudgetSearchOnLargePhotosLandsWithNoMoreEncodesThanClassic) {
  const std::string real = zem::testing::ToolDir() + "/cjpeg-mod";
  auto folder = [&](const std::string& dir, const std::string& extra) {
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(zem::testing::ToolDir())) {
      if (e.path().filename() != "cjpeg-mod")
        std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string());
    }
    std::ofstream(dir + "/cjpeg-mod") << "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nexec " << real << " "
                                      << extra << " \"$@\"\n";
    std::filesystem::permissions(dir + "/cjpeg-mod", std::filesystem::perms::owner_all);
  };
  TempDir tools;
  const std::string dense = tools.File("dense"), classic = tools.File("classic");
  folder(dense, "-dense");
  folder(classic, "-classic");
  auto runs = [](const std::string& dir) {
    std::ifstream in(dir + "/runs");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    std::filesystem::remove(dir + "/runs");
    return n;
  };
  struct Case {
    const char* file;
    int percent;  // of the original's size, under what the first try gives
  };
  const Case cases[] = {{"large/wp-Path-2560x1600.jpg", 40},
                        {"large/wp-OneStandsOut-2560x1600.jpg", 40},
                        {"large/camera-4000x3000-a.jpg", 15}};
  for (const Case& c : cases) {
    const char* file = c.file;
    SCOPED_TRACE(file);
    const std::string src = zem::testing::CorpusDir() + "/" + file;
    if (!std::filesystem::exists(src)) continue;
    int encodes[2] = {};
    for (int k = 0; k < 2; ++k) {
      const std::string& bin = k == 0 ? dense : classic;
      app::MutableSettings().BinDir = bin;
      TempDir dir;
      const std::string in = dir.File("photo.jpg"), out = dir.File("photo.jpg.out");
      std::filesystem::copy_file(src, in);
      const auto requested = static_cast<uint64_t>(SizeOf(in) * c.percent / 100);
      const int64_t budget = targetFileSizeOf(requested);
      const int64_t tolerant = tolerantSizeOf(budget, kTargetSizeTolerance);
      const CompressOption opt{0, 0, 67, 20, 100};
      Result<std::string> r = CompressJPEG(in, out, budget, kTargetSizeTolerance, &opt);
      encodes[k] = runs(bin);
      ASSERT_TRUE(r.ok()) << (k == 0 ? "dense: " : "classic: ") << r.err.text();
      EXPECT_LE(SizeOf(out), budget + tolerant);
      EXPECT_GE(SizeOf(out), budget - tolerant);
      EXPECT_TRUE(img::openImage(out).ok());
    }
    EXPECT_GT(encodes[1], 1) << "the search ran";
    EXPECT_LE(encodes[0], encodes[1]);
    std::printf("%s: %d encodes, %d with the classic encoder\n", file, encodes[0], encodes[1]);
  }
}

}  // namespace
}  // namespace zem::task
