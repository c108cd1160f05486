// The colour-profile scan on arbitrary bytes: it must end, never read outside
// the input, and agree with a plain 64-bit walk of the chunk list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "imgcore/png_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool got = zem::img::PNGExistColorProfile(std::span<const uint8_t>(data, size));
  bool want = false;
  for (uint64_t pos = 8; pos + 1 < size;) {
    if (size - pos < 12) break;
    const uint64_t n =
        uint64_t(data[pos]) << 24 | uint64_t(data[pos + 1]) << 16 | uint64_t(data[pos + 2]) << 8 | data[pos + 3];
    if (size - pos < n + 12) break;
    const char* t = reinterpret_cast<const char*>(data + pos + 4);
    if (!std::memcmp(t, "sRGB", 4) || !std::memcmp(t, "gAMA", 4) || !std::memcmp(t, "iCCP", 4)) {
      want = true;
      break;
    }
    pos += n + 12;
  }
  if (got != want) std::abort();
  return 0;
}
