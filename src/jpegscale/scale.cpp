#include "jpegscale/scale.h"

#include "app/printf.h"
#include "jpegscale/scaler.h"

namespace zem::jpegscale {

ThumbSize calcThumbnailSize(int w, int h, int size, ScaleType /*type*/) {
  const int64_t W = w, H = h, n = size;
  if (w > h) {
    if (w > size) return {size, static_cast<int>(H * n / W)};
    return {w, h};
  }
  if (h > size) return {static_cast<int>(W * n / H), size};
  return {w, h};
}

namespace {

Error OpenError(const std::string& path) { return Error::New(Format("Epeg could not open image %s", path)); }

Result<std::vector<uint8_t>> Run(Scaler& s, int width, int height, int quality) {
  s.SetDecodeSize(width, height);
  s.SetQuality(quality);
  std::vector<uint8_t> out;
  if (s.Encode(out) != EncodeResult::Ok) return ErrEncode;
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> Thumbnail(const std::string& path, int size, int quality, ScaleType type) {
  auto s = Scaler::Open(path);
  if (!s) return OpenError(path);
  const ThumbSize t = calcThumbnailSize(s->width(), s->height(), size, type);
  return Run(*s, t.width, t.height, quality);
}

Result<std::vector<uint8_t>> Resize(const std::string& path, int width, int height) {
  auto s = Scaler::Open(path);
  if (!s) return OpenError(path);
  return Run(*s, width, height, 100);
}

}  // namespace zem::jpegscale
