#include "img/thumbnail.h"

#include <memory>
#include <span>

#include "app/log.h"
#include "img/decode.h"
#include "img/exif_strip.h"
#include "img/resample.h"
#include "jpegscale/scale.h"
#include "util/files.h"

namespace zem::img {

namespace {

const Error ErrEmbeddedTooLarge = Error::New("exif: embedded thumbnail too large");
const Error ErrOutOfMemory = Error::New("exif: out of memory");

}  // namespace

Result<std::vector<uint8_t>> GetThumbnail(ReadSeeker& in) {
  Result<std::shared_ptr<JPGChunk>> seg = readExifSegment(in);
  if (!seg.ok()) return seg.err;
  const std::span<const uint8_t> tiff = std::span<const uint8_t>(seg.value->Data()).subspan(kTiffStart);
  Result<ThumbnailPlace> place = findThumbnail(tiff);
  if (!place.ok()) return place.err;
  const auto bytes = tiff.subspan(place.value.offset, place.value.length);
  try {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory;
  }
}

Result<Picture> ThumbnailByExif(const std::string& path) {
  Result<std::shared_ptr<FileReader>> f = FileReader::Open(path);
  if (!f.ok()) return f.err;
  Result<std::vector<uint8_t>> bytes = GetThumbnail(*f.value);
  if (!bytes.ok()) return bytes.err;
  Result<DecodeConfig> cfg = readDecodeConfigBytes(bytes.value);
  if (!cfg.ok()) return cfg.err;
  if (int64_t{cfg.value.width} * cfg.value.height > kMaxEmbeddedThumbnailPixels) return ErrEmbeddedTooLarge;
  return decodeImageBytes(bytes.value);
}

Result<Picture> ThumbnailByEpeg(const std::string& path) {
  Result<std::vector<uint8_t>> jpeg =
      jpegscale::Thumbnail(path, kThumbnailSize, kThumbnailQuality, jpegscale::ScaleFit);
  if (!jpeg.ok()) return jpeg.err;
  return decodeImageBytes(jpeg.value);
}

Result<Picture> ThumbnailByResize(const std::string& path) {
  // The open error is told apart from a decode error, which alone is logged.
  if (Result<util::UniqueFd> fd = util::OpenRegular(path); !fd.ok()) return fd.err;
  Result<Picture> pic = openImage(path);
  if (!pic.ok()) {
    log::Plain("decode failed\n");
    return pic.err;
  }
  int w = pic.value.width, h = pic.value.height;
  if (w <= kThumbnailSize && h <= kThumbnailSize) return pic;
  if (w > kThumbnailSize) {
    h = static_cast<int>(std::max<int64_t>(1, int64_t{h} * kThumbnailSize / w));
    w = kThumbnailSize;
  }
  if (h > kThumbnailSize) {
    w = static_cast<int>(std::max<int64_t>(1, int64_t{w} * kThumbnailSize / h));
    h = kThumbnailSize;
  }
  return Resample(pic.value, w, h);
}

Result<Picture> MakeThumbnail(const std::string& path) {
  Result<DecodeConfig> cfg = readDecodeConfig(path);
  if (!cfg.ok()) return cfg.err;
  if (int64_t{cfg.value.width} * cfg.value.height > kMaxThumbnailPixels) return ErrNoThumbnail;
  if (cfg.value.format != "jpeg") return ThumbnailByResize(path);
  Result<Picture> exif = ThumbnailByExif(path);
  if (exif.ok()) return exif;
  return ThumbnailByEpeg(path);
}

}  // namespace zem::img
