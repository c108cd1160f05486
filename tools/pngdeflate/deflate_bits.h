// The DEFLATE format's bit level (RFC 1951): its tables, a writer of
// LSB-first bit strings that can join streams at any bit, and a walk over a
// stream's blocks that finds where its last block starts and where it ends,
// so that separately compressed pieces can be joined into one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/error.h"

namespace zem::pngdeflate {

namespace deflate {

inline constexpr int kWindow = 32768;
inline constexpr int kMinMatch = 3;
inline constexpr int kMaxMatch = 258;
inline constexpr int kLitLenSymbols = 286;  // 0..255 literals, 256 end of block, 257..285 lengths
inline constexpr int kDistSymbols = 30;
inline constexpr int kEndOfBlock = 256;

inline constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                           33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are sent.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The fixed code's literal/length code lengths (distance codes are all 5).
inline constexpr uint8_t FixedLitLenLength(int s) { return s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8; }

}  // namespace deflate

class BitWriter {
 public:
  void Put(uint32_t bits, int count) {
    acc_ |= uint64_t(bits) << n_;
    n_ += count;
    while (n_ >= 8) {
      out_.push_back(uint8_t(acc_));
      acc_ >>= 8;
      n_ -= 8;
    }
  }
  // Appends the first `bits` bits of `bytes` (LSB-first), at whatever bit
  // this writer stands.
  void AppendBits(std::span<const uint8_t> bytes, size_t bits);
  void Append(const BitWriter& o);
  // The bytes so far, the last one padded with zero bits.
  std::vector<uint8_t> Finish();
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

// A raw DEFLATE stream is not valid: its blocks could not be walked to the
// end of a final block.
inline const Error ErrBadDeflate = Error::New("invalid deflate stream");

struct StreamEnd {
  size_t finalBlockBit = 0;  // the BFINAL bit of the last block
  size_t endBit = 0;         // the first bit after the last block
};

// Walks the blocks of a raw DEFLATE stream (every symbol is decoded, no
// output is made) to its final block.
Result<StreamEnd> FindStreamEnd(std::span<const uint8_t> raw);

}  // namespace zem::pngdeflate
