// libimagequant behind values: one palette per (speed, colour limit) for a
// picture, and its remappings at any dithering level.
#pragma once

#include <memory>

#include "app/error.h"
#include "pngquant-mod/png_io.h"

struct liq_attr;
struct liq_image;
struct liq_result;

namespace zem::pngquant {

// The palette cannot reach the quality floor; the program exits 99.
inline const Error ErrQualityTooLow = Error::New("the quality floor cannot be met");
// libimagequant failed for another reason (its status follows the text).
inline const Error ErrQuantise = Error::New("quantisation failed");

// --quality=MIN-MAX on libimagequant's 0..100 scale.
struct Quality {
  int min = 0;
  int max = 100;
};

struct PaletteSettings {
  int speed = 4;  // libimagequant's 1 (slowest, best) .. 10; 4 is its default
  int maxColors = 256;
};

// One palette for one picture. Remap may be called any number of times, from
// one thread at a time; the picture must outlive the palette.
class Palette {
 public:
  static Result<std::unique_ptr<Palette>> Make(const Image& img, PaletteSettings s, Quality q);
  ~Palette();
  Palette(const Palette&) = delete;
  Palette& operator=(const Palette&) = delete;

  // Every pixel mapped to the palette, with Floyd–Steinberg error diffusion
  // scaled by `dither` (0 none .. 1 full), and the palette with it. The
  // palette is the one quantised, for every remap, as Debian's pngquant
  // writes it.
  Result<Indexed> Remap(float dither);
  // libimagequant's quality of the palette, 0..100.
  int QuantisationQuality() const;

 private:
  Palette() = default;
  const Image* img_ = nullptr;
  liq_attr* attr_ = nullptr;
  liq_image* image_ = nullptr;
  liq_result* result_ = nullptr;
};

}  // namespace zem::pngquant
