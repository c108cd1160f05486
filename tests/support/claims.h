// Pictures whose headers claim more than they hold: a few hundred bytes on
// disk that a decoder or a tool would take at their word and allocate for.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace zem::testing {

inline void PutBE32(std::string& s, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>(v >> shift));
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
  std::string c;
  PutBE32(c, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  c += body;
  PutBE32(c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return c;
}

// An 8-bit RGBA PNG whose header claims w x h, with one small IDAT.
inline std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string ihdr;
  PutBE32(ihdr, w);
  PutBE32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  const std::string raw(64, '\0');
  std::string z(compressBound(uLong(raw.size())), '\0');
  uLongf len = uLongf(z.size());
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  z.resize(len);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", z) + PngChunk("IEND", "");
}

// A real JPEG with its frame header patched to claim w x h (the rest of the
// file as it was); empty when no frame header comes before the first scan.
// The segments are walked, so a frame header inside an EXIF thumbnail is
// not mistaken for the picture's.
inline std::string JpegClaiming(std::string jpeg, uint16_t w, uint16_t h) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  size_t i = 2;
  while (i + 9 < jpeg.size() && byte(i) == 0xFF) {
    const unsigned char marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA) break;  // the first scan
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w);
      return jpeg;
    }
    i += 2 + ((size_t{byte(i + 2)} << 8) | byte(i + 3));
  }
  return "";
}

// A one-pixel frame on a logical screen of w x h: 35 bytes.
inline std::string GifScreen(uint16_t w, uint16_t h) {
  std::string g = "GIF89a";
  for (uint16_t v : {w, h}) {
    g.push_back(static_cast<char>(v & 0xff));
    g.push_back(static_cast<char>(v >> 8));
  }
  g += std::string("\x80\x00\x00", 3);                               // a global table of two colours
  g += std::string("\x00\x00\x00\xff\xff\xff", 6);                   // black, white
  g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // 1 x 1 at 0, 0
  g += std::string("\x02\x02\x44\x01\x00\x3b", 6);                   // its pixel, the trailer
  return g;
}

}  // namespace zem::testing
