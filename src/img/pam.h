// The PAM picture format (netpbm's P7), as dwebp writes a decoded WebP:
// a text header of WIDTH, HEIGHT, DEPTH, MAXVAL and TUPLTYPE lines up to
// ENDHDR, then 8-bit samples row by row.
#pragma once

#include <cstdint>
#include <span>

#include "app/error.h"
#include "img/picture.h"

namespace zem::img {

inline const Error ErrBadPam = Error::New("pam: not a picture of 8-bit grey, grey and alpha, RGB or RGBA samples");

// DEPTH 1 to 4 gives Gray, GrayAlpha, RGB or RGBA; the samples must fill the
// picture, and the size keep within the decode limit.
Result<Picture> ParsePam(std::span<const uint8_t> bytes);

}  // namespace zem::img
