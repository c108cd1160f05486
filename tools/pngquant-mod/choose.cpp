#include "pngquant-mod/choose.h"

#include "pngquant-mod/palette_order.h"

namespace zem::pngquant {

namespace {

// The deflate level of the written file; advpng or advdef compresses it again.
constexpr int kWriteLevel = 6;

}  // namespace

Result<Choice> Choose(const Image& img, const Request& req) {
  PaletteSettings ps;
  if (req.speed) ps.speed = *req.speed;
  if (req.colors) ps.maxColors = *req.colors;
  Result<std::unique_ptr<Palette>> pal = Palette::Make(img, ps, req.quality);
  if (pal.err) return pal.err;
  Candidate c;
  c.palette = ps;
  c.dither = req.dither.value_or(1.0f);
  Result<Indexed> mapped = pal.value->Remap(c.dither);
  if (mapped.err) return mapped.err;
  OrderPalette(mapped.value);
  c.colors = mapped.value.palette.size();
  c.accepted = true;
  Choice choice;
  Result<std::vector<uint8_t>> png = Encode(mapped.value, img.colorChunks, kWriteLevel);
  if (png.err) return png.err;
  choice.png = std::move(png.value);
  c.estimatedBytes = choice.png.size();
  choice.candidates.push_back(c);
  return choice;
}

void PrintCandidates(const Choice& c, std::FILE* out) {
  for (size_t i = 0; i < c.candidates.size(); ++i) {
    const Candidate& k = c.candidates[i];
    std::fprintf(out, "%s speed=%d colors<=%d dither=%.2f used=%zu bytes~%zu %s\n", i == c.chosen ? "*" : " ",
                 k.palette.speed, k.palette.maxColors, k.dither, k.colors, k.estimatedBytes,
                 k.accepted ? "ok" : k.why.c_str());
  }
}

}  // namespace zem::pngquant
