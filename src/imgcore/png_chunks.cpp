#include "imgcore/png_chunks.h"

#include <array>
#include <string_view>

namespace zem::img {

namespace {

// Chunk types whose presence means the picture carries colour information
// that an optimiser must not drop. Exact, case-sensitive.
constexpr std::array<std::string_view, 3> kColorChunkTypes = {"sRGB", "gAMA", "iCCP"};

uint32_t bigEndian32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> b) {
  if (b.size() < 12) return ErrPNGChunkLen;
  // In 64 bits: a length near 2^32 must not wrap into a small chunk.
  const uint64_t n = bigEndian32(b);
  if (b.size() < n + 12) return ErrPNGChunkLen;
  PNGChunk c;
  c.dataLength = b.subspan(0, 4);
  c.typ = b.subspan(4, 4);
  c.data = b.subspan(8, n);
  c.crc = b.subspan(8 + n, 4);
  return c;
}

bool PNGExistColorProfile(std::span<const uint8_t> png) {
  const uint64_t size = png.size();
  // Every chunk is at least 12 bytes, so the position strictly grows and the
  // loop ends; 64-bit positions cannot wrap.
  for (uint64_t pos = 8; pos + 1 < size;) {
    auto chunk = ParsePNGChunk(png.subspan(pos));
    if (!chunk.ok()) return false;
    const std::string_view type(reinterpret_cast<const char*>(chunk.value.typ.data()), 4);
    for (std::string_view want : kColorChunkTypes) {
      if (type == want) return true;
    }
    pos += 12 + chunk.value.data.size();
  }
  return false;
}

}  // namespace zem::img
