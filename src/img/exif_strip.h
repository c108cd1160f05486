// The minimal TIFF reader of EXIF blocks. It serves JPGChunks::StripThumbnail,
// following the chain of image file directories just far enough to find where
// IFD1 (the thumbnail's directory) begins, and the thumbnail lookup, which
// reads where IFD1 says the embedded JPEG lies. Every read is bounds-checked;
// a looping chain ends at the first offset seen before.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/error.h"
#include "img/jpeg_segments.h"

namespace zem::img {

inline const Error ErrTiffShort = Error::New("tiff length < 8");
inline const Error ErrNotTiff = Error::New("not tiffBuf");
inline const Error ErrTiffOutOfRange = Error::New("tiff: offset out of range");

// Of the thumbnail lookup.
inline const Error ErrNotJpeg = Error::New("exif: not a JPEG stream");
inline const Error ErrNoExif = Error::New("exif: no EXIF data");
inline const Error ErrNoEmbedded = Error::New("exif: no thumbnail in the EXIF data");
inline const Error ErrThumbnailTag = Error::New("exif: thumbnail tag missing or not an integer");
// The same tag twice in IFD1 with different values: which one the writer
// meant cannot be told.
inline const Error ErrThumbnailTagRepeated = Error::New("exif: malformed EXIF data");
inline const Error ErrThumbnailOutside = Error::New("exif: thumbnail outside the EXIF data");

// Where the TIFF block starts in an EXIF payload: after "Exif", 0x00 and one
// more byte.
constexpr size_t kTiffStart = 6;

enum class ByteOrder { Little, Big };

uint16_t readU16(std::span<const uint8_t> b, ByteOrder order);  // b.size() >= 2
uint32_t readU32(std::span<const uint8_t> b, ByteOrder order);  // b.size() >= 4

// One directory. raw runs from the directory's first byte to the end of the
// TIFF block and shares storage with the segment payload.
struct IFD {
  uint16_t TagCount = 0;
  uint16_t EndPosition = 0;    // 2 + 12 * TagCount: where the next-directory link sits
  uint32_t NextIfdOffset = 0;  // as read; 0 when it ends the chain or points past the block
  std::span<uint8_t> raw;
  ByteOrder order = ByteOrder::Little;

  // Writes v in the directory's byte order into the link bytes of raw (the
  // payload changes in place); NextIfdOffset keeps the value read.
  void SetNextIfdOffset(uint32_t v);
};

struct Tiff {
  std::vector<IFD> Ifds;  // IFD0 first, in chain order
  ByteOrder Order = ByteOrder::Little;
  std::span<uint8_t> raw;
};

// Parses the directory at the start of b (b runs to the block's end).
// ErrTiffOutOfRange when the count, entries or link do not fit in b.
Result<IFD> parseIFD(std::span<uint8_t> b, ByteOrder order);
// Parses the header and the whole directory chain. ErrTiffShort, ErrNotTiff or
// ErrTiffOutOfRange; no partial result.
Result<Tiff> parseTiff(std::span<uint8_t> b);
// Whether everything the block's directories reference (IFD0, the EXIF, GPS
// and interoperability directories, their out-of-line values, an IFD0
// thumbnail pointer) lies before offset cut, so that cutting there loses only
// IFD1 and what follows it.
bool onlyThumbnailFrom(const Tiff& tiff, uint32_t cut);

// Where the embedded JPEG thumbnail lies in a TIFF block.
struct ThumbnailPlace {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The place IFD1's JPEGInterchangeFormat and JPEGInterchangeFormatLength
// state: the header must name its byte order ("II" or "MM"); IFD0 and IFD1
// must lie whole in the block (ErrNotTiff, ErrTiffShort, ErrTiffOutOfRange);
// a 0 link from IFD0 is ErrNoEmbedded; each tag must be there with one SHORT
// or LONG value (ErrThumbnailTag), and a repeat of it must carry the same
// value (ErrThumbnailTagRepeated); the bytes must be non-empty and inside the block
// (ErrThumbnailOutside). Only IFD0 and IFD1 are read.
Result<ThumbnailPlace> findThumbnail(std::span<const uint8_t> tiff);

// The orientation (tag 0x0112 of IFD0, one SHORT) of a TIFF block, 1 to 8:
// how the stored pixels are to be turned for display. 1 (as stored) when the
// block has none, does not read, or holds another value: a picture is never
// turned on a guess.
uint16_t exifOrientation(std::span<const uint8_t> tiff);
// The orientation of the JPEG stream read from the input's position, from its
// EXIF segment (readExifSegment); 1 as above, also without one.
uint16_t readJpegOrientation(ReadSeeker& r);

// The EXIF segment of a JPEG stream read from the input's position: the first
// APP1 segment whose payload starts "Exif\0\0" (its TIFF block follows those
// six bytes), looked for from the start of image to the first scan, fill bytes
// passed over. The walk stops right after that segment. ErrNotJpeg when the
// stream does not open with a start of image, ErrNoExif when the segments end
// (or turn malformed) first; a read error comes back as it is.
Result<std::shared_ptr<JPGChunk>> readExifSegment(ReadSeeker& r);

}  // namespace zem::img
