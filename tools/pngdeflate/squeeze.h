// A slow, thorough DEFLATE encoder (RFC 1951) for the image data of small and
// medium pictures, where libdeflate's best level leaves a percent or more on
// the table. Every match of every position is found once; the parse is then
// the cheapest path through them under a bit-cost model, refined a few times
// from the statistics of the previous parse; the result is cut into blocks
// where separate Huffman codes pay for their headers, and each block's parse
// is refined again with its own statistics.
//
// The input can be cut into segments encoded on separate threads: a match
// may still reach back into the segment before, so the cost of a cut is only
// one forced block boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/error.h"

namespace zem::pngdeflate {

struct SqueezeOptions {
  int iterations = 6;     // parse refinements per block
  int searchDepth = 512;  // tree nodes visited per position by the match search
  // Inputs up to this size are searched at every position; in larger ones a
  // match of the greatest length (258) is taken whole, its inside unsearched.
  size_t exhaustiveUpTo = size_t{128} << 10;
  unsigned threads = 1;  // segments encoded at once
};

// `in` as a zlib stream (header, DEFLATE blocks, Adler-32); ErrNoMemory
// (zlib_codec.h) when memory runs out.
Result<std::vector<uint8_t>> SqueezeZlib(std::span<const uint8_t> in, const SqueezeOptions& opt);

// The code lengths of an optimal prefix code for `freqs` with no code longer
// than `limit` (package-merge); unused symbols get 0. With fewer than two
// used symbols, the result is one code of length 1 (or none at all).
std::vector<uint8_t> LimitedCodeLengths(std::span<const uint32_t> freqs, int limit);

}  // namespace zem::pngdeflate
