#include "pngdeflate/squeeze.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "pngdeflate/deflate_bits.h"
#include "pngdeflate/zlib_codec.h"

namespace zem::pngdeflate {

namespace {

using namespace deflate;

struct LengthTable {
  std::array<uint8_t, kMaxMatch + 1> symbol{};  // length -> index into kLenBase
  LengthTable() {
    for (int s = 0; s < 29; ++s) {
      const int end = s == 28 ? kMaxMatch + 1 : kLenBase[s + 1];
      for (int l = kLenBase[s]; l < end && l <= kMaxMatch; ++l) symbol[size_t(l)] = uint8_t(s);
    }
    symbol[kMaxMatch] = 28;
  }
};
const LengthTable kLengths;

int DistSymbol(int dist) {
  const unsigned d = unsigned(dist - 1);
  if (d < 4) return int(d);
  const int l = 31 - __builtin_clz(d);
  return 2 * l + int((d >> (l - 1)) & 1);
}

// ---- parse items ----

// One literal (dist 0, litlen the byte) or one match (litlen its length).
struct Item {
  uint16_t litlen;
  uint16_t dist;
};

struct Histogram {
  std::array<uint32_t, kLitLenSymbols> litlen{};
  std::array<uint32_t, kDistSymbols> dist{};
  uint64_t extraBits = 0;

  void Add(const Item& it) {
    if (it.dist == 0) {
      ++litlen[it.litlen];
      return;
    }
    const int ls = kLengths.symbol[it.litlen], ds = DistSymbol(it.dist);
    ++litlen[size_t(257 + ls)];
    ++dist[size_t(ds)];
    extraBits += kLenExtra[ls] + kDistExtra[ds];
  }
  void AddRange(std::span<const Item> items) {
    for (const Item& it : items) Add(it);
  }
  void Subtract(const Histogram& o) {
    for (size_t i = 0; i < litlen.size(); ++i) litlen[i] -= o.litlen[i];
    for (size_t i = 0; i < dist.size(); ++i) dist[i] -= o.dist[i];
    extraBits -= o.extraBits;
  }
};

// ---- Huffman codes ----

// Package-merge over the used symbols sorted by weight: lists[0] is the
// deepest level (the leaves alone), each next level merges the leaves with
// the pairs of the level below. The first 2m-2 items of the top level,
// expanded downwards, give each leaf its depth.
void PackageMerge(std::span<const uint32_t> freqs, int limit, std::span<uint8_t> lengths) {
  std::fill(lengths.begin(), lengths.end(), 0);
  std::vector<std::pair<uint32_t, uint16_t>> leaves;
  for (size_t i = 0; i < freqs.size(); ++i) {
    if (freqs[i] != 0) leaves.emplace_back(freqs[i], uint16_t(i));
  }
  const size_t m = leaves.size();
  if (m == 0) return;
  if (m == 1) {
    lengths[leaves[0].second] = 1;
    return;
  }
  std::sort(leaves.begin(), leaves.end());
  std::vector<std::vector<uint64_t>> weight(static_cast<size_t>(limit));
  std::vector<std::vector<uint8_t>> isLeaf(static_cast<size_t>(limit));
  weight[0].resize(m);
  isLeaf[0].assign(m, 1);
  for (size_t i = 0; i < m; ++i) weight[0][i] = leaves[i].first;
  for (size_t level = 1; level < size_t(limit); ++level) {
    const std::vector<uint64_t>& below = weight[level - 1];
    std::vector<uint64_t>& w = weight[level];
    std::vector<uint8_t>& leaf = isLeaf[level];
    const size_t packages = below.size() / 2;
    w.reserve(m + packages);
    leaf.reserve(m + packages);
    size_t li = 0, pi = 0;
    while (li < m || pi < packages) {
      const bool takeLeaf = pi >= packages || (li < m && leaves[li].first <= below[2 * pi] + below[2 * pi + 1]);
      if (takeLeaf) {
        w.push_back(leaves[li++].first);
        leaf.push_back(1);
      } else {
        w.push_back(below[2 * pi] + below[2 * pi + 1]);
        ++pi;
        leaf.push_back(0);
      }
    }
  }
  size_t take = 2 * m - 2;
  for (size_t level = size_t(limit); level-- > 0;) {
    size_t nleaves = 0;
    for (size_t i = 0; i < take; ++i) nleaves += isLeaf[level][i];
    for (size_t i = 0; i < nleaves; ++i) ++lengths[leaves[i].second];
    take = 2 * (take - nleaves);
  }
}

// Canonical codes, bit-reversed for an LSB-first writer.
void CanonicalCodes(std::span<const uint8_t> lengths, std::span<uint16_t> codes) {
  std::array<uint16_t, 16> count{}, next{};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint16_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = uint16_t((code + count[size_t(bits - 1)]) << 1);
    next[size_t(bits)] = code;
  }
  for (size_t i = 0; i < lengths.size(); ++i) {
    const int l = lengths[i];
    if (l == 0) {
      codes[i] = 0;
      continue;
    }
    uint16_t c = next[size_t(l)]++, r = 0;
    for (int b = 0; b < l; ++b) r = uint16_t((r << 1) | ((c >> b) & 1));
    codes[i] = r;
  }
}

// ---- block header: the two codes sent with the code-length code ----

struct Token {
  uint8_t symbol;
  uint8_t extra;
};

// The code lengths as code-length symbols, runs folded with 16 (repeat the
// previous), 17 and 18 (runs of zeros) where allowed.
std::vector<Token> RunLengths(std::span<const uint8_t> lens, bool useRepeat, bool useZeroRuns) {
  std::vector<Token> out;
  for (size_t i = 0; i < lens.size();) {
    const uint8_t v = lens[i];
    size_t r = 1;
    while (i + r < lens.size() && lens[i + r] == v) ++r;
    i += r;
    if (v == 0 && useZeroRuns) {
      while (r >= 11) {
        size_t t = std::min<size_t>(r, 138);
        if (r > 138 && r - 138 < 3) t = r - 3;
        out.push_back({18, uint8_t(t - 11)});
        r -= t;
      }
      if (r >= 3) {
        out.push_back({17, uint8_t(r - 3)});
        r = 0;
      }
      while (r-- > 0) out.push_back({0, 0});
      continue;
    }
    out.push_back({v, 0});
    --r;
    if (useRepeat) {
      while (r >= 3) {
        const size_t t = r > 6 && r < 9 ? r - 3 : std::min<size_t>(r, 6);
        out.push_back({16, uint8_t(t - 3)});
        r -= t;
      }
    }
    while (r-- > 0) out.push_back({v, 0});
  }
  return out;
}

struct Header {
  std::vector<Token> tokens;
  std::array<uint8_t, 19> lens{};
  int hlit = 257, hdist = 1, hclen = 4;
  uint64_t bits = 0;
};

constexpr uint8_t kTokenExtraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

Header BestHeader(std::span<const uint8_t> litlenLens, std::span<const uint8_t> distLens) {
  Header best;
  int hlit = kLitLenSymbols, hdist = kDistSymbols;
  while (hlit > 257 && litlenLens[size_t(hlit - 1)] == 0) --hlit;
  while (hdist > 1 && distLens[size_t(hdist - 1)] == 0) --hdist;
  std::vector<uint8_t> all(litlenLens.begin(), litlenLens.begin() + hlit);
  all.insert(all.end(), distLens.begin(), distLens.begin() + hdist);
  bool first = true;
  for (int variant = 0; variant < 4; ++variant) {
    Header h;
    h.hlit = hlit;
    h.hdist = hdist;
    h.tokens = RunLengths(all, (variant & 1) == 0, (variant & 2) == 0);
    std::array<uint32_t, 19> freq{};
    for (const Token& t : h.tokens) ++freq[t.symbol];
    // A code of one symbol would be incomplete, which zlib refuses for the
    // code-length code.
    std::array<uint32_t, 19> priced = freq;
    if (std::count_if(priced.begin(), priced.end(), [](uint32_t f) { return f != 0; }) < 2) {
      priced[priced[0] == 0 ? 0 : 8] = 1;
    }
    PackageMerge(priced, 7, h.lens);
    h.hclen = 19;
    while (h.hclen > 4 && h.lens[kCodeLengthOrder[h.hclen - 1]] == 0) --h.hclen;
    h.bits = 5 + 5 + 4 + 3 * uint64_t(h.hclen);
    for (int s = 0; s < 19; ++s) h.bits += uint64_t(freq[size_t(s)]) * (h.lens[size_t(s)] + kTokenExtraBits[s]);
    if (first || h.bits < best.bits) best = std::move(h);
    first = false;
  }
  return best;
}

// The two codes of a block with dynamic Huffman codes.
struct DynamicCode {
  std::array<uint8_t, kLitLenSymbols> litlen{};
  std::array<uint8_t, kDistSymbols> dist{};
  Header header;
  uint64_t bits = 0;  // the whole block: 3 header bits, code header, data
};

DynamicCode BuildDynamic(const Histogram& h) {
  DynamicCode c;
  std::array<uint32_t, kLitLenSymbols> lf = h.litlen;
  std::array<uint32_t, kDistSymbols> df = h.dist;
  lf[kEndOfBlock] = 1;
  // Two used symbols at least in each code, so both codes are complete,
  // which every decoder accepts.
  if (std::count_if(lf.begin(), lf.end(), [](uint32_t f) { return f != 0; }) < 2) lf[0] = std::max(lf[0], 1u);
  int used = int(std::count_if(df.begin(), df.end(), [](uint32_t f) { return f != 0; }));
  for (size_t s = 0; used < 2; ++s) {
    if (df[s] == 0) {
      df[s] = 1;
      ++used;
    }
  }
  PackageMerge(lf, 15, c.litlen);
  PackageMerge(df, 15, c.dist);
  c.header = BestHeader(c.litlen, c.dist);
  uint64_t bits = 3 + c.header.bits + h.extraBits + c.litlen[kEndOfBlock];
  for (int s = 0; s < kLitLenSymbols; ++s) bits += uint64_t(h.litlen[size_t(s)]) * c.litlen[size_t(s)];
  for (int s = 0; s < kDistSymbols; ++s) bits += uint64_t(h.dist[size_t(s)]) * c.dist[size_t(s)];
  c.bits = bits;
  return c;
}

uint64_t FixedBits(const Histogram& h) {
  uint64_t bits = 3 + h.extraBits + FixedLitLenLength(kEndOfBlock);
  for (int s = 0; s < kLitLenSymbols; ++s) bits += uint64_t(h.litlen[size_t(s)]) * FixedLitLenLength(s);
  for (int s = 0; s < kDistSymbols; ++s) bits += uint64_t(h.dist[size_t(s)]) * 5;
  return bits;
}

uint64_t BlockBits(const Histogram& h) { return std::min(BuildDynamic(h).bits, FixedBits(h)); }

void WriteItems(BitWriter& w, std::span<const Item> items, std::span<const uint8_t> litlenLens,
                std::span<const uint8_t> distLens) {
  std::array<uint16_t, 288> lc{};
  std::array<uint16_t, 32> dc{};
  CanonicalCodes(litlenLens, std::span(lc).first(litlenLens.size()));
  CanonicalCodes(distLens, std::span(dc).first(distLens.size()));
  for (const Item& it : items) {
    if (it.dist == 0) {
      w.Put(lc[it.litlen], litlenLens[it.litlen]);
      continue;
    }
    const int ls = kLengths.symbol[it.litlen], ds = DistSymbol(it.dist);
    w.Put(lc[size_t(257 + ls)], litlenLens[size_t(257 + ls)]);
    w.Put(uint32_t(it.litlen - kLenBase[ls]), kLenExtra[ls]);
    w.Put(dc[size_t(ds)], distLens[size_t(ds)]);
    w.Put(uint32_t(it.dist - kDistBase[ds]), kDistExtra[ds]);
  }
  w.Put(lc[kEndOfBlock], litlenLens[kEndOfBlock]);
}

void WriteBlock(BitWriter& w, std::span<const Item> items, bool final) {
  Histogram h;
  h.AddRange(items);
  const DynamicCode dyn = BuildDynamic(h);
  if (FixedBits(h) <= dyn.bits) {
    std::array<uint8_t, 288> lit{};
    for (int s = 0; s < 288; ++s) lit[size_t(s)] = FixedLitLenLength(s);
    std::array<uint8_t, 30> dist{};
    dist.fill(5);
    w.Put(final ? 1 : 0, 1);
    w.Put(1, 2);
    WriteItems(w, items, lit, dist);
    return;
  }
  w.Put(final ? 1 : 0, 1);
  w.Put(2, 2);
  const Header& hd = dyn.header;
  w.Put(uint32_t(hd.hlit - 257), 5);
  w.Put(uint32_t(hd.hdist - 1), 5);
  w.Put(uint32_t(hd.hclen - 4), 4);
  for (int i = 0; i < hd.hclen; ++i) w.Put(hd.lens[kCodeLengthOrder[i]], 3);
  std::array<uint16_t, 19> codes{};
  CanonicalCodes(hd.lens, codes);
  for (const Token& t : hd.tokens) {
    w.Put(codes[t.symbol], hd.lens[t.symbol]);
    w.Put(t.extra, kTokenExtraBits[t.symbol]);
  }
  WriteItems(w, items, dyn.litlen, dyn.dist);
}

// ---- the match search ----

// For each position of [begin, end), the matches worth a look: each one
// longer than the one before it, so each is the nearest match found of its
// length and of every shorter length down to the previous one's.
//
// The search keeps the strings of the last window in binary trees, one per
// 3-byte hash, ordered by their bytes and re-rooted at every new position:
// the walk from the root meets the candidates nearest in content first, so
// the longest match turns up within a few steps even where a hash chain
// would run through thousands of equal prefixes.
class MatchCache {
 public:
  MatchCache(std::span<const uint8_t> data, size_t begin, size_t end, int depth, bool skipLong) : begin_(begin) {
    const size_t n = end - begin;
    offsets_.resize(n + 1);
    matches_.reserve(n * 2);
    head_.assign(kHashSize, -1);
    left_.assign(kWindow, -1);
    right_.assign(kWindow, -1);
    // The window before the segment is searched too, not re-encoded.
    for (size_t p = begin > size_t(kWindow) ? begin - kWindow : 0; p < begin; ++p) Visit(data, p, end, depth, false);
    // With `skipLong`, after a match of the greatest length the positions
    // it covers are entered in the trees but not searched: in flat areas
    // every position has such a match, and the parse loses little by
    // taking the first one whole.
    size_t searchFrom = begin;
    for (size_t p = begin; p < end; ++p) {
      offsets_[p - begin] = uint32_t(matches_.size());
      const size_t longest = Visit(data, p, end, depth, p >= searchFrom);
      if (skipLong && longest == size_t(kMaxMatch)) searchFrom = p + longest;
    }
    offsets_[n] = uint32_t(matches_.size());
    matches_.shrink_to_fit();
    head_ = {};
    left_ = {};
    right_ = {};
  }

  std::span<const uint32_t> At(size_t p) const {
    const size_t i = p - begin_;
    return std::span(matches_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  static int Length(uint32_t m) { return int(m >> 16); }
  static int Distance(uint32_t m) { return int(m & 0xffff) + 1; }

 private:
  static constexpr int kHashBits = 16;
  static constexpr size_t kHashSize = size_t{1} << kHashBits;

  static size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t max) {
    size_t n = 0;
    while (n + 8 <= max) {
      uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return n + size_t(__builtin_ctzll(x ^ y) / 8);
      n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
  }

  // Enters position p in its tree and, when `record`, appends its matches
  // (none reaching past `end`). Returns the longest recorded length.
  size_t Visit(std::span<const uint8_t> data, size_t p, size_t end, int depth, bool record) {
    const uint8_t* d = data.data();
    // Tree order looks at up to a whole match, also past the segment.
    const size_t limit = std::min<size_t>(kMaxMatch, data.size() - p);
    if (limit < size_t(kMinMatch)) return 0;
    const size_t recordLimit = std::min(limit, end - p);
    const uint32_t v = uint32_t(d[p]) | uint32_t(d[p + 1]) << 8 | uint32_t(d[p + 2]) << 16;
    const uint32_t h = (v * 2654435761u) >> (32 - kHashBits);
    int32_t cur = head_[h];
    head_[h] = int32_t(p);
    int32_t* smaller = &left_[p & (kWindow - 1)];
    int32_t* larger = &right_[p & (kWindow - 1)];
    size_t smallerLen = 0, largerLen = 0, best = kMinMatch - 1;
    for (;;) {
      // A node a whole window back shares its slot with p: it is left out,
      // and with it the one distance (32768) the format allows beyond.
      if (cur < 0 || p - size_t(cur) >= size_t(kWindow) || depth-- <= 0) {
        *smaller = *larger = -1;
        return record ? best : 0;
      }
      const uint8_t* c = d + cur;
      size_t len = std::min(smallerLen, largerLen);
      len += MatchLength(c + len, d + p + len, limit - len);
      if (record && std::min(len, recordLimit) > best) {
        best = std::min(len, recordLimit);
        matches_.push_back(uint32_t(best) << 16 | uint32_t(p - size_t(cur) - 1));
      }
      const size_t slot = size_t(cur) & (kWindow - 1);
      if (len >= limit) {
        // The same string: the new position takes the old one's place.
        *smaller = left_[slot];
        *larger = right_[slot];
        return record ? best : 0;
      }
      if (c[len] < d[p + len]) {
        *smaller = cur;
        smaller = &right_[slot];
        cur = *smaller;
        smallerLen = len;
      } else {
        *larger = cur;
        larger = &left_[slot];
        cur = *larger;
        largerLen = len;
      }
    }
  }

  size_t begin_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> matches_;
  std::vector<int32_t> head_, left_, right_;  // the trees, while building
};

// ---- the parse ----

// Bit costs of symbols, as estimated from a histogram (or the fixed codes).
struct CostModel {
  std::array<float, 256> literal{};
  std::array<float, kMaxMatch + 1> length{};
  std::array<float, kDistSymbols> dist{};

  static CostModel Fixed() {
    CostModel m;
    for (int s = 0; s < 256; ++s) m.literal[size_t(s)] = FixedLitLenLength(s);
    for (int l = kMinMatch; l <= kMaxMatch; ++l) {
      const int ls = kLengths.symbol[size_t(l)];
      m.length[size_t(l)] = float(FixedLitLenLength(257 + ls) + kLenExtra[ls]);
    }
    for (int s = 0; s < kDistSymbols; ++s) m.dist[size_t(s)] = float(5 + kDistExtra[s]);
    return m;
  }

  static CostModel From(const Histogram& h) {
    CostModel m;
    auto bits = [](std::span<const uint32_t> f, std::span<float> out) {
      double total = 0;
      for (uint32_t v : f) total += v;
      if (total == 0) total = 1;
      const double log2Total = std::log2(total);
      // An unused symbol is priced as if it were about to be used once,
      // a little dearer than the rarest used ones.
      for (size_t i = 0; i < f.size(); ++i)
        out[i] = float(f[i] != 0 ? log2Total - std::log2(double(f[i])) : log2Total + 1);
    };
    std::array<uint32_t, kLitLenSymbols> lf = h.litlen;
    lf[kEndOfBlock] = std::max(lf[kEndOfBlock], 1u);
    std::array<float, kLitLenSymbols> lb{};
    bits(lf, lb);
    std::array<float, kDistSymbols> db{};
    bits(h.dist, db);
    for (int s = 0; s < 256; ++s) m.literal[size_t(s)] = lb[size_t(s)];
    for (int l = kMinMatch; l <= kMaxMatch; ++l) {
      const int ls = kLengths.symbol[size_t(l)];
      m.length[size_t(l)] = lb[size_t(257 + ls)] + float(kLenExtra[ls]);
    }
    for (int s = 0; s < kDistSymbols; ++s) m.dist[size_t(s)] = db[size_t(s)] + float(kDistExtra[s]);
    return m;
  }
};

// The cheapest parse of data[a, b) under `model`, appended to `out`.
void Parse(std::span<const uint8_t> data, const MatchCache& cache, size_t a, size_t b, const CostModel& model,
           std::vector<Item>& out) {
  const size_t n = b - a;
  // Totals reach millions of bits, beyond a float's exact fractions.
  std::vector<double> cost(n + 1, std::numeric_limits<double>::infinity());
  std::vector<Item> step(n + 1);
  cost[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    const double c = cost[i];
    const size_t p = a + i;
    const double lit = c + model.literal[data[p]];
    if (lit < cost[i + 1]) {
      cost[i + 1] = lit;
      step[i + 1] = Item{data[p], 0};
    }
    int shorter = kMinMatch - 1;
    const int room = int(std::min<size_t>(kMaxMatch, n - i));
    for (uint32_t m : cache.At(p)) {
      const int len = std::min(MatchCache::Length(m), room);
      if (len <= shorter) break;
      const int dist = MatchCache::Distance(m);
      const double base = c + model.dist[size_t(DistSymbol(dist))];
      double* target = cost.data() + i;
      for (int l = shorter + 1; l <= len; ++l) {
        const double v = base + model.length[size_t(l)];
        if (v < target[l]) {
          target[l] = v;
          step[i + size_t(l)] = Item{uint16_t(l), uint16_t(dist)};
        }
      }
      shorter = len;
    }
  }
  const size_t first = out.size();
  for (size_t j = n; j > 0;) {
    const Item s = step[j];
    out.push_back(s);
    j -= s.dist == 0 ? 1 : s.litlen;
  }
  std::reverse(out.begin() + std::ptrdiff_t(first), out.end());
}

uint64_t ParseBits(std::span<const Item> items) {
  Histogram h;
  h.AddRange(items);
  return BlockBits(h);
}

// Refines the parse of data[a, b) from `items` (a parse of the same range):
// each round prices symbols by the statistics of the last parse. Returns the
// cheapest parse seen.
std::vector<Item> Refine(std::span<const uint8_t> data, const MatchCache& cache, size_t a, size_t b,
                         std::vector<Item> items, int rounds) {
  uint64_t bestBits = ParseBits(items);
  std::vector<Item> best = items;
  Histogram last;
  last.AddRange(items);
  int stale = 0;
  for (int r = 0; r < rounds && stale < 2; ++r) {
    std::vector<Item> next;
    Parse(data, cache, a, b, CostModel::From(last), next);
    Histogram h;
    h.AddRange(next);
    const uint64_t bits = BlockBits(h);
    if (bits < bestBits) {
      bestBits = bits;
      best = next;
      stale = 0;
    } else {
      ++stale;
    }
    last = h;
  }
  return best;
}

// ---- block splitting ----

// Cuts items[i0, i1) where two blocks with their own codes cost less than
// one; appends the cut points (item indices) in order.
void Split(std::span<const Item> items, size_t i0, size_t i1, std::vector<size_t>& cuts, int depth) {
  constexpr size_t kMinItems = 256;
  constexpr int kSamples = 12;
  if (i1 - i0 < 2 * kMinItems || depth > 12) return;
  Histogram whole;
  whole.AddRange(items.subspan(i0, i1 - i0));
  const uint64_t unsplit = BlockBits(whole);
  size_t lo = i0 + kMinItems, hi = i1 - kMinItems;
  size_t bestCut = 0;
  uint64_t bestBits = unsplit;
  // Sample the range, then narrow down around the best sample.
  while (hi > lo) {
    const size_t step = std::max<size_t>(1, (hi - lo) / kSamples);
    Histogram left;
    left.AddRange(items.subspan(i0, lo - i0));
    size_t at = lo, roundBest = 0;
    uint64_t roundBits = std::numeric_limits<uint64_t>::max();
    for (size_t s = lo; s <= hi; s += step) {
      left.AddRange(items.subspan(at, s - at));
      at = s;
      Histogram right = whole;
      right.Subtract(left);
      const uint64_t bits = BlockBits(left) + BlockBits(right);
      if (bits < roundBits) {
        roundBits = bits;
        roundBest = s;
      }
    }
    if (roundBits < bestBits) {
      bestBits = roundBits;
      bestCut = roundBest;
    }
    if (step == 1) break;
    lo = roundBest > lo + step ? roundBest - step : lo;
    hi = std::min(hi, roundBest + step);
  }
  if (bestCut == 0 || bestBits >= unsplit) return;
  Split(items, i0, bestCut, cuts, depth + 1);
  cuts.push_back(bestCut);
  Split(items, bestCut, i1, cuts, depth + 1);
}

// ---- one segment ----

BitWriter EncodeSegment(std::span<const uint8_t> data, size_t begin, size_t end, bool last, const SqueezeOptions& opt) {
  BitWriter w;
  w.Reserve((end - begin) / 4);
  if (begin == end) {
    // An empty stream: one fixed block with the end code alone.
    w.Put(last ? 1 : 0, 1);
    w.Put(1, 2);
    w.Put(0, 7);
    return w;
  }
  const MatchCache cache(data, begin, end, opt.searchDepth, data.size() > opt.exhaustiveUpTo);
  std::vector<Item> items;
  Parse(data, cache, begin, end, CostModel::Fixed(), items);
  items = Refine(data, cache, begin, end, std::move(items), std::max(1, opt.iterations / 2));

  std::vector<size_t> cuts;
  Split(items, 0, items.size(), cuts, 0);
  cuts.push_back(items.size());
  size_t from = 0, pos = begin;
  for (size_t k = 0; k < cuts.size(); ++k) {
    std::span<const Item> block(items.data() + from, cuts[k] - from);
    size_t bytes = 0;
    for (const Item& it : block) bytes += it.dist == 0 ? 1 : it.litlen;
    std::vector<Item> refined =
        Refine(data, cache, pos, pos + bytes, std::vector<Item>(block.begin(), block.end()), opt.iterations);
    WriteBlock(w, refined, last && k + 1 == cuts.size());
    pos += bytes;
    from = cuts[k];
  }
  return w;
}

}  // namespace

std::vector<uint8_t> LimitedCodeLengths(std::span<const uint32_t> freqs, int limit) {
  std::vector<uint8_t> lengths(freqs.size());
  PackageMerge(freqs, limit, lengths);
  return lengths;
}

Result<std::vector<uint8_t>> SqueezeZlib(std::span<const uint8_t> in, const SqueezeOptions& opt) {
  // Shorter segments would lose more to the cut than they gain in time.
  constexpr size_t kMinSegment = size_t{64} << 10;
  const size_t segments = std::max<size_t>(1, std::min<size_t>(opt.threads, in.size() / kMinSegment));
  std::vector<BitWriter> parts(segments);
  std::atomic<bool> outOfMemory{false};
  auto encode = [&](size_t s) {
    const size_t b = in.size() * s / segments, e = in.size() * (s + 1) / segments;
    try {
      parts[s] = EncodeSegment(in, b, e, s + 1 == segments, opt);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  };
  std::vector<std::thread> pool;
  for (size_t s = 1; s < segments; ++s) {
    try {
      pool.emplace_back(encode, s);
    } catch (const std::system_error&) {
      encode(s);
    }
  }
  encode(0);
  for (std::thread& t : pool) t.join();
  if (outOfMemory) return ErrNoMemory;

  BitWriter all;
  all.Put(0x78, 8);
  all.Put(0xda, 8);
  for (const BitWriter& p : parts) all.Append(p);
  std::vector<uint8_t> out = all.Finish();
  const uint32_t adler = libdeflate_adler32(1, in.data(), in.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(adler >> shift));
  return out;
}

}  // namespace zem::pngdeflate
