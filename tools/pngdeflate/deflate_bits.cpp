#include "pngdeflate/deflate_bits.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zem::pngdeflate {

using namespace deflate;

void BitWriter::AppendBits(std::span<const uint8_t> bytes, size_t bits) {
  const size_t whole = bits / 8;
  if (n_ == 0) {
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(whole));
  } else {
    out_.reserve(out_.size() + whole + 1);
    for (size_t i = 0; i < whole; ++i) Put(bytes[i], 8);
  }
  if (bits % 8 != 0) Put(bytes[whole] & ((1u << (bits % 8)) - 1), int(bits % 8));
}

void BitWriter::Append(const BitWriter& o) {
  AppendBits(o.out_, o.out_.size() * 8);
  Put(uint32_t(o.acc_), o.n_);
}

std::vector<uint8_t> BitWriter::Finish() {
  if (n_ > 0) Put(0, 8 - n_);
  return std::move(out_);
}

namespace {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> b) : b_(b), total_(b.size() * 8) {}

  // The next n (<= 24) bits, zeros past the end.
  uint32_t Peek(int n) const {
    const size_t byte = pos_ / 8;
    uint64_t v = 0;
    if (byte + 8 <= b_.size()) {
      std::memcpy(&v, b_.data() + byte, 8);
    } else if (byte < b_.size()) {
      std::memcpy(&v, b_.data() + byte, b_.size() - byte);
    }
    return uint32_t(v >> (pos_ % 8)) & ((1u << n) - 1);
  }
  void Skip(int n) { pos_ += size_t(n); }
  uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  void AlignToByte() { pos_ = (pos_ + 7) & ~size_t{7}; }
  size_t pos() const { return pos_; }
  bool Overrun() const { return pos_ > total_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0, total_;
};

// A Huffman decoder: one table entry per value of the code's longest length
// in bits, LSB-first, giving the symbol and its length.
class Decoder {
 public:
  // False for a code the format does not allow (over-subscribed).
  bool Build(std::span<const uint8_t> lengths) {
    std::array<uint16_t, 16> count{};
    maxLen_ = 0;
    for (uint8_t l : lengths) {
      ++count[l];
      maxLen_ = std::max<int>(maxLen_, l);
    }
    count[0] = 0;
    table_.assign(size_t{1} << maxLen_, Entry{0, 0});
    if (maxLen_ == 0) return true;
    std::array<uint32_t, 16> next{};
    uint32_t code = 0;
    for (int bits = 1; bits <= 15; ++bits) {
      code = (code + count[size_t(bits - 1)]) << 1;
      next[size_t(bits)] = code;
      if (code + count[size_t(bits)] > (1u << bits)) return false;
    }
    for (size_t s = 0; s < lengths.size(); ++s) {
      const int l = lengths[s];
      if (l == 0) continue;
      const uint32_t c = next[size_t(l)]++;
      uint32_t r = 0;
      for (int b = 0; b < l; ++b) r |= ((c >> b) & 1) << (l - 1 - b);
      for (uint32_t i = r; i < table_.size(); i += 1u << l) table_[i] = Entry{uint16_t(s), uint8_t(l)};
    }
    return true;
  }
  // The next symbol, or -1 for bits that are no code.
  int Decode(BitReader& in) const {
    if (maxLen_ == 0) return -1;
    const Entry e = table_[in.Peek(maxLen_)];
    if (e.length == 0) return -1;
    in.Skip(e.length);
    return e.symbol;
  }

 private:
  struct Entry {
    uint16_t symbol;
    uint8_t length;
  };
  std::vector<Entry> table_;
  int maxLen_ = 0;
};

bool ReadDynamicCodes(BitReader& in, Decoder& litlen, Decoder& dist) {
  const int hlit = int(in.Get(5)) + 257, hdist = int(in.Get(5)) + 1, hclen = int(in.Get(4)) + 4;
  std::array<uint8_t, 19> clLens{};
  for (int i = 0; i < hclen; ++i) clLens[kCodeLengthOrder[i]] = uint8_t(in.Get(3));
  Decoder cl;
  if (!cl.Build(clLens)) return false;
  std::vector<uint8_t> lens;
  while (int(lens.size()) < hlit + hdist) {
    const int sym = cl.Decode(in);
    if (sym < 0 || in.Overrun()) return false;
    if (sym < 16) {
      lens.push_back(uint8_t(sym));
      continue;
    }
    if (sym == 16 && lens.empty()) return false;
    const uint8_t value = sym == 16 ? lens.back() : 0;
    const int repeat = sym == 16 ? 3 + int(in.Get(2)) : sym == 17 ? 3 + int(in.Get(3)) : 11 + int(in.Get(7));
    lens.insert(lens.end(), size_t(repeat), value);
  }
  if (int(lens.size()) != hlit + hdist) return false;
  return litlen.Build(std::span(lens).first(size_t(hlit))) && dist.Build(std::span(lens).subspan(size_t(hlit)));
}

}  // namespace

Result<StreamEnd> FindStreamEnd(std::span<const uint8_t> raw) {
  BitReader in(raw);
  Decoder fixedLitLen, fixedDist;
  {
    std::array<uint8_t, 288> l{};
    for (int s = 0; s < 288; ++s) l[size_t(s)] = FixedLitLenLength(s);
    std::array<uint8_t, 30> d{};
    d.fill(5);
    fixedLitLen.Build(l);
    fixedDist.Build(d);
  }
  Decoder dynLitLen, dynDist;
  for (;;) {
    const size_t header = in.pos();
    const bool final = in.Get(1) != 0;
    const uint32_t type = in.Get(2);
    if (type == 0) {
      in.AlignToByte();
      const uint32_t len = in.Get(16), nlen = in.Get(16);
      if ((len ^ 0xffff) != nlen) return ErrBadDeflate;
      in.Skip(int(len) * 8);
    } else if (type == 1 || type == 2) {
      if (type == 2 && !ReadDynamicCodes(in, dynLitLen, dynDist)) return ErrBadDeflate;
      const Decoder& litlen = type == 1 ? fixedLitLen : dynLitLen;
      const Decoder& dist = type == 1 ? fixedDist : dynDist;
      for (;;) {
        const int sym = litlen.Decode(in);
        if (sym < 0 || in.Overrun()) return ErrBadDeflate;
        if (sym < kEndOfBlock) continue;
        if (sym == kEndOfBlock) break;
        if (sym > 285) return ErrBadDeflate;
        in.Skip(kLenExtra[sym - 257]);
        const int d = dist.Decode(in);
        if (d < 0 || d >= kDistSymbols) return ErrBadDeflate;
        in.Skip(kDistExtra[d]);
      }
    } else {
      return ErrBadDeflate;
    }
    if (in.Overrun()) return ErrBadDeflate;
    if (final) return StreamEnd{header, in.pos()};
  }
}

}  // namespace zem::pngdeflate
