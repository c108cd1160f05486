#include "img/tools/pipelines.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "app/printf.h"
#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/pam.h"
#include "imgcore/png_chunks.h"
#include "util/files.h"

namespace zem::img {

namespace {

constexpr std::string_view kCjpegWarnings[] = {"Corrupt JPEG data"};
constexpr std::string_view kGifsicleWarnings[] = {"too many colors", "huge GIF, conserving memory",
                                                  "trailing garbage after GIF ignored"};
constexpr std::string_view kWebpWarnings[] = {"bytes"};

Result<ToolBytes> Pngquant(const std::string& in, const std::string& out, const ToolLimits& limits) {
  return Execute("pngquant-mod", {ToolPathArg(in), "--output=" + ToolPathArg(out), "--quality=10-98", "-f"}, limits);
}

Result<ToolBytes> Advdef(const std::string& p, const ToolLimits& limits) {
  return Execute("advdef", {"-z", "-3", ToolPathArg(p)}, limits);
}

Result<ToolBytes> Advpng(const std::string& p, const ToolLimits& limits) {
  return Execute("advpng", {"-z", "-3", ToolPathArg(p)}, limits);
}

// A pipeline's input, opened by the one rule for pictures, and the limits of
// the tools' runs on it from its header (its size raised to `pixels` when a
// run makes it larger).
struct Input {
  util::UniqueFd fd;
  ToolLimits limits;
};

// The input, or the refusal of the picture.
Result<Input> OpenInput(const std::string& in, uint64_t pixels = 0) {
  struct stat st {};
  Result<util::UniqueFd> fd = util::OpenRegular(in, &st);
  if (!fd.ok()) return fd.err;
  Result<uint64_t> header = CheckDecodeLimit(fd.value.get());
  if (header.err) return header.err;
  // A header that did not read stays unknown: the largest picture's limits.
  const uint64_t held = header.value == 0 ? 0 : std::max(pixels, header.value);
  return Input{std::move(fd.value), ToolLimitsFor(held, static_cast<uint64_t>(st.st_size))};
}

// The recompression that ends every PNG pipeline: advdef keeps a colour
// profile's chunks as they are, advpng rewrites the rest.
Result<ToolBytes> FinishPng(const ToolBytes& source, const std::string& out, const ToolLimits& limits) {
  if (PNGExistColorProfile(source)) return Advdef(out, limits);
  return Advpng(out, limits);
}

}  // namespace

Result<ToolBytes> CompressPng(const std::string& in, const std::string& out) {
  Result<Input> input = OpenInput(in);
  if (input.err) return input.err;
  Result<ToolBytes> source = util::ReadRest(input.value.fd.get(), in);
  if (source.err) return source.err;
  // The quantiser's result has the input's pixels, and so does its copy.
  const ToolLimits& limits = input.value.limits;

  Result<ToolBytes> quant = Pngquant(in, out, limits);
  if (quant.err && quant.err.text().find("status 99") != std::string::npos) {
    // The quantiser could not reach the quality: the input goes on unchanged.
    quant.err = util::WriteFile(out, source.value);
  }
  if (quant.err) return quant;
  return FinishPng(source.value, out, limits);
}

Result<ToolBytes> QuantisePngAs(const std::string& in, const std::string& out, const PngCandidate& c) {
  Result<Input> input = OpenInput(in);
  if (input.err) return input.err;
  char dither[16];
  std::snprintf(dither, sizeof dither, "%.2f", std::clamp(c.dither, 0.0, 1.0));
  return Execute("pngquant-mod",
                 {ToolPathArg(in), "--output=" + ToolPathArg(out), "--colors=" + std::to_string(c.colors),
                  std::string("--dither=") + dither, "--speed=" + std::to_string(c.speed), "-f"},
                 input.value.limits);
}

Result<ToolBytes> RecompressPng(const std::string& in, const std::string& out) {
  Result<Input> input = OpenInput(in);
  if (input.err) return input.err;
  Result<ToolBytes> source = util::ReadRest(input.value.fd.get(), in);
  if (source.err) return source.err;
  return FinishPng(source.value, out, input.value.limits);
}

Result<ToolBytes> DoCjpeg(const std::string& in, int quality) {
  Result<Input> input = OpenInput(in);
  if (input.err) return input.err;
  Result<ToolBytes> run = Execute("cjpeg-mod",
                                  {"-optimize", "-quant-baseline", "-quality", std::to_string(quality), "-sample",
                                   "1x1", "-quant-table", "3", ToolPathArg(in)},
                                  input.value.limits);
  run.err = resumeInWarningList(run.err, kCjpegWarnings);
  if (run.err) return run;

  // The parse takes its input by value; the raw bytes stay for the caller in
  // case the encoder's output cannot be parsed.
  Result<JPGChunks> parsed = ParseJPGChunks(run.value);
  if (parsed.err) return Result<ToolBytes>(std::move(run.value), parsed.err);
  JPGChunks& chunks = parsed.value;
  chunks.StripXMP();
  if (Error err = chunks.StripThumbnail()) {
    log::Plain("warning: DoCjpeg StripThumbnail err: " + err.text() + "\n");
  }
  return chunks.Bytes();
}

Result<ToolBytes> Cjpeg(const std::string& in, const std::string& out) {
  Result<ToolBytes> jpeg = DoCjpeg(in, kJpegQuality);
  if (jpeg.err) {
    log::Plain(Format("DoCjpeg %s err: %s\n", out, jpeg.err.text()));
    return jpeg;
  }
  if (Error err = util::WriteFile(out, jpeg.value)) {
    log::Plain(Format("ioutil.WriteFile %s err: %s\n", out, err.text()));
    jpeg.err = err;
  }
  return jpeg;
}

Result<ToolBytes> DoGifsicle(const std::string& in, const std::optional<GifOption>& option) {
  // gifsicle and gif2webp allocate the whole logical screen of a GIF,
  // whatever its frames hold: 35 bytes claiming 65535 x 65535 cost them
  // gigabytes and minutes. Its frames are bounded by the time limit.
  const bool resize = option && option->Width > 0 && option->Height > 0;
  // A resized GIF is held at its new size as well.
  Result<Input> input = OpenInput(in, resize ? uint64_t(option->Width) * uint64_t(option->Height) : 0);
  if (input.err) return input.err;
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(ToolPathArg(option->OutputPath));
  }
  if (resize) args.push_back(Format("--resize=%vx%v", option->Width, option->Height));
  args.push_back(ToolPathArg(in));
  Result<ToolBytes> run = Execute("gifsicle", args, input.value.limits);
  run.err = resumeInWarningList(run.err, kGifsicleWarnings);
  return run;
}

Result<ToolBytes> Gifsicle(const std::string& in, const std::string& out) {
  GifOption option;
  option.OutputPath = out;
  return DoGifsicle(in, option);
}

namespace {

// The WebP encoders' run; `quality` (cwebp's -q) only for JPEG and PNG
// content, whose encoder has one.
Result<ToolBytes> Webp(const std::string& in, const std::string& out, bool lossless, std::optional<int> quality) {
  Result<std::string> format = DetectFileFormat(in);
  if (format.err) return format.err;

  std::string tool;
  std::vector<std::string> args;
  if (format.value == "gif" && !quality) {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (format.value == "jpg" || format.value == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
    if (quality) args.insert(args.end(), {"-q", std::to_string(*quality)});
  } else {
    return ErrWebpUnsupportedFormat;
  }
  Result<Input> input = OpenInput(in);
  if (input.err) return input.err;
  args.insert(args.end(), {"-o", ToolPathArg(out), "--", ToolPathArg(in)});
  Result<ToolBytes> run = Execute(tool, args, input.value.limits);
  run.err = resumeInWarningList(run.err, kWebpWarnings);
  return run;
}

}  // namespace

Result<ToolBytes> CompressWebp(const std::string& in, const std::string& out, bool lossless) {
  return Webp(in, out, lossless, std::nullopt);
}

Result<ToolBytes> CompressWebpAt(const std::string& in, const std::string& out, int quality) {
  return Webp(in, out, false, quality);
}

Result<Picture> DecodeWebp(const std::string& webp, uint64_t pixels) {
  ToolLimits limits = ToolLimitsFor(pixels, 0);
  Result<ToolBytes> run = Execute("dwebp", {"-quiet", ToolPathArg(webp), "-pam", "-o", "-"}, limits);
  if (run.err) return run.err;
  return ParsePam(run.value);
}

}  // namespace zem::img
