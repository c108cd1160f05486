#include "img/exif_strip.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/log.h"
#include "app/printf.h"
#include "img/jpeg_segments.h"

namespace zem::img {

namespace {

// The thumbnail lookup wants the byte after "Exif\0" to be 0x00 as well.
constexpr uint8_t kExifHeader[kTiffStart] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kAPP1 = 0xE1;
constexpr size_t kEntrySize = 12;

// Tags whose LONG values are offsets of further directories: the EXIF, GPS and
// interoperability directories, and TIFF's SubIFDs.
constexpr uint16_t kTagExifIFD = 0x8769;
constexpr uint16_t kTagGpsIFD = 0x8825;
constexpr uint16_t kTagInteropIFD = 0xA005;
constexpr uint16_t kTagSubIFDs = 0x014A;
// An IFD0 thumbnail pointer and its byte count.
constexpr uint16_t kTagJpegOffset = 0x0201;
constexpr uint16_t kTagJpegLength = 0x0202;
// Pointer arrays this reader does not follow; a directory holding them is not
// cut.
constexpr uint16_t kTagStripOffsets = 0x0111;
constexpr uint16_t kTagTileOffsets = 0x0144;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeIFD = 13;
// Sub-directories nest at most two deep in EXIF (IFD0 -> EXIF -> interop);
// anything deeper is not a layout worth trusting for a cut.
constexpr int kMaxDirDepth = 4;
// More sub-directory pointers in one entry than any real file has.
constexpr uint32_t kMaxSubDirs = 64;

// The byte size of one value of a TIFF field type; 0 for an unknown type.
uint32_t typeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// Checks that a directory at off, with its entries, link and out-of-line
// values, and every directory it points to, ends at or before cut.
class CutChecker {
 public:
  CutChecker(std::span<const uint8_t> block, ByteOrder order, uint32_t cut) : b_(block), order_(order), cut_(cut) {}

  bool dirBefore(uint64_t off, int depth) {
    if (depth > kMaxDirDepth) return false;
    if (!seen_.insert(off).second) return true;  // already checked (a loop of pointers)
    if (off + 2 > cut_) return false;
    const uint64_t n = readU16(b_.subspan(off), order_);
    const uint64_t end = off + 2 + kEntrySize * n + 4;
    if (end > cut_) return false;
    uint64_t jpegOffset = 0, jpegLength = 0;
    bool hasJpeg = false;
    for (uint64_t i = 0; i < n; ++i) {
      const auto e = b_.subspan(off + 2 + kEntrySize * i, kEntrySize);
      const uint16_t tag = readU16(e, order_);
      const uint16_t type = readU16(e.subspan(2), order_);
      const uint64_t count = readU32(e.subspan(4), order_);
      const uint32_t value = readU32(e.subspan(8), order_);
      const uint32_t unit = typeSize(type);
      if (unit == 0) return false;
      const uint64_t size = unit * count;
      if (size > 4 && uint64_t{value} + size > cut_) return false;
      if (tag == kTagStripOffsets || tag == kTagTileOffsets) return false;
      if (tag == kTagJpegOffset) {
        hasJpeg = true;
        jpegOffset = value;
      }
      if (tag == kTagJpegLength) jpegLength = value;
      if (tag == kTagExifIFD || tag == kTagGpsIFD || tag == kTagInteropIFD || tag == kTagSubIFDs || type == kTypeIFD) {
        if (type != kTypeLong && type != kTypeIFD) return false;
        if (count > kMaxSubDirs) return false;
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t at = count == 1 ? off + 2 + kEntrySize * i + 8 : uint64_t{value} + 4 * k;
          if (!dirBefore(readU32(b_.subspan(at), order_), depth + 1)) return false;
        }
      }
    }
    return !hasJpeg || jpegOffset + jpegLength <= cut_;
  }

 private:
  std::span<const uint8_t> b_;
  ByteOrder order_;
  uint64_t cut_;
  std::unordered_set<uint64_t> seen_;
};

struct TiffHeader {
  ByteOrder order = ByteOrder::Little;
  uint32_t ifd0 = 0;
};

// Any mark but "MM" reads as little-endian here; the thumbnail lookup is
// stricter on its own.
Result<TiffHeader> parseTiffHeader(std::span<const uint8_t> b) {
  if (b.size() < 8) return ErrTiffShort;
  TiffHeader h;
  h.order = (b[0] == 'M' && b[1] == 'M') ? ByteOrder::Big : ByteOrder::Little;
  if (readU16(b.subspan(2), h.order) != 42) return ErrNotTiff;
  h.ifd0 = readU32(b.subspan(4), h.order);
  return h;
}

// Where the link to the next directory sits in the directory at the start of
// b, once the count, the entries and the link are known to fit in b.
Result<uint32_t> ifdLinkAt(std::span<const uint8_t> b, ByteOrder order) {
  if (b.size() < 2) return ErrTiffOutOfRange;
  const uint32_t end = 2 + kEntrySize * uint32_t{readU16(b, order)};
  // A directory this long cannot lie in an APP1 payload.
  if (end > 0xFFFF) return ErrTiffOutOfRange;
  if (uint64_t{end} + 4 > b.size()) return ErrTiffOutOfRange;
  return end;
}

}  // namespace

uint16_t readU16(std::span<const uint8_t> b, ByteOrder order) {
  return order == ByteOrder::Big ? static_cast<uint16_t>((b[0] << 8) | b[1])
                                 : static_cast<uint16_t>((b[1] << 8) | b[0]);
}

uint32_t readU32(std::span<const uint8_t> b, ByteOrder order) {
  if (order == ByteOrder::Big) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }
  return (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | uint32_t{b[0]};
}

void IFD::SetNextIfdOffset(uint32_t v) {
  uint8_t* p = raw.data() + EndPosition;
  if (order == ByteOrder::Big) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
}

Result<IFD> parseIFD(std::span<uint8_t> b, ByteOrder order) {
  auto end = ifdLinkAt(b, order);
  if (!end.ok()) return end.err;
  IFD ifd;
  ifd.TagCount = readU16(b, order);
  ifd.EndPosition = static_cast<uint16_t>(end.value);
  ifd.NextIfdOffset = readU32(b.subspan(end.value), order);
  if (ifd.NextIfdOffset > b.size()) ifd.NextIfdOffset = 0;
  ifd.raw = b;
  ifd.order = order;
  return ifd;
}

Result<Tiff> parseTiff(std::span<uint8_t> b) {
  auto header = parseTiffHeader(b);
  if (!header.ok()) return header.err;
  Tiff t;
  t.raw = b;
  t.Order = header.value.order;
  uint64_t off = header.value.ifd0;
  // A chain that comes back to an offset it has seen would never reach a 0
  // link; it ends there instead.
  std::unordered_set<uint64_t> seen;
  for (;;) {
    if (off > b.size()) return ErrTiffOutOfRange;
    auto ifd = parseIFD(b.subspan(off), t.Order);
    if (!ifd.ok()) return ifd.err;
    seen.insert(off);
    t.Ifds.push_back(ifd.value);
    off = ifd.value.NextIfdOffset;
    if (off == 0 || seen.contains(off)) break;
  }
  return t;
}

bool onlyThumbnailFrom(const Tiff& tiff, uint32_t cut) {
  if (tiff.Ifds.empty()) return false;
  const uint64_t off0 = static_cast<uint64_t>(tiff.Ifds[0].raw.data() - tiff.raw.data());
  return CutChecker(tiff.raw, tiff.Order, cut).dirBefore(off0, 0);
}

Result<ThumbnailPlace> findThumbnail(std::span<const uint8_t> b) {
  if (b.size() >= 2 && (b[0] != b[1] || (b[0] != 'I' && b[0] != 'M'))) return ErrNotTiff;
  auto header = parseTiffHeader(b);
  if (!header.ok()) return header.err;
  const ByteOrder order = header.value.order;
  const uint32_t ifd0 = header.value.ifd0;
  if (ifd0 > b.size()) return ErrTiffOutOfRange;
  auto link0 = ifdLinkAt(b.subspan(ifd0), order);
  if (!link0.ok()) return link0.err;
  // A link back to IFD0 reads IFD0 as IFD1; only two directories are read, so
  // it cannot loop.
  const uint32_t ifd1 = readU32(b.subspan(ifd0 + link0.value), order);
  if (ifd1 == 0) return ErrNoEmbedded;
  if (ifd1 > b.size()) return ErrTiffOutOfRange;
  if (auto link1 = ifdLinkAt(b.subspan(ifd1), order); !link1.ok()) return link1.err;

  const uint16_t count = readU16(b.subspan(ifd1), order);
  bool haveOffset = false, haveLength = false;
  ThumbnailPlace place;
  for (uint32_t i = 0; i < count; ++i) {
    const auto e = b.subspan(ifd1 + 2 + kEntrySize * i, kEntrySize);
    const uint16_t tag = readU16(e, order);
    if (tag != kTagJpegOffset && tag != kTagJpegLength) continue;
    const uint16_t type = readU16(e.subspan(2), order);
    if ((type != kTypeShort && type != kTypeLong) || readU32(e.subspan(4), order) != 1) return ErrThumbnailTag;
    // A SHORT sits in the first two bytes of the value field.
    const uint32_t v = type == kTypeShort ? readU16(e.subspan(8), order) : readU32(e.subspan(8), order);
    bool& have = tag == kTagJpegOffset ? haveOffset : haveLength;
    uint32_t& value = tag == kTagJpegOffset ? place.offset : place.length;
    if (have && value != v) return ErrThumbnailTagRepeated;
    have = true;
    value = v;
  }
  if (!haveOffset || !haveLength) return ErrThumbnailTag;
  if (place.length == 0 || uint64_t{place.offset} + place.length > b.size()) return ErrThumbnailOutside;
  return place;
}

uint16_t exifOrientation(std::span<const uint8_t> b) {
  constexpr uint16_t kTagOrientation = 0x0112;
  auto header = parseTiffHeader(b);
  if (!header.ok()) return 1;
  const ByteOrder order = header.value.order;
  const uint32_t ifd0 = header.value.ifd0;
  if (ifd0 > b.size()) return 1;
  if (!ifdLinkAt(b.subspan(ifd0), order).ok()) return 1;  // the entries do not fit
  const uint16_t count = readU16(b.subspan(ifd0), order);
  for (uint32_t i = 0; i < count; ++i) {
    const auto e = b.subspan(ifd0 + 2 + kEntrySize * i, kEntrySize);
    if (readU16(e, order) != kTagOrientation) continue;
    if (readU16(e.subspan(2), order) != kTypeShort || readU32(e.subspan(4), order) != 1) return 1;
    const uint16_t v = readU16(e.subspan(8), order);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

uint16_t readJpegOrientation(ReadSeeker& r) {
  Result<std::shared_ptr<JPGChunk>> seg = readExifSegment(r);
  if (!seg.ok()) return 1;
  return exifOrientation(std::span<const uint8_t>(seg.value->Data()).subspan(kTiffStart));
}

Result<std::shared_ptr<JPGChunk>> readExifSegment(ReadSeeker& r) {
  bool first = true, jpeg = false;
  std::shared_ptr<JPGChunk> exif;
  Error err = WalkJPGChunks(
      r,
      [&](std::shared_ptr<JPGChunk> c) {
        const uint8_t type = c->Type();
        if (std::exchange(first, false)) {
          jpeg = type == kSOI;
          return jpeg ? Walk::Next : Walk::Stop;
        }
        if (type == kSOS || type == kEOI) return Walk::Stop;
        const auto& d = c->Data();
        if (type == kAPP1 && d.size() >= kTiffStart && std::equal(kExifHeader, kExifHeader + kTiffStart, d.begin())) {
          exif = std::move(c);
          return Walk::Stop;
        }
        return Walk::Next;
      },
      WalkFor::Lookup);
  if (exif) return exif;
  // The input ending early is no fault of the reading.
  if (err && !err.Is(ErrEOF) && !err.Is(ErrUnexpectedEOF)) return err;
  return jpeg ? ErrNoExif : ErrNotJpeg;
}

Error JPGChunks::StripThumbnail() {
  for (const auto& c : Chunks) {
    auto app = c->App1();
    if (!app || app->Key != "Exif") continue;
    log::Plain(Format("get exif %v\n", c->Length()));
    std::span<uint8_t> block;
    if (c->data.size() > kTiffStart) block = std::span<uint8_t>(c->data).subspan(kTiffStart);
    auto tiff = parseTiff(block);
    if (!tiff.ok()) return tiff.err;
    if (tiff.value.Ifds.size() < 2) return {};
    IFD& ifd0 = tiff.value.Ifds[0];
    const uint32_t ifd1 = ifd0.NextIfdOffset;
    // Cutting at IFD1 must lose nothing but IFD1 and what follows it; a block
    // laid out otherwise keeps its thumbnail rather than lose tags.
    if (!onlyThumbnailFrom(tiff.value, ifd1)) return ErrThumbnailNotLast;
    ifd0.SetNextIfdOffset(0);
    c->TruncateData(size_t{ifd1} + kTiffStart);
    log::Plain(Format("get exif after %v\n", c->Length()));
  }
  return {};
}

}  // namespace zem::img
