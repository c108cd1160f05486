// The EXIF thumbnail cut on an arbitrary TIFF block inside a well-formed
// stream. The segment must come out either untouched or as a prefix of itself
// with only IFD0's four link bytes zeroed. The thumbnail lookup on the same
// stream must find the segment, stop right after it, and name either no
// thumbnail or bytes inside the block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/log.h"
#include "img/exif_strip.h"
#include "img/jpeg_segments.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zem::log::SetSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size = std::min<size_t>(size, 65533 - 6);
  std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), data, data + size);
  const size_t n = payload.size() + 2;
  std::vector<uint8_t> stream = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(n >> 8), uint8_t(n)};
  stream.insert(stream.end(), payload.begin(), payload.end());
  stream.insert(stream.end(), {0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});

  zem::img::BytesReader reader(stream);
  auto seg = zem::img::readExifSegment(reader);
  if (!seg.ok() || seg.value->Data() != payload || reader.Position() != 6 + payload.size()) std::abort();
  auto place = zem::img::findThumbnail(std::span<const uint8_t>(payload).subspan(zem::img::kTiffStart));
  if (place.ok() && (place.value.length == 0 || uint64_t{place.value.offset} + place.value.length > size)) {
    std::abort();
  }

  auto parsed = zem::img::ParseJPGChunks(stream);
  if (!parsed.ok() || parsed.value.Chunks.size() != 3) std::abort();
  zem::Error err = parsed.value.StripThumbnail();
  const auto& after = parsed.value.Chunks[1]->Data();
  if (after.size() > payload.size()) std::abort();
  if (after.size() < payload.size()) {
    if (err) std::abort();
    // Everything kept is as it was, except four zero bytes (IFD0's link).
    size_t diffs = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] != payload[i]) {
        if (after[i] != 0) std::abort();
        ++diffs;
      }
    }
    if (diffs > 4) std::abort();
    const auto& len = parsed.value.Chunks[1]->length;
    if (len.size() != 2 || size_t(len[0] << 8 | len[1]) != after.size() + 2) std::abort();
  } else if (after != payload) {
    std::abort();
  }
  auto out = parsed.value.Bytes();
  if (!out.ok()) std::abort();
  return 0;
}
