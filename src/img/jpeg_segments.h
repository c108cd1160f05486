// A JPEG stream as its marker segments up to and including the header of the
// first scan, plus everything after that kept verbatim. Used for metadata
// surgery on files another program has encoded: drop XMP, cut the EXIF
// thumbnail, insert an EXIF segment, and write the stream back. Nothing in the
// entropy-coded data is ever looked at, so the work is proportional to the
// header, not the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/error.h"

namespace zem::img {

// Two bytes that do not open a segment; the stream parser takes it as the
// normal end of the segment list.
inline const Error ErrInvalidChunkStart = Error::New("invalid chunk start");
// End of input where a marker, a length field or a payload was expected.
inline const Error ErrEOF = Error::New("EOF");
// End of input in the middle of a length field.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// SetFirstApp1 on an empty list: there is no start of image to follow.
inline const Error ErrNoStartOfImage = Error::New("no start of image");
// StripThumbnail on an EXIF block whose other data lies at or after IFD1:
// cutting at IFD1 would lose it, so the segment is left as it is.
inline const Error ErrThumbnailNotLast = Error::New("exif thumbnail is not last in its block");

constexpr size_t kMaxJpegSegments = 65536;

// A seekable byte input, as the segment reader needs it.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to n bytes. Returns the count; at end of input (nothing read and
  // n > 0) the count is 0 and the error ErrEOF. Other failures pass their own
  // error.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Moves the position by delta (may be negative) from the current one.
  virtual Error SeekRelative(int64_t delta) = 0;
  // Everything from the position to the end, leaving the position at the end.
  // The view stays valid while the reader lives (an in-memory reader lends
  // its own bytes, so the trailing data is never copied twice).
  virtual Result<std::span<const uint8_t>> ReadRest() = 0;
};

// An in-memory input that owns its bytes.
class BytesReader : public ReadSeeker {
 public:
  explicit BytesReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Error SeekRelative(int64_t delta) override;
  Result<std::span<const uint8_t>> ReadRest() override;
  size_t Position() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// A file opened for reading, closed when the reader goes away. Small reads
// (a marker, a length field) are served from a buffer of kBufferSize bytes,
// so walking a header costs a read or two, not three per segment.
class FileReader : public ReadSeeker {
 public:
  // Opened by util::OpenRegular: a symbolic link or anything but a regular
  // file is refused with its error; other open errors read
  // "open <path>: <reason>".
  static Result<std::shared_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Error SeekRelative(int64_t delta) override;
  Result<std::span<const uint8_t>> ReadRest() override;

 private:
  static constexpr size_t kBufferSize = 8192;
  explicit FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Up to n bytes straight from the file; 0 at its end.
  Result<size_t> readFile(uint8_t* buf, size_t n);
  int fd_;
  std::string path_;
  std::vector<uint8_t> rest_;
  std::vector<uint8_t> buffer_;  // bytes read ahead; [pos_, end_) not yet handed out
  size_t pos_ = 0;
  size_t end_ = 0;
};

class JPGChunk;

// A key/value view of an APP1 payload: Key is the text before the first 0x00
// byte, Value the bytes after it. Value shares the payload's storage; the view
// keeps its segment alive but must not outlive an edit of that payload.
struct APP1 {
  std::string Key;
  std::span<const uint8_t> Value;
  std::shared_ptr<const JPGChunk> owner;  // keeps Value's storage alive (may be empty)

  // A new APP1 segment whose payload is Key, 0x00, Value (copied).
  std::shared_ptr<JPGChunk> chunk() const;
};

// One marker segment: the two marker bytes, the length field as read (two
// bytes, or empty for a segment without one) and the payload.
class JPGChunk : public std::enable_shared_from_this<JPGChunk> {
 public:
  JPGChunk() = default;
  JPGChunk(std::vector<uint8_t> mark, std::vector<uint8_t> length, std::vector<uint8_t> data)
      : mark(std::move(mark)), length(std::move(length)), data(std::move(data)) {}

  // The marker type (0 when the marker is incomplete).
  uint8_t Type() const { return mark.size() < 2 ? 0 : mark[1]; }
  void SetType(uint8_t t) { mark = {0xFF, t}; }
  const std::vector<uint8_t>& Data() const { return data; }
  // Sets the payload and keeps the length field equal to its size + 2; an
  // empty payload removes the length field (a bare marker).
  void SetData(std::vector<uint8_t> d);
  // Shortens the payload to n bytes in place (no copy), updating the length
  // field as SetData does.
  void TruncateData(size_t n);
  // The serialised size: marker + length field + payload.
  uint32_t Length() const { return static_cast<uint32_t>(2 + length.size() + data.size()); }
  std::vector<uint8_t> Bytes() const;
  void AppendTo(std::vector<uint8_t>& out) const;
  // The key/value view of an APP1 payload; none for another type or a payload
  // without a 0x00 byte.
  std::optional<APP1> App1() const;

  std::vector<uint8_t> mark;
  std::vector<uint8_t> length;
  std::vector<uint8_t> data;
};

// The segment length a length field declares, as the reader computes it:
// field value - 2, or -1 when the field cannot hold even its own two bytes.
int calc(uint8_t hi, uint8_t lo);

// One parsed stream.
class JPGChunks {
 public:
  // The segments in stream order, shared (never copied) between lists.
  std::vector<std::shared_ptr<JPGChunk>> Chunks;

  // The first segment the predicate accepts and its index; {nullptr, -1}.
  std::pair<std::shared_ptr<JPGChunk>, int> Next(const std::function<bool(const JPGChunk&)>& pred) const;
  // The first segment with an APP1 view whose key is exactly "Exif".
  std::shared_ptr<JPGChunk> GetExif() const;
  // The APP1 view of the first segment that has one, with its index; {none, -1}.
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;
  // Inserts a new APP1 segment built from app1 before the first APP1 segment
  // that has a view, or at index 1 (right after the start of image) when there
  // is none or it is the very first segment. An empty list (the input was not
  // a JPEG) is left as it is: ErrNoStartOfImage.
  Error SetFirstApp1(const APP1& app1);
  // Removes XMP packet and extended-XMP segments.
  void StripXMP();
  // Cuts the thumbnail (IFD1 onwards) out of each EXIF segment; see exif_strip.h.
  Error StripThumbnail();
  // The concatenated segments.
  std::vector<uint8_t> Data() const;
  // The whole stream: segments, then the trailing bytes (read once from the
  // input on the first call).
  Result<std::vector<uint8_t>> Bytes();

  // Internal: set by the parsers. left views bytes owned by r.
  std::shared_ptr<ReadSeeker> r;
  std::optional<std::span<const uint8_t>> left;
};

// Reads one segment at the input's position. The start and end of image, the
// restart markers and TEM carry no length field. ErrInvalidChunkStart for a
// byte pair that does not open a segment (the input is moved back to it), for
// a length field of 0 or 1 (moved back to the marker), and for a payload cut
// short ("data short, total %v, needed %v" on standard output; not moved back).
Result<std::shared_ptr<JPGChunk>> ParserJPGChunkFromReader(ReadSeeker& r);

// What a walk over the segments does after handing one out.
enum class Walk { Next, Stop };
// What the segments are read for. Editing: as ParserJPGChunkFromReader reads
// them, so that the stream is written back as it was read; 0xFF fill bytes in
// front of a marker (which JPEG allows) end the list. Lookup: only to find a
// segment; fill bytes between segments are passed over, however many there
// are, and a payload cut short ends the walk without a line on standard
// output, as the file is not being changed.
enum class WalkFor { Editing, Lookup };
// Reads segments from the input's position one at a time and hands each to
// visit, until visit answers Walk::Stop (the input then stands right after
// that segment, nothing further read), or the list ends as
// ParseJPGChunksFromReader's does at a pair that does not open a segment (no
// error). Any other error of a read comes back.
Error WalkJPGChunks(ReadSeeker& r, const std::function<Walk(std::shared_ptr<JPGChunk>)>& visit,
                    WalkFor purpose = WalkFor::Editing);
// Reads segments until one does not open; the segments read so far come back
// with any other error. The list also ends (as for a pair that does not open a
// segment) after kMaxJpegSegments segments, so a hostile run of bare markers
// cannot turn a few megabytes into gigabytes of segment records; the rest is
// kept verbatim all the same.
Result<JPGChunks> ParseJPGChunksFromReader(std::shared_ptr<ReadSeeker> r);
// The same over bytes in memory (the result owns them).
Result<JPGChunks> ParseJPGChunks(std::vector<uint8_t> data);

}  // namespace zem::img
