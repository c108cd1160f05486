// A minimal reader of the PNG chunk layout, enough to tell whether a stream
// carries colour information (sRGB, gAMA or iCCP) that an optimiser must keep.
// Works on bytes in memory; parsed chunks are views into those bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/error.h"

namespace zem::img {

inline const Error ErrPNGChunkLen = Error::New("LEN ERROR");

struct PNGChunk {
  std::span<const uint8_t> dataLength;  // 4 bytes, big-endian
  std::span<const uint8_t> data;
  std::span<const uint8_t> crc;  // 4 bytes, read, never verified
  std::span<const uint8_t> typ;  // 4 bytes
  bool dirty = false;

  std::string TypeName() const { return std::string(typ.begin(), typ.end()); }
  // The serialised size: 12 + the data's byte count.
  uint32_t Length() const { return static_cast<uint32_t>(12 + data.size()); }
};

// The chunk at the start of b; ErrPNGChunkLen ("LEN ERROR") when it does not
// fit in b.
Result<PNGChunk> ParsePNGChunk(std::span<const uint8_t> b);

// Whether the PNG stream has a chunk of type sRGB, gAMA or iCCP anywhere
// (the 8-byte signature is not examined). Never fails: a chunk that does not
// fit ends the scan.
bool PNGExistColorProfile(std::span<const uint8_t> png);

}  // namespace zem::img
