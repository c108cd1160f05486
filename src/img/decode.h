// Format detection by content, header-only size reads and full decodes
// through libjpeg-turbo, libpng and giflib. Two namings: content detection
// says "png", "jpg", "gif", "bmp" or ""; the decoders call themselves "png",
// "jpeg" and "gif" (only the thumbnail maker sees those). Nothing here keeps
// state; every call opens and closes its own file, by the one rule for
// pictures (util::OpenRegular): a symbolic link or anything but a regular
// file fails with its refusal (util::errSymbolicLink, errNotRegularFile).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "img/picture.h"
#include "imgcore/decode_limit.h"

namespace zem::img {

// None of the decoders recognises the stream's signature.
inline const Error ErrUnknownFormat = Error::New("image: unknown format");
// The header claims more than kMaxDecodePixels pixels.
inline const Error ErrImageTooLarge = Error::New("image: too many pixels to decode");

// The name for the first four bytes of a file ("" for fewer than four).
std::string DetectBytesFormat(std::span<const uint8_t> b);
// DetectBytesFormat of the file's first four bytes. An open failure (a
// FIFO, device, socket, folder or symbolic link among them) logs the warning
// "!!!DetectFileFormat %v" and is returned; a regular file shorter than four
// bytes gives "" and no error.
Result<std::string> DetectFileFormat(const std::string& path);

struct DecodeConfig {
  int width = 0;
  int height = 0;
  std::string format;  // decoder name: "png", "jpeg" or "gif"; "webp" for a header only
};
// The header's size and the decoder's name; reads the header only. For GIF the
// size is the logical screen. A WebP header (a converted result) is read
// too, for its size: nothing here decodes WebP.
Result<DecodeConfig> readDecodeConfig(const std::string& path);
Result<DecodeConfig> readDecodeConfigBytes(std::span<const uint8_t> b);

// How the refusal of a picture over kMaxDecodePixels begins; the whole text
// reads "the picture is too large: 65000×65000 pixels, more than the 134
// million this service decodes", only the size changing.
inline constexpr std::string_view kTooLargeText = "the picture is too large";
Error TooLargeError(uint64_t width, uint64_t height);
// TooLargeError for a header over kMaxDecodePixels; no error otherwise.
Error RefuseTooLarge(const DecodeConfig& header);

// Whether the picture's header claims no more than kMaxDecodePixels pixels,
// told before a tool is given the picture: the tools allocate what a header
// claims (a 112 KB JPEG declaring 65000×65000 took an encoder past 5 GB),
// and a header costs a few reads. The value is width × height, or 0 when the
// header does not read (not a PNG, JPEG or GIF, or damaged: the tool says
// what is wrong in its own words); the error is TooLargeError. For a GIF the
// size is the logical screen. The descriptor's offset is left as it was; the
// path is opened by util::OpenRegular, whose refusals come back unchanged.
Result<uint64_t> CheckDecodeLimit(int fd);
Result<uint64_t> CheckDecodeLimit(const std::string& path);

// Decodes the whole image: Gray, GrayAlpha, RGB, RGBA or CMYK with 8-bit
// samples, as the source has them (16-bit PNG samples are reduced to 8 bits,
// palettes expanded; CMYK follows the convention 0 = no ink, Adobe's inverted
// storage undone). A GIF gives its first frame drawn on its logical screen
// (RGBA when anything is transparent or uncovered). EXIF orientation is not
// applied. Damaged image data is an error.
Result<Picture> openImage(const std::string& path);
Result<Picture> decodeImageBytes(std::span<const uint8_t> b);

struct Dimensions {
  int width = 0;
  int height = 0;
};
// The size of the fully decoded picture (openImage); {0, 0} and the error on
// failure.
Result<Dimensions> GetDimensions(const std::string& path);

}  // namespace zem::img
