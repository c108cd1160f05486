// One operation per external tool family, each with its fixed argument list,
// its list of harmless warnings and the steps around the run. Callers hand
// over plain file paths and give every call paths of its own; nothing here
// deletes or restores files after a failure.
//
// Every operation returns result bytes and an error. The bytes are the tool's
// standard output, except for DoCjpeg and Cjpeg, whose bytes are the finished
// JPEG.
//
// Every operation reads its input's header before the first tool runs (see
// CheckDecodeLimit): an input that is a symbolic link or not a regular file
// fails with util::OpenRegular's error, a picture over kMaxDecodePixels with
// TooLargeError, and the tools run within the limits of the picture's size
// (ToolLimitsFor), so a run they stop fails in words.
#pragma once

#include <optional>
#include <string>

#include "app/error.h"
#include "img/picture.h"
#include "img/tools/execute.h"

namespace zem::img {

// CompressWebp on content that is neither JPEG, PNG nor GIF.
inline const Error ErrWebpUnsupportedFormat = Error::New("unsupported format for webp compressions");

// Optional settings of a gifsicle run.
struct GifOption {
  std::string OutputPath;  // empty: the GIF comes back on standard output
  int Width = 0;           // a resize is asked for only when both are > 0
  int Height = 0;
};

// Quantises the PNG at `in` into `out` with pngquant-mod, then optimises
// `out` in place with advdef (the source has a colour profile) or advpng.
// When the quantiser exits with status 99 (quality not reachable), `out`
// becomes a copy of the input and is optimised all the same.
Result<ToolBytes> CompressPng(const std::string& in, const std::string& out);

// One candidate of our quantiser, pinned by its switches (--colors,
// --dither, --speed) instead of the candidates it chooses among itself.
struct PngCandidate {
  int colors = 256;
  double dither = 1;  // 0 none, 1 full Floyd-Steinberg
  int speed = 4;
};
// Quantises the PNG at `in` into `out` as that candidate; nothing else.
Result<ToolBytes> QuantisePngAs(const std::string& in, const std::string& out, const PngCandidate& candidate);
// The recompression CompressPng ends with, of `out`, for the PNG at `in`
// (whose colour profile decides between advdef and advpng).
Result<ToolBytes> RecompressPng(const std::string& in, const std::string& out);

// Encodes the JPEG at `in` with cjpeg-mod at `quality` and returns the JPEG
// without XMP segments and without the EXIF thumbnail. Writes no file.
// "Corrupt JPEG data" warnings of the encoder are forgiven.
Result<ToolBytes> DoCjpeg(const std::string& in, int quality);

// The JPEG quality the service encodes at where no byte budget asks for
// another: the first try of a budget search starts there as well.
inline constexpr int kJpegQuality = 67;

// DoCjpeg at kJpegQuality, written to `out` (0666 before the umask). Prints
// "DoCjpeg <out> err: <error>" or "ioutil.WriteFile <out> err: <error>" on
// standard output when that step fails.
Result<ToolBytes> Cjpeg(const std::string& in, const std::string& out);

// Optimises the GIF at `in` with gifsicle -O5 --lossy=30, into
// option->OutputPath or onto standard output, resized when the option says so.
Result<ToolBytes> DoGifsicle(const std::string& in, const std::optional<GifOption>& option = std::nullopt);

// DoGifsicle into `out`.
Result<ToolBytes> Gifsicle(const std::string& in, const std::string& out);

// Converts the image at `in` to WebP at `out`: gif2webp for GIF content,
// cwebp for JPEG and PNG content, lossless or lossy.
Result<ToolBytes> CompressWebp(const std::string& in, const std::string& out, bool lossless);

// CompressWebp of JPEG or PNG content, lossy at cwebp's `quality` (0 to 100)
// instead of its default.
Result<ToolBytes> CompressWebpAt(const std::string& in, const std::string& out, int quality);

// The picture of the WebP file at `webp`, decoded by dwebp (RGBA, or RGB for
// a picture without alpha), within the tool limits of a picture of `pixels`.
Result<Picture> DecodeWebp(const std::string& webp, uint64_t pixels);

}  // namespace zem::img
