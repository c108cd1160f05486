// The PNG side of pngquant-mod: any PNG the format allows is decoded to 8-bit
// RGBA, and a quantised picture is written back as a palette PNG with the
// source's colour chunks. Works on bytes in memory; opens no file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/error.h"
#include "pngdeflate/png_stream.h"

namespace zem::pngquant {

// libpng refused the image data (its own words follow this text).
inline const Error ErrDecode = Error::New("cannot decode the PNG image data");

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Rgba> pixels;  // row by row
  // The encoding gamma the samples are in (gAMA, or sRGB's 1/2.2).
  double gamma = 0.45455;
  bool translucent = false;  // some pixel has alpha below 255
  // The chunks that say how the colours are to be read (cHRM, gAMA, iCCP,
  // sRGB), serialised as they stood, for the output.
  std::vector<uint8_t> colorChunks;
  const Rgba& At(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// The whole PNG checked (chunks, CRCs, header, the decode limit before any
// pixel memory) and decoded. The error is pngdeflate's for a bad stream, or
// ErrDecode with libpng's message appended for bad image data.
Result<Image> Decode(std::span<const uint8_t> png);

// A palette picture: one index per pixel into `palette`.
struct Indexed {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Rgba> palette;     // at most 256
  std::vector<uint8_t> indices;  // row by row
};

// The fewest bits per index that hold every entry of `palette` (1, 2, 4, 8).
int BitDepth(size_t entries);

// The index rows at the bit depth for the palette's size, each behind its
// filter-type byte 0: the image data before deflate.
std::vector<uint8_t> FilteredRows(const Indexed& img);

// A palette PNG: IHDR, `colorChunks`, PLTE, tRNS (only as long as the last
// translucent entry needs), IDAT deflated at `level`, IEND.
Result<std::vector<uint8_t>> Encode(const Indexed& img, std::span<const uint8_t> colorChunks, int level);

}  // namespace zem::pngquant
