// The decode limits every reader of a picture's header applies, the service's
// decoders and the tool folder's PNG optimisers alike.
#pragma once

#include <cstdint>

namespace zem::img {

// The most pixels a decode will allocate for. A few hundred bytes of PNG can
// claim 100000 x 100000; such a header is refused before any pixel memory is
// taken. 2^27 pixels covers 100-megapixel medium-format sensors and bounds a
// picture at 512 MiB of RGBA/CMYK samples.
constexpr uint64_t kMaxDecodePixels = uint64_t{1} << 27;

// The most scans a progressive JPEG may have: each scan is a full pass over
// the coefficients, so a few bytes describing thousands of empty scans could
// otherwise cost minutes.
constexpr int kMaxJpegScans = 500;

}  // namespace zem::img
