#include "pngdeflate/png_stream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "imgcore/decode_limit.h"
#include "imgcore/png_chunks.h"

namespace zem::pngdeflate {

namespace {

uint32_t BigEndian32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The format's limit on a chunk length and on either side of the image.
constexpr uint32_t kMaxPngLength = 0x7fffffff;

// Adam7: the first column and row of each pass and the steps between them.
struct Adam7Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Adam7Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

size_t RowBytes(uint64_t columns, int bitsPerPixel) { return size_t((columns * uint64_t(bitsPerPixel) + 7) / 8); }

}  // namespace

Result<std::vector<Chunk>> ParseChunks(std::span<const uint8_t> png) {
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0) return ErrNotPng;
  std::vector<Chunk> chunks;
  size_t pos = sizeof kSignature;
  for (;;) {
    if (pos >= png.size()) return ErrTruncated;
    Result<img::PNGChunk> c = img::ParsePNGChunk(png.subspan(pos));
    if (c.err) return ErrTruncated;
    const img::PNGChunk& pc = c.value;
    if (BigEndian32(pc.dataLength.data()) > kMaxPngLength) return ErrTruncated;
    if (!std::all_of(pc.typ.begin(), pc.typ.end(), IsLetter)) return ErrBadLayout;
    uint32_t crc = libdeflate_crc32(0, pc.typ.data(), 4);
    crc = libdeflate_crc32(crc, pc.data.data(), pc.data.size());
    if (crc != BigEndian32(pc.crc.data())) return ErrBadCrc;
    Chunk chunk;
    chunk.type = std::string_view(reinterpret_cast<const char*>(pc.typ.data()), 4);
    chunk.data = pc.data;
    chunk.whole = png.subspan(pos, pc.Length());
    chunks.push_back(chunk);
    pos += pc.Length();
    if (chunk.Is("IEND")) return chunks;
  }
}

int Header::Channels() const {
  switch (colorType) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

Result<Header> ParseHeader(std::span<const uint8_t> ihdr) {
  if (ihdr.size() != 13) return ErrBadHeader;
  Header h;
  h.width = BigEndian32(ihdr.data());
  h.height = BigEndian32(ihdr.data() + 4);
  h.bitDepth = ihdr[8];
  h.colorType = ihdr[9];
  h.interlace = ihdr[12];
  const uint8_t compression = ihdr[10], filter = ihdr[11];
  if (h.width == 0 || h.height == 0 || h.width > kMaxPngLength || h.height > kMaxPngLength) return ErrBadHeader;
  if (compression != 0 || filter != 0 || h.interlace > 1) return ErrBadHeader;
  bool depthOk = false;
  switch (h.colorType) {
    case 0:
      depthOk = h.bitDepth == 1 || h.bitDepth == 2 || h.bitDepth == 4 || h.bitDepth == 8 || h.bitDepth == 16;
      break;
    case 3:
      depthOk = h.bitDepth == 1 || h.bitDepth == 2 || h.bitDepth == 4 || h.bitDepth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depthOk = h.bitDepth == 8 || h.bitDepth == 16;
      break;
    default:
      break;
  }
  if (!depthOk) return ErrBadHeader;
  if (uint64_t{h.width} * h.height > img::kMaxDecodePixels) return ErrTooManyPixels;
  return h;
}

std::vector<Pass> Passes(const Header& h) {
  std::vector<Pass> passes;
  if (h.interlace == 0) {
    passes.push_back(Pass{h.height, RowBytes(h.width, h.BitsPerPixel())});
    return passes;
  }
  for (const Adam7Pass& a : kAdam7) {
    if (h.width <= a.x0 || h.height <= a.y0) continue;
    const uint32_t columns = (h.width - a.x0 + a.dx - 1) / a.dx;
    const uint32_t rows = (h.height - a.y0 + a.dy - 1) / a.dy;
    passes.push_back(Pass{rows, RowBytes(columns, h.BitsPerPixel())});
  }
  return passes;
}

size_t FilteredSize(std::span<const Pass> passes) {
  size_t total = 0;
  for (const Pass& p : passes) total += size_t(p.rows) * (p.rowBytes + 1);
  return total;
}

void AppendChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  PutBigEndian32(out, uint32_t(data.size()));
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  PutBigEndian32(out, libdeflate_crc32(0, out.data() + typeAt, 4 + data.size()));
}

}  // namespace zem::pngdeflate
