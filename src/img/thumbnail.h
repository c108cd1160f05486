// The small picture shown for each included image. For a JPEG the thumbnail
// embedded in its EXIF data comes first, then the DCT-domain scaler, so a
// camera photo is never decoded at full size; PNG and GIF are decoded and
// resampled. Nothing here touches the thumbnail cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/error.h"
#include "img/jpeg_segments.h"
#include "img/picture.h"

namespace zem::img {

// The picture has more than kMaxThumbnailPixels pixels.
inline const Error ErrNoThumbnail = Error::New("image should not produce thumbnail");

// The largest picture that gets a thumbnail: 25 x 1024 x 1024 pixels
// (exactly this many still gets one).
constexpr int64_t kMaxThumbnailPixels = 26214400;
// Side of the square a thumbnail fits into.
constexpr int kThumbnailSize = 120;
// JPEG quality asked of the scaler for thumbnails.
constexpr int kThumbnailQuality = 75;
// An embedded EXIF thumbnail with more pixels than this is not decoded (the
// scaler is used instead): EXIF thumbnails are a few kilobytes, and a bogus
// header must not make the decoder allocate for a full-size picture.
constexpr int64_t kMaxEmbeddedThumbnailPixels = 1024 * 1024;

// The thumbnail picture of the image at path: the header is read first (an
// unrecognised format fails there, a picture over kMaxThumbnailPixels fails
// with ErrNoThumbnail); a JPEG gives its EXIF thumbnail at its stored size,
// or else the scaler's; PNG and GIF are fitted into 120 x 120.
Result<Picture> MakeThumbnail(const std::string& path);

// The EXIF-embedded thumbnail of the JPEG at path, decoded.
Result<Picture> ThumbnailByExif(const std::string& path);

// The JPEG at path scaled by the DCT-domain scaler to fit 120 x 120 (smaller
// pictures keep their size) at quality 75, decoded.
Result<Picture> ThumbnailByEpeg(const std::string& path);

// The picture at path decoded whole and, when either side exceeds 120,
// resampled (Mitchell-Netravali) to fit 120 x 120; smaller ones come back as
// they are. A decode error writes the line "decode failed" to standard output.
Result<Picture> ThumbnailByResize(const std::string& path);

// The bytes that ThumbJPEGInterchangeFormat and ThumbJPEGInterchangeFormatLength
// delimit in the TIFF block of the stream's EXIF segment (the first APP1
// segment that starts "Exif\0\0", looked for before the first scan). Fails
// when there is no such segment, when the EXIF data is malformed, when a tag
// is missing, or when the two delimit bytes outside the TIFF block; see
// readExifSegment and findThumbnail in exif_strip.h. Reads the stream only up
// to the end of that segment.
Result<std::vector<uint8_t>> GetThumbnail(ReadSeeker& in);

}  // namespace zem::img
