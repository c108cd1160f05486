#include "task/target_size.h"

#include <limits>
#include <optional>
#include <utility>

#include "app/log.h"
#include "app/printf.h"
#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/png_encode.h"
#include "img/tools/pipelines.h"
#include "jpegscale/scale.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "util/files.h"

namespace zem::task {

const Error errorBinarySearchNotFound = Error::New("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
const Error errorPredictSearchNotFound = Error::New("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
const Error errorCantChangeQuality = Error::New("can't change quality to target size");
const Error errorEmptyResult = Error::New("TARGET_SIZE_EMPTY_RESULT");

namespace {

const CompressJPEGTargetSize kJPEGStrategy;
const CompressPNGTargetSize kPNGStrategy;
const CompressGifTargetSize kGifStrategy;

bool hasTargetDimensions(const CompressOption* opt) {
  return opt != nullptr && opt->targetWidth > 0 && opt->targetHeight > 0;
}

// Option values are 64-bit; the scalers and tools take int. Anything beyond
// int is far beyond any picture and is held at the largest int.
int toInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

Result<img::ToolBytes> jpgResizePreserveExif(const std::string& in, const std::string& out, int w, int h) {
  // The source stays open until the end, so the EXIF segment is read from the
  // very file that was scaled.
  Result<std::shared_ptr<img::FileReader>> src = img::FileReader::Open(in);
  if (!src.ok()) return src.err;
  Result<std::vector<uint8_t>> scaled = jpegscale::Resize(in, w, h);
  if (!scaled.ok()) return {std::move(scaled.value), scaled.err};
  Result<img::JPGChunks> source = img::ParseJPGChunksFromReader(src.value);
  if (!source.ok()) return {std::move(scaled.value), source.err};

  img::ToolBytes bytes = std::move(scaled.value);
  if (std::shared_ptr<img::JPGChunk> exif = source.value.GetExif()) {
    Result<img::JPGChunks> result = img::ParseJPGChunks(bytes);
    if (!result.ok()) return {std::move(bytes), result.err};
    std::optional<img::APP1> view = exif->App1();
    if (Error err = result.value.SetFirstApp1(*view)) return {std::move(bytes), err};
    Result<std::vector<uint8_t>> joined = result.value.Bytes();
    if (!joined.ok()) return joined.err;
    bytes = std::move(joined.value);
  }
  if (!out.empty()) {
    Error err = util::WriteFile(out, bytes);
    return {std::move(bytes), err};
  }
  return bytes;
}

StepResult qualitySearch(int64_t targetFileSize, int64_t tolerantSize, float min, float max, const EncodeAt& encode) {
  QualityBisection search(min, max);
  std::optional<img::ToolBytes> candidate;
  for (;;) {
    std::optional<int> quality = search.Next();
    if (!quality) {
      if (candidate) return {std::move(*candidate), false, {}};
      return {{}, false, errorBinarySearchNotFound};
    }
    Result<img::ToolBytes> r = encode(*quality);
    if (!r.ok()) return {candidate ? std::move(*candidate) : img::ToolBytes{}, false, r.err};
    const int64_t n = static_cast<int64_t>(r.value.size());
    log::Plain(Format("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v\n", n, targetFileSize, tolerantSize,
                      search.mid(), search.min(), search.max()));
    const Verdict v = judgeSize(n, targetFileSize, tolerantSize);
    if (v != Verdict::TooBig) {
      candidate = std::move(r.value);
      if (v == Verdict::InBand) return {std::move(*candidate), false, {}};
    }
    search.Observe(v);
  }
}

Result<img::ToolBytes> predictSearchFrom(int width, int height, int64_t targetFileSize, int64_t tolerantSize,
                                         const ChangeSize& changeSize, const PredictScale& predictScale) {
  ScaleSearch search(width, height, targetFileSize, tolerantSize, predictScale);
  const PixelSize first = search.FirstProbe();
  ProbeResult seed = changeSize(first.width, first.height);
  if (seed.err) return {std::move(seed.bytes), seed.err};
  img::ToolBytes current = std::move(seed.bytes);
  const int64_t firstSize = seed.size;
  search.SetFirstSize(firstSize);

  for (;;) {
    const ScaleSearch::Prediction next = search.Predict();
    if (next.step != ScaleSearch::Step::Probe) return {std::move(current), errorPredictSearchNotFound};
    ProbeResult probe = changeSize(next.size.width, next.size.height);
    if (probe.err) return {std::move(probe.bytes), probe.err};
    current = std::move(probe.bytes);
    const double rs = static_cast<double>(probe.size);
    log::Plain(Format("n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v rs: %v\n", firstSize, targetFileSize,
                      tolerantSize, next.mid, next.min, next.max, rs));
    if (search.Observe(probe.size) == Verdict::InBand) return current;
  }
}

Result<img::ToolBytes> targetSizePredictSearch(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                               const ChangeSize& changeSize, const PredictScale& predictScale) {
  Result<img::Dimensions> dims = img::GetDimensions(in);
  if (!dims.ok()) return dims.err;
  return predictSearchFrom(dims.value.width, dims.value.height, targetFileSize, tolerantSize, changeSize, predictScale);
}

// ---- JPEG

StepResult CompressJPEGTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                     const CompressOption* opt) const {
  if (hasTargetDimensions(opt)) {
    Result<img::ToolBytes> resized = jpgResizePreserveExif(in, out, toInt(opt->targetWidth), toInt(opt->targetHeight));
    if (!resized.ok()) return {{}, false, resized.err};
    Result<img::ToolBytes> r = img::DoCjpeg(out, toInt(opt->initQuality));
    return {std::move(r.value), false, r.err};
  }
  Result<img::ToolBytes> r = img::DoCjpeg(in, img::kJpegQuality);
  return {std::move(r.value), false, r.err};
}

StepResult CompressJPEGTargetSize::findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                                   float min, float max) const {
  // Every probe encodes the same resized picture, never an earlier probe.
  return qualitySearch(targetFileSize, tolerantSize, min, max, [&](int q) { return img::DoCjpeg(in, q); });
}

StepResult CompressJPEGTargetSize::findBestSize(const std::string& in, const std::string& /*out*/,
                                                int64_t targetFileSize, int64_t tolerantSize) const {
  const std::string tmp = in + "try.jpg";
  auto changeSize = [&](int w, int h) -> ProbeResult {
    Result<img::ToolBytes> resized = jpgResizePreserveExif(in, tmp, w, h);
    if (!resized.ok()) {
      // A write that failed part way may have left a piece of the probe.
      removeFile(tmp);
      return {{}, 0, resized.err};
    }
    Result<img::ToolBytes> r = img::DoCjpeg(tmp, img::kJpegQuality);
    removeFile(tmp);
    const auto size = static_cast<int64_t>(r.value.size());
    return {std::move(r.value), size, r.err};
  };
  Result<img::ToolBytes> r = targetSizePredictSearch(in, targetFileSize, tolerantSize, changeSize, kJPEGSizeModel);
  return {std::move(r.value), false, r.err};
}

// ---- PNG

StepResult CompressPNGTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                    const CompressOption* opt) const {
  if (hasTargetDimensions(opt)) {
    Result<img::Picture> resized = img::ResizePNG(in, out, toInt(opt->targetWidth), toInt(opt->targetHeight));
    if (!resized.ok()) return {{}, true, resized.err};
    Result<img::ToolBytes> r = img::CompressPng(out, out);
    return {std::move(r.value), true, r.err};
  }
  Result<img::ToolBytes> r = img::CompressPng(in, out);
  return {std::move(r.value), true, r.err};
}

StepResult CompressPNGTargetSize::findBestQuality(const std::string&, int64_t, int64_t, float, float) const {
  return {{}, false, errorCantChangeQuality};
}

StepResult CompressPNGTargetSize::findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                                               int64_t tolerantSize) const {
  // Each probe rewrites the output file; the accepted one stays there.
  auto changeSize = [&](int w, int h) -> ProbeResult {
    Result<img::Picture> resized = img::ResizePNG(in, out, w, h);
    if (!resized.ok()) return {{}, 0, resized.err};
    Result<img::ToolBytes> r = img::CompressPng(out, out);
    int64_t size = 0;
    Error err = r.err;
    if (r.ok()) {
      Result<int64_t> s = fileSize(out);
      if (s.ok()) {
        size = s.value;
      } else {
        err = s.err;
      }
    }
    if (err) removeFile(out);
    return {std::move(r.value), size, err};
  };
  Result<img::ToolBytes> r = targetSizePredictSearch(in, targetFileSize, tolerantSize, changeSize, kPNGSizeModel);
  return {std::move(r.value), true, r.err};
}

// ---- GIF

StepResult CompressGifTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                    const CompressOption* opt) const {
  if (hasTargetDimensions(opt)) {
    img::GifOption o{out, toInt(opt->targetWidth), toInt(opt->targetHeight)};
    Result<img::ToolBytes> r = img::DoGifsicle(in, o);
    return {std::move(r.value), true, r.err};
  }
  Result<img::ToolBytes> r = img::DoGifsicle(in);
  return {std::move(r.value), false, r.err};
}

StepResult CompressGifTargetSize::findBestQuality(const std::string&, int64_t, int64_t, float, float) const {
  return {{}, false, errorCantChangeQuality};
}

StepResult CompressGifTargetSize::findBestSize(const std::string& in, const std::string& /*out*/,
                                               int64_t targetFileSize, int64_t tolerantSize) const {
  auto changeSize = [&](int w, int h) -> ProbeResult {
    Result<img::ToolBytes> r = img::DoGifsicle(in, img::GifOption{"", w, h});
    const int64_t size = r.ok() ? static_cast<int64_t>(r.value.size()) : 0;
    return {std::move(r.value), size, r.err};
  };
  Result<img::ToolBytes> r = targetSizePredictSearch(in, targetFileSize, tolerantSize, changeSize, kGifSizeModel);
  return {std::move(r.value), false, r.err};
}

// ---- The generic routine and its entries

Result<img::ToolBytes> CompressTargetSize(const std::string& input, const std::string& output, int64_t targetFileSize,
                                          double tolerance, const CompressOption* opt, const ICompress& c) {
  if (targetFileSize <= 0) return errorTargetSizeRequired;
  // Refused in words before anything decodes it: a resize to the target's
  // dimensions decodes the picture here, before any tool. (A header that
  // does not read is left to the steps, as before.)
  if (Result<img::DecodeConfig> header = img::readDecodeConfig(input); header.ok()) {
    if (Error err = img::RefuseTooLarge(header.value)) return err;
  }

  StepResult r = c.tryNormalCompress(input, output, opt);
  if (r.err) return {std::move(r.bytes), r.err};

  int64_t size = static_cast<int64_t>(r.bytes.size());
  if (r.fileWritten) {
    Result<int64_t> s = fileSize(output);
    if (!s.ok()) return s.err;
    size = s.value;
  }
  // A tool that failed with a tolerated warning hands back nothing; an empty
  // file is no picture and must not pass for a result under the budget.
  if (size == 0) {
    removeFile(output);
    return errorEmptyResult;
  }

  const int64_t tolerantSize = tolerantSizeOf(targetFileSize, tolerance);
  if (size - tolerantSize > targetFileSize) {
    if (hasTargetDimensions(opt)) {
      // The first try left the resized picture in the output file.
      r = c.findBestQuality(output, targetFileSize, tolerantSize, static_cast<float>(opt->minQuality),
                            static_cast<float>(opt->maxQuality));
    } else {
      r = c.findBestSize(input, output, targetFileSize, tolerantSize);
    }
    if (r.err) {
      removeFile(output);
      return {std::move(r.bytes), r.err};
    }
  }

  if (!r.fileWritten) {
    Error err = util::WriteFile(output, r.bytes);
    return {std::move(r.bytes), err};
  }
  return std::move(r.bytes);
}

namespace {
Result<std::string> asText(Result<img::ToolBytes> r) { return {std::string(r.value.begin(), r.value.end()), r.err}; }
}  // namespace

Result<std::string> CompressJPEG(const std::string& input, const std::string& output, int64_t targetFileSize,
                                 double tolerance, const CompressOption* opt) {
  return asText(CompressTargetSize(input, output, targetFileSize, tolerance, opt, kJPEGStrategy));
}

Result<std::string> CompressPNG(const std::string& input, const std::string& output, int64_t targetFileSize,
                                double tolerance, const CompressOption* opt) {
  return asText(CompressTargetSize(input, output, targetFileSize, tolerance, opt, kPNGStrategy));
}

Result<std::string> CompressGif(const std::string& input, const std::string& output, int64_t targetFileSize,
                                double tolerance, const CompressOption* opt) {
  return asText(CompressTargetSize(input, output, targetFileSize, tolerance, opt, kGifStrategy));
}

}  // namespace zem::task
