// The header-only read on arbitrary bytes: an error value or a size and one of
// the three decoder names, or "webp" (whose header is read for a result's
// size, though nothing decodes it).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "img/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = zem::img::readDecodeConfigBytes(std::span<const uint8_t>(data, size));
  if (!cfg.ok()) return 0;
  const auto& f = cfg.value.format;
  if (f != "png" && f != "jpeg" && f != "gif" && f != "webp") std::abort();
  if (cfg.value.width < 0 || cfg.value.height < 0) std::abort();
  return 0;
}
