#include "pngquant-mod/quantise.h"

#include <libimagequant.h>

#include "pngdeflate/zlib_codec.h"

namespace zem::pngquant {

namespace {

Error LiqError(liq_error e) {
  if (e == LIQ_QUALITY_TOO_LOW) return ErrQualityTooLow;
  if (e == LIQ_OUT_OF_MEMORY) return pngdeflate::ErrNoMemory;
  return Error::New(ErrQuantise.text() + " (libimagequant status " + std::to_string(int{e}) + ")");
}

// Success prints nothing, whatever the library would say.
void Silent(const liq_attr*, const char*, void*) {}

}  // namespace

Result<std::unique_ptr<Palette>> Palette::Make(const Image& img, PaletteSettings s, Quality q) {
  std::unique_ptr<Palette> p(new Palette);
  p->img_ = &img;
  p->attr_ = liq_attr_create();
  if (p->attr_ == nullptr) return pngdeflate::ErrNoMemory;
  liq_set_log_callback(p->attr_, Silent, nullptr);
  if (liq_error e = liq_set_speed(p->attr_, s.speed); e != LIQ_OK) return LiqError(e);
  if (liq_error e = liq_set_max_colors(p->attr_, s.maxColors); e != LIQ_OK) return LiqError(e);
  if (liq_error e = liq_set_quality(p->attr_, q.min, q.max); e != LIQ_OK) return LiqError(e);
  p->image_ = liq_image_create_rgba(p->attr_, img.pixels.data(), static_cast<int>(img.width),
                                    static_cast<int>(img.height), img.gamma);
  if (p->image_ == nullptr) return pngdeflate::ErrNoMemory;
  if (liq_error e = liq_image_quantize(p->image_, p->attr_, &p->result_); e != LIQ_OK) {
    p->result_ = nullptr;
    return LiqError(e);
  }
  // The output keeps the source's gAMA, so its colours stay in that gamma.
  liq_set_output_gamma(p->result_, img.gamma);
  // Taking the palette before any remapping fixes it as quantised: a remap
  // then maps onto it instead of refining it on its own output. That is
  // what Debian's pngquant gets (the same pixels at the same settings),
  // and the refined palette looked worse on sk-camera and sk-brick by both
  // measures (SSIMULACRA 1.03x).
  if (liq_get_palette(p->result_) == nullptr) return Error::New(ErrQuantise.text() + " (no palette)");
  return p;
}

Palette::~Palette() {
  if (result_ != nullptr) liq_result_destroy(result_);
  if (image_ != nullptr) liq_image_destroy(image_);
  if (attr_ != nullptr) liq_attr_destroy(attr_);
}

Result<Indexed> Palette::Remap(float dither) {
  Indexed out;
  out.width = img_->width;
  out.height = img_->height;
  try {
    out.indices.resize(size_t{out.width} * out.height);
  } catch (const std::bad_alloc&) {
    return pngdeflate::ErrNoMemory;
  }
  if (liq_error e = liq_set_dithering_level(result_, dither); e != LIQ_OK) return LiqError(e);
  if (liq_error e = liq_write_remapped_image(result_, image_, out.indices.data(), out.indices.size()); e != LIQ_OK) {
    return LiqError(e);
  }
  const liq_palette* pal = liq_get_palette(result_);
  for (unsigned i = 0; i < pal->count; ++i) {
    const liq_color& c = pal->entries[i];
    out.palette.push_back({c.r, c.g, c.b, c.a});
  }
  return out;
}

int Palette::QuantisationQuality() const { return liq_get_quantization_quality(result_); }

}  // namespace zem::pngquant
