// The zlib streams of the optimisers: inflation to an exact size or within a
// bound, the walk to a DEFLATE stream's end, and libdeflate's pieces joined
// into one stream that zlib (what libpng uses) inflates to the input.

#include "pngdeflate/zlib_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "pngdeflate/deflate_bits.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

using zem::testing::PngBytes;
using zem::testing::Zlib;

PngBytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  PngBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (i / 5000) % 3 == 0 ? uint8_t(rng()) : uint8_t(i / 300);
  return b;
}

PngBytes ZlibInflate(const PngBytes& z, size_t size) {
  PngBytes out(size + 1);
  uLongf n = uLongf(out.size());
  if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK) return {0xde, 0xad};
  out.resize(n);
  return out;
}

TEST(ZlibCodecTest, InflateExactWantsTheExactSize) {
  const PngBytes data = Mixed(10000, 1);
  const PngBytes z = Zlib(data);
  EXPECT_EQ(InflateExact(z, data.size()).value, data);
  EXPECT_TRUE(InflateExact(z, data.size() - 1).err == ErrBadZlib);
  EXPECT_TRUE(InflateExact(z, data.size() + 1).err == ErrBadZlib);
  PngBytes damaged = z;
  damaged[z.size() / 2] ^= 0xff;
  EXPECT_TRUE(InflateExact(damaged, data.size()).err);
}

TEST(ZlibCodecTest, InflateBoundedStopsAtTheLimit) {
  const PngBytes data(100000, 'a');  // a few hundred bytes of stream
  const PngBytes z = Zlib(data);
  EXPECT_EQ(InflateBounded(z, 100000).value, data);
  EXPECT_TRUE(InflateBounded(z, 99999).err == ErrInflateLimit);
  EXPECT_TRUE(InflateBounded(PngBytes{1, 2, 3}, 1000).err == ErrBadZlib);
}

// Streams with stored, fixed and dynamic blocks: the walk ends exactly where
// zlib's inflation of the raw stream ends.
TEST(ZlibCodecTest, WalkFindsTheEndOfEveryKindOfBlock) {
  struct Case {
    const char* name;
    PngBytes data;
    int level;
  } cases[] = {{"stored", Mixed(70000, 2), 0}, {"fixed", {1, 2, 3, 1, 2, 3}, 12}, {"dynamic", Mixed(200000, 3), 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<uint8_t>> raw = Deflater(c.level).Raw(c.data);
    ASSERT_FALSE(raw.err);
    Result<StreamEnd> end = FindStreamEnd(raw.value);
    ASSERT_FALSE(end.err);
    EXPECT_LT(end.value.finalBlockBit, end.value.endBit);
    EXPECT_EQ((end.value.endBit + 7) / 8, raw.value.size());
    EXPECT_NE(raw.value[end.value.finalBlockBit / 8] & (1u << (end.value.finalBlockBit % 8)), 0u);
    // Cut anywhere, it never reaches a final block.
    for (size_t cut : {size_t{0}, raw.value.size() / 2, raw.value.size() - 1}) {
      EXPECT_TRUE(FindStreamEnd(std::span(raw.value).first(cut)).err == ErrBadDeflate) << cut;
    }
  }
}

TEST(ZlibCodecTest, PiecesJoinIntoOneStream) {
  const PngBytes data = Mixed(300000, 4);
  const size_t whole = Deflater(12).Zlib(data).value.size();
  for (unsigned parts : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(parts);
    Result<std::vector<uint8_t>> z = SplitZlib(data, 12, parts);
    ASSERT_FALSE(z.err);
    EXPECT_EQ(ZlibInflate(z.value, data.size()), data);
    EXPECT_EQ(InflateExact(z.value, data.size()).value, data);
    EXPECT_LT(double(z.value.size()), double(whole) * 1.01);
  }
  // Fewer bytes than pieces.
  const PngBytes tiny = {7, 7};
  EXPECT_EQ(ZlibInflate(SplitZlib(tiny, 12, 4).value, 2), tiny);
}

}  // namespace
}  // namespace zem::pngdeflate
