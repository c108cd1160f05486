// pngquant-mod of the tool folder, run as a process the way the PNG pipeline
// runs it: the exit statuses the pipeline acts on (0 silent, 99 only for the
// quality floor), bad input, the candidates and the pinned reference, and a
// result that does not depend on the number of threads. The whole corpus
// through the chain is pngquant_corpus_test.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "img/tools/tool_test_util.h"
#include "tools/pngdeflate/png_fixture.h"
#include "tools/pngquant-mod/pngquant_fixture.h"

namespace zem::pngquant {
namespace {

// RGB noise of amplitude `noise` over a gradient: at 255, every pixel a
// colour of its own that no palette comes near.
PngBytes NoisyRgb(uint32_t w, uint32_t h, int noise = 255) {
  PngBytes rows;
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < w * 3; ++x) {
      seed = seed * 1103515245 + 12345;
      const int ramp = int((x / 3 + y) * 255 / (w + h));
      rows.push_back(uint8_t((ramp * (255 - noise) / 255 + int((seed >> 16) % (noise + 1))) & 0xff));
    }
  }
  return PngStream({{"IHDR", Ihdr(w, h, 8, 2)}, {"IDAT", Zlib(rows)}, {"IEND", {}}});
}

TEST_F(PngquantTest, SuccessIsSilentAndInPlaceWorks) {
  const std::string p = dir_ / "a.png";
  WriteBytes(p, NoisyRgb(64, 48, 8));
  Ran r = Run(p, p);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const auto raw = ReadRaw(ReadBytes(p));
  EXPECT_EQ(raw.error, "");
  EXPECT_EQ(raw.color, 3);
  EXPECT_EQ(raw.width, 64u);
}

TEST_F(PngquantTest, QualityFloorExits99AndWritesNothing) {
  const std::string in = dir_ / "noise.png", out = dir_ / "out.png";
  WriteBytes(in, NoisyRgb(128, 128));
  Ran r = Run(in, out, "--quality=99-100");
  EXPECT_EQ(r.status, 99) << r.err;
  EXPECT_NE(r.err.find("quality floor"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

// The floor through the service: our program's 99 makes CompressPng keep a
// copy of the source (optimised losslessly), as it did with Debian's.
TEST_F(PngquantTest, QualityFloorThroughTheServiceKeepsTheSourcesPixels) {
  const std::string bin = dir_ / "bin";
  fs::create_directory(bin);
  // The pipeline's arguments, then a floor no palette reaches (the last
  // --quality counts).
  zem::testing::WriteScript(bin + "/pngquant-mod",
                            "exec " + zem::testing::Quote(Program()) + " \"$@\" --quality=99-100");
  for (const char* t : {"advpng", "advdef"}) fs::create_symlink(ToolDir() + "/" + t, bin + "/" + t);
  const std::string in = dir_ / "noise.png", out = dir_ / "out.png";
  WriteBytes(in, NoisyRgb(96, 64));
  zem::testing::ScopedBinDir scoped(bin);
  const Error err = img::CompressPng(in, out).err;
  ASSERT_FALSE(err) << err.text();
  Result<img::Picture> a = img::openImage(in), b = img::openImage(out);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a.value.pixels == b.value.pixels);
}

TEST_F(PngquantTest, BadInputFailsClearlyWithoutOutputAndNever99) {
  const zem::testing::PalettePngs tiny = zem::testing::TinyPalettePngs();
  const PngBytes &plte = tiny.plte, &rows = tiny.rows, &good = tiny.good, &badCrc = tiny.badCrc, &huge = tiny.huge;
  // Image data that inflates to less than the header promises.
  const PngBytes shortData =
      PngStream({{"IHDR", Ihdr(8, 200, 8, 3)}, {"PLTE", plte}, {"IDAT", Zlib(rows, 0)}, {"IEND", {}}});
  struct Case {
    const char* name;
    std::optional<PngBytes> bytes;  // none: no file at all
    std::string reason;
  } cases[] = {
      {"truncated.png", PngBytes(good.begin(), good.end() - 16), "truncated PNG file"},
      {"crc.png", badCrc, "CRC error"},
      {"huge.png", huge, "more pixels than the decode limit"},
      {"text.png", PngBytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G', '\n'}, "not a PNG file"},
      {"short.png", shortData, "cannot decode the PNG image data"},
      {"missing.png", std::nullopt, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_ / c.name, out = dir_ / "out.png";
    if (c.bytes) WriteBytes(in, *c.bytes);
    Ran r = Run(in, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("pngquant-mod: " + in + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    fs::remove(in);
  }
  // A folder where the input should be: unreadable for root as well.
  Ran r = Run(dir_.path(), dir_ / "out.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

// The service's arguments try the candidates; all three switches pin one.
// The smallest that looks no worse is kept, so never a larger file than the
// reference's.
TEST_F(PngquantTest, CandidatesByDefaultAndOneWhenAllThreeArePinned) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  auto candidates = [](const std::string& verbose) {
    int n = 0;
    for (size_t at = verbose.find(" speed="); at != std::string::npos; at = verbose.find(" speed=", at + 1)) ++n;
    return n;
  };
  const std::string in = CorpusDir() + "/png/imaging-flowers_small.png", chosen = dir_ / "chosen.png",
                    reference = dir_ / "reference.png";
  const Ran all = Run(in, chosen, "--verbose");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_GT(candidates(all.out), 4) << all.out;
  const Ran one = Run(in, reference, "--verbose --dither=full --speed=4 --colors=256");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(candidates(one.out), 1) << one.out;
  EXPECT_LE(fs::file_size(chosen), fs::file_size(reference));
}

// The reference is what Debian's pngquant makes at the same arguments, pixel
// for pixel: the look every candidate is held to is that of the chain before
// ours. (A remap that refined the palette looked worse on sk-camera.)
TEST_F(PngquantTest, PinnedReferenceGivesDebiansPixels) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  if (!fs::exists("/usr/bin/pngquant")) GTEST_SKIP() << "no Debian pngquant to compare with";
  for (const char* name : {"png/sk-camera.png", "png/sk-brick.png", "png/imaging-flowers.png"}) {
    SCOPED_TRACE(name);
    const std::string in = CorpusDir() + "/" + name, ours = dir_ / "ours.png", debian = dir_ / "debian.png";
    ASSERT_EQ(Run(in, ours, "--dither=full --speed=4 --colors=256").status, 0);
    const std::string cmd = "/usr/bin/pngquant " + zem::testing::Quote(in) +
                            " --output=" + zem::testing::Quote(debian) + " --quality=10-98 -f";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Result<img::Picture> a = img::openImage(ours), b = img::openImage(debian);
    ASSERT_TRUE(a.ok() && b.ok()) << a.err.text() << b.err.text();
    EXPECT_TRUE(a.value.pixels == b.value.pixels);
  }
}

TEST_F(PngquantTest, SameResultForAnyNumberOfThreads) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  for (const char* name : {"png/imaging-flowers.png", "png/sk-color.png", "png/sk-logo.png"}) {
    SCOPED_TRACE(name);
    const std::string in = CorpusDir() + "/" + name, one = dir_ / "one.png", many = dir_ / "many.png";
    ASSERT_EQ(Run(in, one, "", "OMP_NUM_THREADS=1").status, 0);
    ASSERT_EQ(Run(in, many, "", "OMP_NUM_THREADS=8").status, 0);
    EXPECT_TRUE(ReadBytes(one) == ReadBytes(many));
  }
}

}  // namespace
}  // namespace zem::pngquant
