// Our DEFLATE encoder: its streams inflate, with zlib (what libpng uses) and
// with libdeflate, to exactly the input, for data that exercises every part
// of the format (stored-like noise, long runs, far and near matches, the
// segment cut between threads); and its Huffman codes stay within the
// format's length limits.

#include "pngdeflate/squeeze.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>

#include "pngdeflate/zlib_codec.h"

namespace zem::pngdeflate {
namespace {

std::vector<uint8_t> ZlibInflate(const std::vector<uint8_t>& z, size_t size) {
  std::vector<uint8_t> out(size + 1);
  uLongf n = uLongf(out.size());
  if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK) return {0xde, 0xad};
  out.resize(n);
  return out;
}

struct Sample {
  const char* name;
  std::vector<uint8_t> data;
};

std::vector<Sample> Samples() {
  std::mt19937 rng(42);
  std::vector<Sample> s;
  s.push_back({"empty", {}});
  s.push_back({"one byte", {7}});
  s.push_back({"run", std::vector<uint8_t>(200000, 9)});
  std::vector<uint8_t> noise(70000);
  for (uint8_t& b : noise) b = uint8_t(rng());
  s.push_back({"noise", noise});
  // A block of noise repeated a whole window later: matches at the greatest
  // distances the format allows.
  std::vector<uint8_t> far(32768 + 5000);
  for (size_t i = 0; i < 5000; ++i) far[i] = far[i + 32768] = uint8_t(rng());
  s.push_back({"far repeat", far});
  // Rows of palette indices with dithering: what the pipeline feeds it, long
  // enough to be cut into segments.
  std::vector<uint8_t> rows;
  for (int y = 0; y < 600; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 500; ++x) rows.push_back(uint8_t((x / 40 + y / 30) % 7 + ((rng() & 7) == 0 ? 1 : 0)));
  }
  s.push_back({"palette rows", rows});
  std::vector<uint8_t> text;
  const std::string words[] = {"deflate ", "huffman ", "window ", "match ", "literal ", "block "};
  while (text.size() < 50000) {
    const std::string& w = words[rng() % 6];
    text.insert(text.end(), w.begin(), w.end());
  }
  s.push_back({"words", text});
  return s;
}

TEST(SqueezeTest, StreamsInflateToTheInput) {
  for (const Sample& sample : Samples()) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(::testing::Message() << sample.name << ", " << threads << " thread(s)");
      SqueezeOptions opt;
      opt.iterations = 3;
      opt.threads = threads;
      Result<std::vector<uint8_t>> z = SqueezeZlib(sample.data, opt);
      ASSERT_FALSE(z.err);
      EXPECT_EQ(ZlibInflate(z.value, sample.data.size()), sample.data);
      Result<std::vector<uint8_t>> back = InflateExact(z.value, sample.data.size());
      ASSERT_FALSE(back.err);
      EXPECT_EQ(back.value, sample.data);
    }
  }
}

TEST(SqueezeTest, BeatsLibdeflatesBestLevelOnRows) {
  const std::vector<Sample> samples = Samples();
  const std::vector<uint8_t>& rows = samples[5].data;
  const Result<std::vector<uint8_t>> ours = SqueezeZlib(rows, SqueezeOptions{});
  const Result<std::vector<uint8_t>> libdeflate = Deflater(12).Zlib(rows);
  ASSERT_TRUE(ours.ok() && libdeflate.ok());
  EXPECT_LT(ours.value.size(), libdeflate.value.size());
}

double Kraft(const std::vector<uint8_t>& lengths) {
  double sum = 0;
  for (uint8_t l : lengths) {
    if (l != 0) sum += std::ldexp(1.0, -l);
  }
  return sum;
}

TEST(SqueezeTest, CodeLengthsAreCompleteAndLimited) {
  // Fibonacci weights would give an unlimited Huffman code 30 levels deep.
  std::vector<uint32_t> fib = {1, 1};
  while (fib.size() < 30) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  struct Case {
    const char* name;
    std::vector<uint32_t> freqs;
    int limit;
  } cases[] = {
      {"fibonacci, 15", fib, 15},
      {"fibonacci, 7", std::vector<uint32_t>(fib.begin(), fib.begin() + 19), 7},
      {"uniform", std::vector<uint32_t>(286, 5), 15},
      {"with unused symbols", {0, 3, 0, 0, 9, 1, 0, 1}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> lengths = LimitedCodeLengths(c.freqs, c.limit);
    ASSERT_EQ(lengths.size(), c.freqs.size());
    EXPECT_DOUBLE_EQ(Kraft(lengths), 1.0);
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], c.limit);
      EXPECT_EQ(lengths[i] == 0, c.freqs[i] == 0) << i;
    }
  }
  // Optimal, not merely valid: the unlimited code for 1,1,2,4 is 3,3,2,1.
  EXPECT_EQ(LimitedCodeLengths(std::vector<uint32_t>{1, 1, 2, 4}, 15), (std::vector<uint8_t>{3, 3, 2, 1}));
  EXPECT_EQ(LimitedCodeLengths(std::vector<uint32_t>{0, 5, 0}, 15), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(LimitedCodeLengths(std::vector<uint32_t>{0, 0}, 15), (std::vector<uint8_t>{0, 0}));
}

}  // namespace
}  // namespace zem::pngdeflate
