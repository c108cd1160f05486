// A JPEG scaler on libjpeg-turbo that never decodes more than it must: the
// decoder reduces in the DCT domain (M/8) to the smallest size that is still
// at least the output size, nearest-neighbour sampling takes it to the exact
// size, and the encoder writes a fresh baseline JPEG. Decode, resample and
// encode run row by row, so memory stays at a few rows of the reduced picture
// (plus libjpeg's own buffers; a progressive source needs its coefficients).
//
// One Scaler per file and call; nothing is shared between Scalers, so any
// number of them run at once on different threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zem::jpegscale {

// What Encode reports. Every libjpeg fatal error is caught and becomes one of
// these; nothing ends the process.
enum class EncodeResult : int {
  Ok = 0,
  ResampleFailed = 1,  // no memory for the resampling rows
  EncodeFailed = 2,    // the encoder stopped (including running out of memory)
  DecodeFailed = 3,    // the decoder could not be set up for the reduced size
  DecoderFatal = 4,    // the decoder stopped on data it cannot continue with
};

// Quality when SetQuality is never called.
constexpr int kDefaultQuality = 75;
// From this quality on every component is sampled 1x1 (4:4:4); below it the
// encoder's default 2x2 luma sampling (4:2:0) applies.
constexpr int kFullChromaQuality = 90;
// The most memory libjpeg may take for one decode or encode. A baseline
// source needs a few rows; a progressive one keeps all its coefficients
// (2 bytes per sample), which this bounds at sources of about 170 megapixels.
constexpr long kMaxLibjpegMemory = 1L << 30;

// The largest output Encode makes, in pixels (about 134 megapixels, beyond
// any camera). A header of a few bytes can claim 65500 x 65500; encoding
// that at full size would take minutes and gigabytes for nothing.
constexpr int64_t kMaxOutputPixels = int64_t{1} << 27;

// The reduction numerator M: the decoder produces M/8 of the source size.
// s = min(srcW / outW, srcH / outH) (integer divisions) clamped to 1..8, and
// M is the smallest whole number with M * s >= 8. Output sizes below 1 count
// as 1.
int ReductionNumerator(int src_width, int src_height, int out_width, int out_height);
// A source dimension decoded at M/8, rounded up, so the reduced picture is
// never smaller than the output asked for.
int ReducedDimension(int src, int numerator);

class Scaler {
 public:
  // A Scaler for the JPEG at path, its header read; nullptr when the file
  // cannot be opened, is not a JPEG, its header cannot be read, or its width
  // or height is below 1. The file stays open until the Scaler is destroyed.
  static std::unique_ptr<Scaler> Open(const std::string& path);
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  int width() const;
  int height() const;
  // Number of colour components of the source (1 grey, 3 colour, 4 CMYK/YCCK).
  int components() const;

  // Output size; each dimension is clamped to 1..the source's, so a picture
  // is never enlarged. Until set, the output is the source size.
  void SetDecodeSize(int width, int height);
  int out_width() const { return outW_; }
  int out_height() const { return outH_; }
  // JPEG quality of the output, clamped to 0..100.
  void SetQuality(int quality);

  // Decodes, resamples and encodes. On Ok, out holds the complete JPEG; on
  // any other result out is empty. An output over kMaxOutputPixels is
  // refused (DecodeFailed) before anything is decoded. May be called once
  // per Scaler.
  EncodeResult Encode(std::vector<uint8_t>& out);

  // The reduction numerator the last Encode decoded at (0 before).
  int used_numerator() const { return usedM_; }

  // Opaque codec state; public only so the file's setjmp islands can reach it.
  struct State;

 private:
  Scaler();
  std::unique_ptr<State> st_;
  int outW_ = 0;
  int outH_ = 0;
  int quality_ = kDefaultQuality;
  int usedM_ = 0;
  bool encoded_ = false;
};

}  // namespace zem::jpegscale
