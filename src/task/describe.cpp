#include "task/describe.h"

#include "img/decode.h"
#include "img/exif_strip.h"
#include "img/jpeg_segments.h"

namespace zem::task {

namespace {

void sizeOf(const img::DecodeConfig& c, uint32_t* width, uint32_t* height) {
  if (c.width <= 0 || c.height <= 0) return;
  *width = static_cast<uint32_t>(c.width);
  *height = static_cast<uint32_t>(c.height);
}

}  // namespace

ImageDetails DescribeImage(const TaskImage& ti) {
  ImageDetails d;
  d.error = ti.LastError();
  const std::string original = ti.OriginalImagePath();
  if (Result<img::DecodeConfig> c = img::readDecodeConfig(original); c.ok()) {
    sizeOf(c.value, &d.width, &d.height);
    if (c.value.format == "jpeg") {
      if (Result<std::shared_ptr<img::FileReader>> f = img::FileReader::Open(original); f.ok()) {
        d.orientation = img::readJpegOrientation(*f.value);
      }
    }
  }
  const std::string result = ti.CompressedImagePath();
  if (!result.empty()) {
    if (Result<img::DecodeConfig> c = img::readDecodeConfig(result); c.ok()) {
      sizeOf(c.value, &d.resultWidth, &d.resultHeight);
    }
  }
  return d;
}

}  // namespace zem::task
