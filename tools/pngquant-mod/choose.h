// The choice among candidates: each is a palette (quantiser speed, colour
// limit) remapped at a dithering level, and the output is the smallest one
// that looks no worse than the reference, today's settings (full dithering,
// speed 4, 256 colours).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/error.h"
#include "pngquant-mod/png_io.h"
#include "pngquant-mod/quantise.h"

namespace zem::pngquant {

struct Request {
  Quality quality;
  // Pinned settings (see Invocation).
  std::optional<float> dither;
  std::optional<int> speed;
  std::optional<int> colors;
};

struct Candidate {
  PaletteSettings palette;
  float dither = 1;
  size_t colors = 0;          // palette entries used
  size_t estimatedBytes = 0;  // fast deflate of the filtered rows
  bool measured = false;      // the measures below were taken
  double butteraugli = 0;     // 3-norm against the source
  double ssimulacra = 0;      // multi-scale SSIM in Lab against the source
  double banding = 0;         // Banding::Score's offset, see measure.h
  double contours = 0;        // ... and its steps
  // The reference on the same sample, and the sample's tiles.
  double refButteraugli = 0, refSsimulacra = 0;
  size_t sampledTiles = 0;
  bool accepted = false;
  std::string why;  // a rejection's reason
};

struct Choice {
  std::vector<Candidate> candidates;  // the reference first
  size_t chosen = 0;
  std::vector<uint8_t> png;  // the chosen candidate's file
  // Seconds spent on each step, for --verbose.
  double quantiseSeconds = 0, sourceSeconds = 0, measureSeconds = 0;
  size_t measured = 0;
  // The palette orders' estimated bytes (palette_order.h), and the one kept.
  std::vector<size_t> orderBytes;
  size_t paletteOrder = 0;
};

// The candidates tried for `img`, measured, and the chosen one encoded.
// ErrQualityTooLow when the reference's palette cannot reach the floor.
Result<Choice> Choose(const Image& img, const Request& req);

// One line per candidate, for --verbose and the bench.
void PrintCandidates(const Choice& c, std::FILE* out);

}  // namespace zem::pngquant
