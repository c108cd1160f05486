// Compression to a byte budget. The ordinary compression runs first (after a
// resize to the target dimensions when both are given); only when its result
// is too big does a search run: over the JPEG quality when target dimensions
// were given, otherwise over the picture's scale, each next scale predicted
// from the sizes already measured with a per-format power model.
//
// One generic routine, CompressTargetSize, drives a per-format strategy
// (ICompress). The strategies hold no data; one value of each serves every
// call on every worker. Every file touched is named after the input or the
// output path, which the caller makes unique per compression.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/error.h"
#include "img/tools/execute.h"
#include "task/target_search.h"

namespace zem::task {

// The JPEG quality bisection narrowed below 2 without a probe small enough.
extern const Error errorBinarySearchNotFound;  // "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"
// The predicted longer side came within 10 pixels of the lower bound, or the
// size model predicted no usable scale.
extern const Error errorPredictSearchNotFound;  // "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"
// PNG and GIF have no quality to search.
extern const Error errorCantChangeQuality;  // "can't change quality to target size"
// The first try handed back nothing (a tool that failed with a tolerated
// warning): an empty file is no picture, however far under the budget.
extern const Error errorEmptyResult;  // "TARGET_SIZE_EMPTY_RESULT"

// The options of one target-size compression. Target dimensions count only
// when both are greater than 0. The qualities are used by JPEG only. Not to be
// taken for CompressOptions (rpc.proto), the options a caller sends: this one,
// singular, is what the search makes of them for one format (targetOptionFor).
struct CompressOption {
  int64_t targetWidth = 0;
  int64_t targetHeight = 0;
  int64_t initQuality = 0;  // quality of the encode after the resize to the target dimensions
  int64_t minQuality = 0;   // bounds of the quality search
  int64_t maxQuality = 0;
};

// What a strategy step hands back. fileWritten true: the result already sits
// in the output file and `bytes` are incidental; false: the result is `bytes`
// and still has to be written to the output path.
struct StepResult {
  img::ToolBytes bytes;
  bool fileWritten = false;
  Error err;
};

// The per-format strategy of the search.
class ICompress {
 public:
  virtual ~ICompress() = default;
  // Searches the quality of the picture at `in` between min and max.
  virtual StepResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                                     float max) const = 0;
  // Searches the scale of the picture at `in`.
  virtual StepResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                                  int64_t tolerantSize) const = 0;
  // The ordinary compression, after a resize when `opt` gives target dimensions.
  virtual StepResult tryNormalCompress(const std::string& in, const std::string& out,
                                       const CompressOption* opt) const = 0;
};

class CompressJPEGTargetSize final : public ICompress {
 public:
  StepResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                             float max) const override;
  StepResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                          int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& in, const std::string& out, const CompressOption* opt) const override;
};

class CompressPNGTargetSize final : public ICompress {
 public:
  StepResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                             float max) const override;
  StepResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                          int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& in, const std::string& out, const CompressOption* opt) const override;
};

class CompressGifTargetSize final : public ICompress {
 public:
  StepResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                             float max) const override;
  StepResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                          int64_t tolerantSize) const override;
  StepResult tryNormalCompress(const std::string& in, const std::string& out, const CompressOption* opt) const override;
};

// The three entries of the compression flow: CompressTargetSize with the
// format's strategy. On success `output` holds the result. `opt` may be null
// (no target dimensions).
Result<std::string> CompressJPEG(const std::string& input, const std::string& output, int64_t targetFileSize,
                                 double tolerance, const CompressOption* opt);
Result<std::string> CompressPNG(const std::string& input, const std::string& output, int64_t targetFileSize,
                                double tolerance, const CompressOption* opt);
Result<std::string> CompressGif(const std::string& input, const std::string& output, int64_t targetFileSize,
                                double tolerance, const CompressOption* opt);

// The generic routine. A budget of 0 (or below) fails with
// errorTargetSizeRequired before anything runs. After a failed search the
// output file is removed; after a success it holds the result.
Result<img::ToolBytes> CompressTargetSize(const std::string& input, const std::string& output, int64_t targetFileSize,
                                          double tolerance, const CompressOption* opt, const ICompress& c);

// A scale probe: the picture at w x h compressed, with its size in bytes.
struct ProbeResult {
  img::ToolBytes bytes;
  int64_t size = 0;
  Error err;
};
using ChangeSize = std::function<ProbeResult(int w, int h)>;
using PredictScale = std::function<double(double sizePercent)>;

// The scale search over the longer side of the picture at `in` (its
// dimensions come from a full decode). See ScaleSearch in target_search.h.
Result<img::ToolBytes> targetSizePredictSearch(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                               const ChangeSize& changeSize, const PredictScale& predictScale);

// The same search for a picture of known dimensions (no decode).
Result<img::ToolBytes> predictSearchFrom(int width, int height, int64_t targetFileSize, int64_t tolerantSize,
                                         const ChangeSize& changeSize, const PredictScale& predictScale);

// The quality bisection between min and max, encoding with `encode`. Returns
// the first in-band result, else the highest quality that was not too big
// (errorBinarySearchNotFound when none was); an encode failure ends it with
// that error and the candidate held so far.
using EncodeAt = std::function<Result<img::ToolBytes>(int quality)>;
StepResult qualitySearch(int64_t targetFileSize, int64_t tolerantSize, float min, float max, const EncodeAt& encode);

// The JPEG at `in` scaled to exactly w x h, with the source's EXIF segment put
// back as the first APP1 segment, written to `out` unless `out` is empty.
Result<img::ToolBytes> jpgResizePreserveExif(const std::string& in, const std::string& out, int w, int h);

}  // namespace zem::task
