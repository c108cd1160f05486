// The recompression of a PNG stream in memory: which chunks each program
// keeps, that the pixels libpng reads stay the same, that the result is
// never larger, and which streams are refused.

#include "pngdeflate/optimize.h"

#include <gtest/gtest.h>

#include <random>

#include "pngdeflate/zlib_codec.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

using zem::testing::ChunkData;
using zem::testing::ChunkSpec;
using zem::testing::ChunkTypes;
using zem::testing::Ihdr;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadRaw;
using zem::testing::Zlib;

using Types = std::vector<std::string>;

// A 40x30 palette picture: flat areas and a dithered band, unfiltered rows
// deflated quickly, as many encoders leave them.
PngBytes PaletteRows(uint32_t w = 40, uint32_t h = 30) {
  std::mt19937 rng(5);
  PngBytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) raw.push_back(uint8_t(y < h / 2 ? x / 8 : (x + (rng() & 1)) / 5));
  }
  return raw;
}

PngBytes Palette() {
  PngBytes p;
  for (int i = 0; i < 16; ++i) p.insert(p.end(), {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7)});
  return p;
}

PngBytes Text(const char* keyword, const std::string& text) {
  PngBytes d(keyword, keyword + std::strlen(keyword) + 1);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// zTXt and iCCP: keyword, 0, method 0, zlib stream (stored: level 0).
PngBytes Compressed(const char* keyword, const std::string& text) {
  PngBytes d(keyword, keyword + std::strlen(keyword) + 1);
  d.push_back(0);
  const PngBytes z = Zlib(PngBytes(text.begin(), text.end()), 0);
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

PngBytes InternationalText(const std::string& text) {
  PngBytes d = {'T', 'i', 't', 'l', 'e', 0, 1, 0, 'e', 'n', 0, 'T', 'i', 't', 'e', 'l', 0};
  const PngBytes z = Zlib(PngBytes(text.begin(), text.end()), 0);
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

std::string Repeated(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Every chunk type the optimisers meet, two IDATs and a text after them.
PngBytes ManyChunks() {
  const PngBytes z = Zlib(PaletteRows(), 1);
  const PngBytes half1(z.begin(), z.begin() + std::ptrdiff_t(z.size() / 2)),
      half2(z.begin() + std::ptrdiff_t(z.size() / 2), z.end());
  return PngStream({
      {"IHDR", Ihdr(40, 30, 8, 3)},
      {"gAMA", {0, 0, 0xb1, 0x8f}},
      {"cHRM", PngBytes(32, 1)},
      {"sBIT", {8, 8, 8}},
      {"iCCP", Compressed("profile", Repeated("icc profile bytes ", 40))},
      {"sRGB", {0}},
      {"tIME", {0x07, 0xe8, 1, 1, 0, 0, 0}},
      {"PLTE", Palette()},
      {"tRNS", {0, 0x80}},
      {"hIST", PngBytes(32, 0)},
      {"bKGD", {1}},
      {"pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1}},
      {"sPLT", {'p', 0, 8, 1, 2, 3, 4, 0, 1}},
      {"prIv", {'x'}},
      {"tEXt", Text("Comment", "hello")},
      {"zTXt", Compressed("Comment", Repeated("zipped words ", 30))},
      {"iTXt", InternationalText(Repeated("international words ", 30))},
      {"eXIf", {'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0}},
      {"IDAT", half1},
      {"IDAT", half2},
      {"tEXt", Text("After", "image")},
      {"IEND", {}},
  });
}

Outcome MustOptimize(const PngBytes& png, ChunkPolicy policy, int effort = 3) {
  Options opt;
  opt.chunks = policy;
  opt.effort = effort;
  Result<Outcome> o = Optimize(png, opt);
  EXPECT_FALSE(o.err) << o.err.text();
  return o.value;
}

TEST(OptimizeTest, AdvpngKeepsTheImageAlone) {
  const PngBytes in = ManyChunks();
  const Outcome o = MustOptimize(in, ChunkPolicy::kImage);
  ASSERT_TRUE(o.changed);
  EXPECT_EQ(ChunkTypes(o.png), (Types{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
  EXPECT_TRUE(ReadRaw(o.png) == ReadRaw(in));
  EXPECT_LT(o.png.size(), in.size());
}

TEST(OptimizeTest, AdvdefKeepsEveryChunkInOrder) {
  const PngBytes in = ManyChunks();
  const Outcome o = MustOptimize(in, ChunkPolicy::kEvery);
  ASSERT_TRUE(o.changed);
  Types want = ChunkTypes(in);
  want.erase(std::find(want.begin(), want.end(), "IDAT"));  // the two IDATs become one
  EXPECT_EQ(ChunkTypes(o.png), want);
  EXPECT_TRUE(ReadRaw(o.png) == ReadRaw(in));
  for (const char* kept :
       {"gAMA", "cHRM", "sBIT", "sRGB", "tIME", "tRNS", "hIST", "bKGD", "pHYs", "sPLT", "prIv", "tEXt", "eXIf"}) {
    EXPECT_EQ(ChunkData(o.png, kept), ChunkData(in, kept)) << kept;
  }
  EXPECT_EQ(ChunkData(o.png, "tEXt", 1), ChunkData(in, "tEXt", 1));
}

// The stored (uncompressed) streams of iCCP, zTXt and iTXt shrink; what they
// hold, and the fields before them, stay.
TEST(OptimizeTest, AdvdefRecompressesTextAndProfile) {
  const PngBytes in = ManyChunks();
  const Outcome o = MustOptimize(in, ChunkPolicy::kEvery);
  struct Case {
    const char* type;
    size_t streamAt;  // offset of the zlib stream in the chunk data
    std::string text;
  } cases[] = {
      {"iCCP", 9, Repeated("icc profile bytes ", 40)},
      {"zTXt", 9, Repeated("zipped words ", 30)},
      {"iTXt", 17, Repeated("international words ", 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const PngBytes before = ChunkData(in, c.type), after = ChunkData(o.png, c.type);
    EXPECT_LT(after.size(), before.size());
    ASSERT_GT(after.size(), c.streamAt);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + std::ptrdiff_t(c.streamAt), after.begin()));
    Result<std::vector<uint8_t>> text = InflateBounded(std::span(after).subspan(c.streamAt), 1 << 20);
    ASSERT_FALSE(text.err);
    EXPECT_EQ(std::string(text.value.begin(), text.value.end()), c.text);
  }
}

TEST(OptimizeTest, AnimationSurvivesAdvpng) {
  const PngBytes frame = Zlib(PaletteRows(), 1);
  PngBytes fctl(26, 0), fdat = {0, 0, 0, 2};
  fdat.insert(fdat.end(), frame.begin(), frame.end());
  const PngBytes in = PngStream({{"IHDR", Ihdr(40, 30, 8, 3)},
                                 {"acTL", {0, 0, 0, 2, 0, 0, 0, 0}},
                                 {"PLTE", Palette()},
                                 {"fcTL", fctl},
                                 {"IDAT", frame},
                                 {"fcTL", fctl},
                                 {"fdAT", fdat},
                                 {"tEXt", Text("Comment", "dropped")},
                                 {"IEND", {}}});
  const Outcome o = MustOptimize(in, ChunkPolicy::kImage);
  ASSERT_TRUE(o.changed);
  EXPECT_EQ(ChunkTypes(o.png), (Types{"IHDR", "acTL", "PLTE", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"}));
  EXPECT_EQ(ChunkData(o.png, "fdAT"), fdat);
  EXPECT_TRUE(ReadRaw(o.png) == ReadRaw(in));
}

// Pixels read back the same for the layouts whose filters differ most.
TEST(OptimizeTest, PixelsStayTheSame) {
  struct Case {
    const char* name;
    uint32_t w, h;
    int depth, color, interlace;
  } cases[] = {
      {"RGBA 16-bit", 31, 17, 16, 6, 0}, {"RGB interlaced", 45, 33, 8, 2, 1}, {"grey 1-bit interlaced", 70, 9, 1, 0, 1},
      {"grey+alpha", 20, 20, 8, 4, 0},   {"grey 16-bit", 12, 40, 16, 0, 1},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    const Header h = ParseHeader(Ihdr(c.w, c.h, c.depth, c.color, c.interlace)).value;
    PngBytes raw;
    for (const Pass& p : Passes(h)) {
      for (uint32_t y = 0; y < p.rows; ++y) {
        raw.push_back(0);
        for (size_t x = 0; x < p.rowBytes; ++x) raw.push_back(uint8_t(x % 11 == 0 ? rng() : x * 2 + y));
      }
    }
    const PngBytes in =
        PngStream({{"IHDR", Ihdr(c.w, c.h, c.depth, c.color, c.interlace)}, {"IDAT", Zlib(raw, 0)}, {"IEND", {}}});
    for (int effort = 1; effort <= 4; ++effort) {
      SCOPED_TRACE(::testing::Message() << c.name << ", effort " << effort);
      const Outcome o = MustOptimize(in, ChunkPolicy::kImage, effort);
      ASSERT_TRUE(o.changed);
      EXPECT_LT(o.png.size(), in.size());
      const auto before = ReadRaw(in), after = ReadRaw(o.png);
      EXPECT_EQ(after.error, "");
      EXPECT_EQ(after.interlace, c.interlace);
      EXPECT_TRUE(after == before);
    }
  }
}

TEST(OptimizeTest, LeftAsItIs) {
  // Our own result cannot be improved by the same search: not smaller.
  const PngBytes once = MustOptimize(ManyChunks(), ChunkPolicy::kEvery).png;
  EXPECT_FALSE(MustOptimize(once, ChunkPolicy::kEvery).changed);
  // A critical chunk we do not know may change what the image data means.
  const PngBytes unknown = PngStream({{"IHDR", Ihdr(40, 30, 8, 3)},
                                      {"PLTE", Palette()},
                                      {"CRIT", {1}},
                                      {"IDAT", Zlib(PaletteRows(), 0)},
                                      {"IEND", {}}});
  EXPECT_FALSE(MustOptimize(unknown, ChunkPolicy::kImage).changed);
  EXPECT_FALSE(MustOptimize(unknown, ChunkPolicy::kEvery).changed);
}

TEST(OptimizeTest, DamagedStreamsAreRefused) {
  const PngBytes ihdr = Ihdr(40, 30, 8, 3), plte = Palette(), rows = PaletteRows();
  PngBytes longer = rows, badFilter = rows;
  longer.insert(longer.end(), 41, 0);
  badFilter[41] = 5;
  const PngBytes good = PngStream({{"IHDR", ihdr}, {"PLTE", plte}, {"IDAT", Zlib(rows)}, {"IEND", {}}});
  PngBytes badCrc = good;
  badCrc[good.size() - 20] ^= 1;
  struct Case {
    const char* name;
    PngBytes png;
    Error want;
  } cases[] = {
      {"not a PNG", PngBytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, ErrNotPng},
      {"cut short", PngBytes(good.begin(), good.end() - 30), ErrTruncated},
      {"no IEND", PngBytes(good.begin(), good.end() - 12), ErrTruncated},
      {"CRC error", badCrc, ErrBadCrc},
      {"huge size",
       PngStream({{"IHDR", Ihdr(100000, 100000, 8, 3)}, {"PLTE", plte}, {"IDAT", Zlib(rows)}, {"IEND", {}}}),
       ErrTooManyPixels},
      {"image data short",
       PngStream(
           {{"IHDR", ihdr}, {"PLTE", plte}, {"IDAT", Zlib(PngBytes(rows.begin(), rows.end() - 1))}, {"IEND", {}}}),
       ErrBadImageData},
      {"image data long", PngStream({{"IHDR", ihdr}, {"PLTE", plte}, {"IDAT", Zlib(longer)}, {"IEND", {}}}),
       ErrBadImageData},
      {"image data not zlib", PngStream({{"IHDR", ihdr}, {"PLTE", plte}, {"IDAT", {1, 2, 3}}, {"IEND", {}}}),
       ErrBadImageData},
      {"unknown filter", PngStream({{"IHDR", ihdr}, {"PLTE", plte}, {"IDAT", Zlib(badFilter)}, {"IEND", {}}}),
       ErrBadImageData},
      {"no IDAT", PngStream({{"IHDR", ihdr}, {"PLTE", plte}, {"IEND", {}}}), ErrBadLayout},
      {"IDATs apart",
       PngStream({{"IHDR", ihdr},
                  {"PLTE", plte},
                  {"IDAT", Zlib(rows)},
                  {"tEXt", Text("a", "b")},
                  {"IDAT", {}},
                  {"IEND", {}}}),
       ErrBadLayout},
      {"palette without PLTE", PngStream({{"IHDR", ihdr}, {"IDAT", Zlib(rows)}, {"IEND", {}}}), ErrBadLayout},
      {"IHDR not first", PngStream({{"PLTE", plte}, {"IHDR", ihdr}, {"IDAT", Zlib(rows)}, {"IEND", {}}}), ErrBadHeader},
  };
  for (const Case& c : cases) {
    for (ChunkPolicy policy : {ChunkPolicy::kImage, ChunkPolicy::kEvery}) {
      SCOPED_TRACE(c.name);
      Options opt;
      opt.chunks = policy;
      Result<Outcome> o = Optimize(c.png, opt);
      EXPECT_TRUE(o.err == c.want) << "got: " << o.err.text();
    }
  }
}

}  // namespace
}  // namespace zem::pngdeflate
