// A full decode of arbitrary bytes: an error value or a consistent picture,
// never a crash, an exit or an allocation past the pixel limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = zem::img::decodeImageBytes(std::span<const uint8_t>(data, size));
  if (!pic.ok()) return 0;
  const auto& p = pic.value;
  if (p.width <= 0 || p.height <= 0) std::abort();
  if (uint64_t(p.width) * uint64_t(p.height) > zem::img::kMaxDecodePixels) std::abort();
  if (p.pixels.size() != p.stride() * size_t(p.height)) std::abort();
  return 0;
}
