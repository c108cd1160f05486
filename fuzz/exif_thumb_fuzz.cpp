// EXIF thumbnail extraction on arbitrary bytes: an error, or bytes that lie
// inside the input (the EXIF segment's TIFF block); never a crash or a read
// outside the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "img/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zem::img::BytesReader in(std::vector<uint8_t>(data, data + size));
  auto r = zem::img::GetThumbnail(in);
  if (!r.ok()) {
    if (!r.value.empty()) std::abort();
    return 0;
  }
  // The segment's payload holds at most 65533 bytes, "Exif\0\0" among them.
  if (r.value.empty() || r.value.size() > 65533 - 6) std::abort();
  if (std::search(data, data + size, r.value.begin(), r.value.end()) == data + size) std::abort();
  return 0;
}
