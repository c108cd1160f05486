#include "imgcore/png_chunks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/env.h"

namespace zem::img {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Chunk(const std::string& type, size_t n) {
  Bytes c(12 + n, 0x5A);
  for (int i = 0; i < 4; ++i) c[size_t(i)] = uint8_t(n >> (24 - 8 * i));
  std::copy(type.begin(), type.end(), c.begin() + 4);
  const uint8_t crc[] = {0xDE, 0xAD, 0xBE, 0xEF};  // never verified
  std::copy(crc, crc + 4, c.end() - 4);
  return c;
}

Bytes Png(std::initializer_list<Bytes> chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(ParsePNGChunk, Cases) {
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  auto c = ParsePNGChunk(iend);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.TypeName(), "IEND");
  EXPECT_TRUE(c.value.data.empty());
  EXPECT_EQ(c.value.Length(), 12u);
  EXPECT_EQ(Bytes(c.value.crc.begin(), c.value.crc.end()), (Bytes{0xAE, 0x42, 0x60, 0x82}));
  EXPECT_FALSE(c.value.dirty);

  auto ihdr = ParsePNGChunk(Chunk("IHDR", 13));
  ASSERT_TRUE(ihdr.ok());
  EXPECT_EQ(ihdr.value.Length(), 25u);
  EXPECT_EQ(ihdr.value.data.size(), 13u);

  struct Bad {
    std::string name;
    Bytes b;
  } bad[] = {
      {"length 1 without the byte", {0, 0, 0, 1, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}},
      {"fewer than 12 bytes", {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60}},
      {"empty", {}},
      // n + 12 wraps to 0 in 32 bits; it must not pass as a tiny chunk.
      {"length near 2^32", {0xFF, 0xFF, 0xFF, 0xF4, 'I', 'D', 'A', 'T', 0, 0, 0, 0}},
      {"length 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& b : bad) {
    auto r = ParsePNGChunk(b.b);
    EXPECT_TRUE(r.err.Is(ErrPNGChunkLen)) << b.name;
    EXPECT_EQ(r.err.text(), "LEN ERROR");
  }
}

TEST(PNGExistColorProfile, Cases) {
  const Bytes ihdr = Chunk("IHDR", 13), idat = Chunk("IDAT", 100), iend = Chunk("IEND", 0);
  Bytes cutInIdat = Png({ihdr, Chunk("pHYs", 9), idat});
  cutInIdat.resize(cutInIdat.size() - 50);
  Bytes gamaThenCut = Png({ihdr, Chunk("gAMA", 4), idat});
  gamaThenCut.resize(gamaThenCut.size() - 50);
  struct Case {
    std::string name;
    Bytes png;
    bool want;
  } cases[] = {
      {"sRGB and gAMA", Png({ihdr, Chunk("sRGB", 1), Chunk("gAMA", 4), Chunk("pHYs", 9), idat, iend}), true},
      {"no colour chunk", Png({ihdr, Chunk("pHYs", 9), idat, iend}), false},
      {"iCCP after IDAT", Png({ihdr, idat, Chunk("iCCP", 300), iend}), true},
      {"gAMA alone", Png({ihdr, Chunk("gAMA", 4), idat, iend}), true},
      {"cHRM only", Png({ihdr, Chunk("cHRM", 32), idat, iend}), false},
      {"lower-case srgb", Png({ihdr, Chunk("srgb", 1), idat, iend}), false},
      {"after the end chunk", Png({ihdr, idat, iend, Chunk("sRGB", 1)}), true},
      {"cut inside IDAT", cutInIdat, false},
      {"colour chunk before the cut", gamaThenCut, true},
      {"signature only", Png({}), false},
      {"nine bytes", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0}, false},
      {"empty", Bytes{}, false},
      // A length that wraps the position back must not loop.
      {"wrapping length", Png({ihdr, Bytes{0xFF, 0xFF, 0xFF, 0xF4, 'z', 'z', 'z', 'z', 0, 0, 0, 0}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PNGExistColorProfile(c.png), c.want) << c.name;
}

TEST(PNGExistColorProfile, CorpusFilesAgreeWithTheirChunkList) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  // An independent walk: a chunk type list from a plain loop over the file.
  for (const auto& e : std::filesystem::directory_iterator(zem::testing::CorpusDir() + "/png")) {
    std::ifstream in(e.path(), std::ios::binary);
    Bytes b(std::istreambuf_iterator<char>(in), {});
    bool want = false;
    for (size_t pos = 8; pos + 12 <= b.size();) {
      const size_t n = size_t(b[pos]) << 24 | size_t(b[pos + 1]) << 16 | size_t(b[pos + 2]) << 8 | b[pos + 3];
      const std::string type(b.begin() + long(pos) + 4, b.begin() + long(pos) + 8);
      if (type == "sRGB" || type == "gAMA" || type == "iCCP") want = true;
      pos += n + 12;
    }
    EXPECT_EQ(PNGExistColorProfile(b), want) << e.path();
  }
}

}  // namespace
}  // namespace zem::img
