#include "pngdeflate/zlib_codec.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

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
