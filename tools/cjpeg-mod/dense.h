// The dense encoder of cjpeg-mod: from decoded samples to quantised DCT
// coefficients and the scan script that codes them in the fewest bytes.
// libjpeg-turbo writes the stream (jpeg_write_coefficients); what is chosen
// here is which coefficients it writes and in which scans.
//
//  - Forward DCT in floating point, samples level-shifted as in T.81 A.3.
//  - Adaptive quantisation: a masking map from the luma samples (the least
//    busy quarter of each block, so an edge beside a flat area does not hide
//    the ringing it makes there) scales each block's rate-distortion trade-off;
//    without trellis it widens the rounding dead zone of busy blocks.
//  - Trellis quantisation: per block, the AC values that minimise
//    bits + mu * distortion under Huffman code lengths measured on the
//    picture's own plainly quantised statistics. Distortion is counted in
//    quantisation steps, so the table's visual weighting of frequencies
//    carries into it, and mu is divided by the block's masking.
//  - Progressive scans: the AC coefficients of each component are split into
//    spectral bands where the optimised Huffman codes of the bands, EOB runs
//    included, cost least (a dynamic programme over candidate band edges).
//
// The work is split by bands of block rows over threads; every block's result
// depends only on the picture, so the bytes are the same for any number of
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace cjpeg {

struct ComponentLayout {
  int h = 1, v = 1;     // sampling factors
  int table = 0;        // quantisation table index
  int mask_source = 0;  // component whose masking map guides this one
  bool chroma = false;
};

struct Settings {
  bool trellis = true;
  bool adaptive = true;
  int threads = 1;
  double mu = 48.0;        // bits per squared quantisation step, at masking 1
  double chroma_mu = 1.0;  // chroma's mu over luma's
  double mask_strength = 1.0;
};

// One component's quantised coefficients, natural order, 64 per block, rows
// of width_in_blocks blocks.
struct Coefficients {
  int width_in_blocks = 0;
  int height_in_blocks = 0;
  std::vector<int16_t> blocks;
};

// A picture ready for quantisation: each component's samples at its own
// resolution, its masking maps, and a sample of its blocks for the look
// estimate. Built once; quantised with as many tables as are tried.
struct Planes;
struct Picture {
  Picture();
  ~Picture();
  Picture(Picture&&) noexcept;
  Picture& operator=(Picture&&) noexcept;
  std::vector<ComponentLayout> components;
  std::unique_ptr<Planes> planes;
};

// `pixels`: `components` samples per pixel, interleaved, rows of `width`.
Picture Analyse(const uint8_t* pixels, int width, int height, const std::vector<ComponentLayout>& components,
                const Settings& settings);

// `tables`: quantisation tables in natural order, by index.
std::vector<Coefficients> Quantise(const Picture& picture, const std::vector<std::vector<uint16_t>>& tables,
                                   const Settings& settings);

// An estimate of how visible the quantisation error of `tables` is, on a
// fixed sample of the picture's blocks: each coefficient's error over its
// visibility threshold (a contrast sensitivity by frequency, raised by the
// coefficient's own contrast as in Watson's DCT masking model), pooled over
// frequencies and components with a 4-norm per block, then over blocks with
// a 3-norm. `encoded`: as Quantise would choose the values (trellis and
// masking per `settings`); otherwise plain rounding, as the baseline
// encoder rounds. Only ratios between two estimates of one picture mean
// anything.
double LookError(const Picture& picture, const std::vector<std::vector<uint16_t>>& tables, const Settings& settings,
                 bool encoded);

struct Scan {
  int count = 0;
  int component[4] = {};
  int ss = 0, se = 63, ah = 0, al = 0;
};

// The scan script for `coefficients` in the fewest bytes; empty when a
// sequential (single interleaved scan) stream is estimated smaller.
std::vector<Scan> ChooseScans(const std::vector<Coefficients>& coefficients,
                              const std::vector<ComponentLayout>& components, int threads);

// Code lengths of an optimal Huffman code for `freq` limited to 16 bits, as
// T.81 Annex K.2 builds them (one code point reserved); 0 for unused symbols.
std::vector<int> HuffmanLengths(const std::vector<uint64_t>& freq);

}  // namespace cjpeg
