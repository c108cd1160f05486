// Row filters: every strategy undone by Unfilter gives back the rows, for
// every filter distance and for the passes of an interlaced image; the rows
// libpng reads from our filtered data are the same rows.

#include "pngdeflate/filters.h"

#include <gtest/gtest.h>

#include <random>

#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

using zem::testing::Ihdr;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadRaw;
using zem::testing::Zlib;

constexpr Strategy kAll[] = {Strategy::kNone,  Strategy::kSub,    Strategy::kUp,     Strategy::kAverage,
                             Strategy::kPaeth, Strategy::kMinSum, Strategy::kEntropy};

// Unfiltered rows (type bytes 0) with smooth areas and noise, so that every
// filter type wins somewhere under the adaptive strategies.
std::vector<uint8_t> RawRows(std::span<const Pass> passes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> raw;
  for (const Pass& p : passes) {
    for (uint32_t y = 0; y < p.rows; ++y) {
      raw.push_back(0);
      for (size_t x = 0; x < p.rowBytes; ++x) {
        const bool noisy = (x / 16 + y / 4) % 3 == 0;
        raw.push_back(noisy ? uint8_t(rng()) : uint8_t(x * 3 + y * 5));
      }
    }
  }
  return raw;
}

TEST(FiltersTest, EveryStrategyRoundTrips) {
  struct Case {
    uint32_t w, h;
    int depth, color, interlace;
  } cases[] = {
      {37, 11, 8, 2, 0},  {37, 11, 16, 6, 0}, {64, 9, 1, 0, 0}, {13, 17, 8, 3, 1},
      {29, 23, 16, 2, 1}, {5, 3, 4, 0, 1},    {1, 1, 8, 4, 0},
  };
  for (const Case& c : cases) {
    const Header h = ParseHeader(Ihdr(c.w, c.h, c.depth, c.color, c.interlace)).value;
    const std::vector<Pass> passes = Passes(h);
    const std::vector<uint8_t> raw = RawRows(passes, c.w * 31 + c.h);
    for (Strategy s : kAll) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " depth " << c.depth << " color " << c.color
                                        << " interlace " << c.interlace << " strategy " << int(s));
      std::vector<uint8_t> filtered = Filter(raw, passes, h.FilterDistance(), s);
      ASSERT_EQ(filtered.size(), raw.size());
      std::vector<uint8_t> back = filtered;
      ASSERT_FALSE(Unfilter(back, passes, h.FilterDistance()));
      EXPECT_EQ(back, raw);
    }
  }
}

TEST(FiltersTest, FixedStrategiesWriteTheirType) {
  const Header h = ParseHeader(Ihdr(8, 4, 8, 2)).value;
  const std::vector<Pass> passes = Passes(h);
  const std::vector<uint8_t> raw = RawRows(passes, 1);
  const std::pair<Strategy, uint8_t> cases[] = {
      {Strategy::kNone, 0}, {Strategy::kSub, 1}, {Strategy::kUp, 2}, {Strategy::kAverage, 3}, {Strategy::kPaeth, 4}};
  for (auto [s, type] : cases) {
    std::vector<uint8_t> f = Filter(raw, passes, h.FilterDistance(), s);
    for (size_t y = 0; y < 4; ++y) EXPECT_EQ(f[y * 25], type);
  }
}

// libpng undoes our filters to the same samples: the filters are PNG's.
TEST(FiltersTest, LibpngReadsOurFilters) {
  const Header h = ParseHeader(Ihdr(33, 21, 16, 6, 1)).value;
  const std::vector<Pass> passes = Passes(h);
  const std::vector<uint8_t> raw = RawRows(passes, 7);
  const PngBytes ihdr = Ihdr(33, 21, 16, 6, 1);
  const auto expected = ReadRaw(PngStream({{"IHDR", ihdr}, {"IDAT", Zlib(raw)}, {"IEND", {}}}));
  ASSERT_EQ(expected.error, "");
  for (Strategy s : kAll) {
    const auto got =
        ReadRaw(PngStream({{"IHDR", ihdr}, {"IDAT", Zlib(Filter(raw, passes, h.FilterDistance(), s))}, {"IEND", {}}}));
    EXPECT_TRUE(got == expected) << "strategy " << int(s) << " " << got.error;
  }
}

TEST(FiltersTest, UnknownFilterTypeIsRefused) {
  const Header h = ParseHeader(Ihdr(4, 2, 8, 0)).value;
  std::vector<uint8_t> data = {0, 1, 2, 3, 4, 5, 1, 2, 3, 4};
  EXPECT_TRUE(Unfilter(data, Passes(h), 1) == ErrBadImageData);
}

}  // namespace
}  // namespace zem::pngdeflate
