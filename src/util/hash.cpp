#include "util/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/fd.h"
#include "util/files.h"

namespace zem::util {

namespace {

// The initial values are SHA-512's (RFC 7693, section 2.6).
constexpr std::array<uint64_t, 8> kIV = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                         0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                         0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

// The message schedule of the ten rounds; rounds 10 and 11 repeat 0 and 1.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

[[gnu::always_inline]] inline void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

}  // namespace

ContentHash::ContentHash() : h_(kIV) {
  // Parameter block: digest length, no key, fanout and depth 1.
  h_[0] ^= 0x01010000ull ^ kDigestBytes;
}

void ContentHash::compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[static_cast<size_t>(i)];
    v[i + 8] = kIV[static_cast<size_t>(i)];
  }
  v[12] ^= count_[0];
  v[13] ^= count_[1];
  if (last) v[14] = ~v[14];
    // Unrolled, so the schedule's indices are constants and v lives in
    // registers.
#pragma GCC unroll 12
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r % 10];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (size_t i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void ContentHash::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  auto count = [&](size_t n) {
    count_[0] += n;
    if (count_[0] < n) ++count_[1];
  };
  while (size > 0) {
    // A full buffer is compressed only once more bytes follow: the last
    // block must be kept for the final compression.
    if (used_ == buf_.size()) {
      count(buf_.size());
      compress(buf_.data(), false);
      used_ = 0;
    }
    if (used_ == 0) {
      while (size > buf_.size()) {
        count(buf_.size());
        compress(p, false);
        p += buf_.size();
        size -= buf_.size();
      }
    }
    const size_t n = std::min(size, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
}

std::string ContentHash::HexDigest() {
  count_[0] += used_;
  if (count_[0] < used_) ++count_[1];
  std::memset(buf_.data() + used_, 0, buf_.size() - used_);
  compress(buf_.data(), true);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kDigestBytes);
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const auto b = static_cast<uint8_t>(h_[i / 8] >> (8 * (i % 8)));
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> HashFd(int fd, std::string_view what) {
  ContentHash h;
  if (Error err = CopyFd(fd, -1, &h, what, "")) return err;
  return h.HexDigest();
}

Result<std::string> HashFile(const std::string& p) {
  Result<UniqueFd> fd = OpenRegular(p);
  if (fd.err) return fd.err;
  return HashFd(fd.value.get(), p);
}

}  // namespace zem::util
