// The optimisers' threads: candidates compressed at once, our encoder's
// segments and libdeflate's pieces, for one to several threads. Run under
// ThreadSanitizer with the concurrency tests; each result must give back the
// same pixels.

#include <gtest/gtest.h>

#include <random>

#include "pngdeflate/optimize.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

using zem::testing::Ihdr;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadRaw;
using zem::testing::Zlib;

PngBytes Picture(uint32_t w, uint32_t h, int depth, int color) {
  std::mt19937 rng(w + h);
  const Header header = ParseHeader(Ihdr(w, h, depth, color)).value;
  const size_t rowBytes = Passes(header).front().rowBytes;
  PngBytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (size_t x = 0; x < rowBytes; ++x) raw.push_back(uint8_t(((x / 7) ^ (y / 5)) % 13 + ((rng() & 15) == 0)));
  }
  PngBytes plte(3 * 16, 0);
  for (size_t i = 0; i < plte.size(); ++i) plte[i] = uint8_t(i * 5);
  std::vector<zem::testing::ChunkSpec> chunks = {{"IHDR", Ihdr(w, h, depth, color)}};
  if (color == 3) chunks.push_back({"PLTE", plte});
  chunks.push_back({"IDAT", Zlib(raw, 1)});
  chunks.push_back({"IEND", {}});
  return PngStream(chunks);
}

TEST(OptimizeConcurrencyTest, EveryThreadCountKeepsThePixels) {
  struct Case {
    const char* name;
    PngBytes png;
    int effort;
  } cases[] = {
      // A probe of two strategies at once, then our encoder cut into segments.
      {"palette, 300 KB of rows", Picture(600, 500, 8, 3), 3},
      // libdeflate in pieces (at its quick level, for the sanitizer's sake).
      {"RGBA, 4.4 MB of rows", Picture(1100, 1000, 8, 6), 1},
  };
  for (const Case& c : cases) {
    const auto want = ReadRaw(c.png);
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " thread(s)");
      Options opt;
      opt.chunks = ChunkPolicy::kImage;
      opt.threads = threads;
      opt.effort = c.effort;
      Result<Outcome> o = Optimize(c.png, opt);
      ASSERT_FALSE(o.err) << o.err.text();
      ASSERT_TRUE(o.value.changed);
      EXPECT_TRUE(ReadRaw(o.value.png) == want);
    }
  }
}

}  // namespace
}  // namespace zem::pngdeflate
