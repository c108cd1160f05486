// The PNG stream as the deflate optimisers see it: the signature, a list of
// checked chunks, the image header and the layout of the filtered image data.
// Everything works on bytes in memory; nothing here opens a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace zem::pngdeflate {

// The stream does not begin with the PNG signature.
inline const Error ErrNotPng = Error::New("not a PNG file");
// A chunk runs past the end of the stream, or the stream ends before IEND.
inline const Error ErrTruncated = Error::New("truncated PNG file");
// A chunk's CRC does not match its type and data.
inline const Error ErrBadCrc = Error::New("CRC error in a PNG chunk");
// IHDR is missing, not first, or holds values the PNG format does not allow.
inline const Error ErrBadHeader = Error::New("invalid PNG header");
// The chunks break an ordering or counting rule (no IDAT, IDAT chunks apart,
// no PLTE for a palette image).
inline const Error ErrBadLayout = Error::New("invalid PNG chunk layout");
// The image data does not inflate to exactly the size the header implies, or
// a row names an unknown filter.
inline const Error ErrBadImageData = Error::New("invalid PNG image data");
// The header declares more pixels than the decode limit allows; refused
// before any image memory is taken.
inline const Error ErrTooManyPixels = Error::New("PNG image too large: more pixels than the decode limit");

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct Chunk {
  std::string_view type;           // four letters, a view into the stream
  std::span<const uint8_t> data;   // a view into the stream
  std::span<const uint8_t> whole;  // length, type, data and CRC as they stand

  bool Is(std::string_view t) const { return type == t; }
  // Critical chunks have an upper-case first letter.
  bool Critical() const { return (type[0] & 0x20) == 0; }
};

// The chunks from after the signature up to and including IEND; bytes after
// IEND are not part of the image and are left out. Each CRC is checked.
Result<std::vector<Chunk>> ParseChunks(std::span<const uint8_t> png);

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t interlace = 0;

  bool Palette() const { return colorType == 3; }
  int Channels() const;
  // Bits per pixel, and the filters' byte distance (at least 1).
  int BitsPerPixel() const { return Channels() * bitDepth; }
  size_t FilterDistance() const { return BitsPerPixel() < 8 ? 1 : size_t(BitsPerPixel() / 8); }
};

// The IHDR data checked against the format's rules and the decode limit.
Result<Header> ParseHeader(std::span<const uint8_t> ihdr);

// One rectangle of filtered rows: the whole image, or one of the seven
// passes of an interlaced image (empty passes are left out).
struct Pass {
  uint32_t rows = 0;
  size_t rowBytes = 0;  // without the filter-type byte
};

std::vector<Pass> Passes(const Header& h);
// The size of the inflated image data: every row with its filter byte.
size_t FilteredSize(std::span<const Pass> passes);

// A chunk serialised: length, type, data and a fresh CRC, appended to `out`.
void AppendChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

}  // namespace zem::pngdeflate
