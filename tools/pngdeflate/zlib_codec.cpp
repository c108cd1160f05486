#include "pngdeflate/zlib_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "pngdeflate/deflate_bits.h"

namespace zem::pngdeflate {

namespace {

using Decompressor = std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>;

Decompressor NewDecompressor() { return Decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor); }

}  // namespace

Deflater::Deflater(int level) : c_(libdeflate_alloc_compressor(level)) {}

Deflater::~Deflater() {
  if (c_ != nullptr) libdeflate_free_compressor(c_);
}

Result<std::vector<uint8_t>> Deflater::Zlib(std::span<const uint8_t> in) {
  if (c_ == nullptr) return ErrNoMemory;
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c_, in.size()));
  const size_t n = libdeflate_zlib_compress(c_, in.data(), in.size(), out.data(), out.size());
  // The bound is a guarantee; a zero means the library broke it.
  if (n == 0) return ErrNoMemory;
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

Result<std::vector<uint8_t>> Deflater::Raw(std::span<const uint8_t> in) {
  if (c_ == nullptr) return ErrNoMemory;
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c_, in.size()));
  const size_t n = libdeflate_deflate_compress(c_, in.data(), in.size(), out.data(), out.size());
  if (n == 0) return ErrNoMemory;
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

Result<std::vector<uint8_t>> SplitZlib(std::span<const uint8_t> in, int level, unsigned parts) {
  parts = std::max(1u, std::min<unsigned>(parts, unsigned(std::max<size_t>(1, in.size()))));
  std::vector<Result<std::vector<uint8_t>>> pieces(parts);
  auto compress = [&](unsigned i) {
    const size_t b = in.size() * i / parts, e = in.size() * (i + 1) / parts;
    try {
      pieces[i] = Deflater(level).Raw(in.subspan(b, e - b));
    } catch (const std::bad_alloc&) {
      pieces[i] = ErrNoMemory;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < parts; ++i) {
    try {
      pool.emplace_back(compress, i);
    } catch (const std::system_error&) {
      compress(i);
    }
  }
  compress(0);
  for (std::thread& t : pool) t.join();

  std::vector<uint8_t> z = {0x78, 0xda};
  for (unsigned i = 0; i < parts; ++i) {
    if (pieces[i].err) return pieces[i].err;
    std::vector<uint8_t>& piece = pieces[i].value;
    if (i + 1 == parts) {
      z.insert(z.end(), piece.begin(), piece.end());
      break;
    }
    // Not final any more, and closed by an empty stored block, which ends
    // on a byte boundary: the next piece follows byte for byte.
    Result<StreamEnd> end = FindStreamEnd(piece);
    if (end.err) return end.err;
    piece[end.value.finalBlockBit / 8] &= uint8_t(~(1u << (end.value.finalBlockBit % 8)));
    BitWriter w;
    w.AppendBits(piece, end.value.endBit);
    w.Put(0, 3);
    const std::vector<uint8_t> bytes = w.Finish();
    z.insert(z.end(), bytes.begin(), bytes.end());
    z.insert(z.end(), {0x00, 0x00, 0xff, 0xff});
  }
  const uint32_t adler = libdeflate_adler32(1, in.data(), in.size());
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(uint8_t(adler >> shift));
  return z;
}

Result<std::vector<uint8_t>> InflateExact(std::span<const uint8_t> in, size_t size) {
  Decompressor d = NewDecompressor();
  if (!d) return ErrNoMemory;
  std::vector<uint8_t> out(size);
  // Without an actual-size argument the library insists on exactly `size`.
  if (libdeflate_zlib_decompress(d.get(), in.data(), in.size(), out.data(), out.size(), nullptr) !=
      LIBDEFLATE_SUCCESS) {
    return ErrBadZlib;
  }
  return out;
}

Result<std::vector<uint8_t>> InflateBounded(std::span<const uint8_t> in, size_t limit) {
  Decompressor d = NewDecompressor();
  if (!d) return ErrNoMemory;
  size_t room = std::min(limit, std::max<size_t>(4096, in.size() * 4));
  for (;;) {
    std::vector<uint8_t> out(room);
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d.get(), in.data(), in.size(), out.data(), room, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return ErrBadZlib;
    if (room >= limit) return ErrInflateLimit;
    room = room > limit / 2 ? limit : room * 2;
  }
}

}  // namespace zem::pngdeflate
