// The PNG stream model of the optimisers: chunk list, CRC check, header rules,
// the decode limit and the layout of interlaced image data.

#include "pngdeflate/png_stream.h"

#include <gtest/gtest.h>

#include "img/decode.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

using zem::testing::ChunkSpec;
using zem::testing::Ihdr;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::Zlib;

PngBytes SmallPng() {
  return PngStream(
      {{"IHDR", Ihdr(2, 2, 8, 0)}, {"tEXt", {'a', 0, 'b'}}, {"IDAT", Zlib({0, 1, 2, 0, 3, 4})}, {"IEND", {}}});
}

TEST(PngStreamTest, ChunksUpToIend) {
  PngBytes png = SmallPng();
  png.insert(png.end(), {'j', 'u', 'n', 'k'});  // after IEND: not part of the image
  Result<std::vector<Chunk>> chunks = ParseChunks(png);
  ASSERT_FALSE(chunks.err) << chunks.err.text();
  ASSERT_EQ(chunks.value.size(), 4u);
  EXPECT_EQ(chunks.value[0].type, "IHDR");
  EXPECT_EQ(chunks.value[1].type, "tEXt");
  EXPECT_EQ(chunks.value[1].data.size(), 3u);
  EXPECT_EQ(chunks.value[1].whole.size(), 15u);
  EXPECT_EQ(chunks.value[3].type, "IEND");
  EXPECT_TRUE(chunks.value[0].Critical());
  EXPECT_FALSE(chunks.value[1].Critical());
}

TEST(PngStreamTest, EveryCutIsTruncated) {
  const PngBytes png = SmallPng();
  for (size_t n = 8; n < png.size(); ++n) {
    SCOPED_TRACE(n);
    Result<std::vector<Chunk>> chunks = ParseChunks(std::span(png).first(n));
    EXPECT_TRUE(chunks.err == ErrTruncated) << chunks.err.text();
  }
  for (size_t n = 0; n < 8; ++n) EXPECT_TRUE(ParseChunks(std::span(png).first(n)).err == ErrNotPng);
}

TEST(PngStreamTest, DamageIsRefused) {
  const PngBytes good = SmallPng();
  struct Case {
    const char* name;
    size_t at;  // byte to flip
    Error want;
  } cases[] = {
      {"signature", 1, ErrNotPng},
      {"IHDR data", 8 + 8 + 2, ErrBadCrc},
      {"IHDR CRC", 8 + 8 + 13, ErrBadCrc},
      {"tEXt type letter becomes a digit", 8 + 25 + 4, ErrBadLayout},
      {"IDAT data", 8 + 25 + 15 + 9, ErrBadCrc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngBytes png = good;
    png[c.at] = c.want == ErrBadLayout ? uint8_t('1') : uint8_t(png[c.at] ^ 0x55);
    EXPECT_TRUE(ParseChunks(png).err == c.want) << ParseChunks(png).err.text();
  }
}

TEST(PngStreamTest, HeaderRules) {
  struct Case {
    PngBytes ihdr;
    bool ok;
  } cases[] = {
      {Ihdr(1, 1, 1, 0), true},
      {Ihdr(1, 1, 16, 0), true},
      {Ihdr(1, 1, 3, 0), false},
      {Ihdr(1, 1, 8, 2), true},
      {Ihdr(1, 1, 4, 2), false},
      {Ihdr(1, 1, 8, 3), true},
      {Ihdr(1, 1, 16, 3), false},
      {Ihdr(1, 1, 16, 4), true},
      {Ihdr(1, 1, 16, 6), true},
      {Ihdr(1, 1, 8, 5), false},
      {Ihdr(0, 1, 8, 0), false},
      {Ihdr(1, 0, 8, 0), false},
      {Ihdr(0x80000000u, 1, 8, 0), false},
      {Ihdr(1, 1, 8, 0, 1), true},
      {Ihdr(1, 1, 8, 0, 2), false},
      {PngBytes(12, 0), false},
  };
  for (const Case& c : cases) {
    Result<Header> h = ParseHeader(c.ihdr);
    EXPECT_EQ(h.ok(), c.ok) << ::testing::PrintToString(c.ihdr);
  }
  PngBytes badMethod = Ihdr(1, 1, 8, 0);
  badMethod[10] = 1;
  EXPECT_TRUE(ParseHeader(badMethod).err == ErrBadHeader);
}

TEST(PngStreamTest, DecodeLimitBeforeAnyAllocation) {
  // 2^27 pixels pass, one row more does not: the header alone decides.
  const uint32_t w = 1u << 14, h = uint32_t(img::kMaxDecodePixels >> 14);
  EXPECT_TRUE(ParseHeader(Ihdr(w, h, 8, 6)).ok());
  EXPECT_TRUE(ParseHeader(Ihdr(w, h + 1, 8, 6)).err == ErrTooManyPixels);
  EXPECT_TRUE(ParseHeader(Ihdr(100000, 100000, 1, 0)).err == ErrTooManyPixels);
}

TEST(PngStreamTest, InterlacedPasses) {
  struct Case {
    uint32_t w, h;
    int depth, color;
    std::vector<std::pair<uint32_t, size_t>> passes;  // rows, row bytes
  } cases[] = {
      {1, 1, 8, 0, {{1, 1}}},
      {8, 8, 8, 2, {{1, 3}, {1, 3}, {1, 6}, {2, 6}, {2, 12}, {4, 12}, {4, 24}}},
      {3, 2, 16, 6, {{1, 8}, {1, 8}, {1, 8}, {1, 24}}},
      {5, 3, 1, 0, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Result<Header> h = ParseHeader(Ihdr(c.w, c.h, c.depth, c.color, 1));
    ASSERT_TRUE(h.ok());
    std::vector<Pass> passes = Passes(h.value);
    ASSERT_EQ(passes.size(), c.passes.size());
    size_t total = 0;
    for (size_t i = 0; i < passes.size(); ++i) {
      EXPECT_EQ(passes[i].rows, c.passes[i].first) << "pass " << i;
      EXPECT_EQ(passes[i].rowBytes, c.passes[i].second) << "pass " << i;
      total += c.passes[i].first * (c.passes[i].second + 1);
    }
    EXPECT_EQ(FilteredSize(passes), total);
  }
}

TEST(PngStreamTest, AppendChunkWritesTheCrc) {
  PngBytes out;
  AppendChunk(out, "IEND", {});
  EXPECT_EQ(out, (PngBytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82}));
}

}  // namespace
}  // namespace zem::pngdeflate
