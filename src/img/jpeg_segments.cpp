#include "img/jpeg_segments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "app/printf.h"
#include "util/files.h"

namespace zem::img {

namespace {

// The first 20 bytes of the XMP identifier ("http://ns.adobe.com/xap/1.0/"),
// shared with the extended-XMP identifier.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/";
static_assert(kXmpPrefix.size() == 20);

constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kAPP1 = 0xE1;
constexpr uint8_t kTEM = 0x01;
constexpr uint8_t kRST0 = 0xD0;
constexpr uint8_t kRST7 = 0xD7;

// Moves the input past a run of 0xFF fill bytes so that it stands on the run's
// last 0xFF, the one that belongs to the marker; elsewhere it stays put. Reads
// ahead in blocks so a long run costs few reads.
Error skipFillBytes(ReadSeeker& r) {
  uint8_t buf[256];
  bool inRun = false;  // every byte read so far was 0xFF
  for (;;) {
    auto got = r.Read(buf, sizeof buf);
    if (!got.ok()) {
      if (!got.err.Is(ErrEOF)) return got.err;
      return inRun ? r.SeekRelative(-1) : Error{};
    }
    const size_t n = got.value;
    size_t k = 0;
    while (k < n && buf[k] == 0xFF) ++k;
    if (k == n) {
      inRun = true;
      continue;
    }
    const size_t back = (inRun || k > 0) ? n - k + 1 : n;
    return r.SeekRelative(-static_cast<int64_t>(back));
  }
}

std::vector<uint8_t> lengthField(size_t payload) {
  const size_t v = payload + 2;
  return {static_cast<uint8_t>((v >> 8) & 0xFF), static_cast<uint8_t>(v & 0xFF)};
}

}  // namespace

int calc(uint8_t hi, uint8_t lo) {
  const int v = (int{hi} << 8) | int{lo};
  return v < 2 ? -1 : v - 2;
}

// ---- inputs ----

Result<size_t> BytesReader::Read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF;
  const size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error BytesReader::SeekRelative(int64_t delta) {
  if (delta < 0 && static_cast<uint64_t>(-delta) > pos_) return Error::New("seek: negative position");
  pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + delta);
  return {};
}

Result<std::span<const uint8_t>> BytesReader::ReadRest() {
  std::span<const uint8_t> rest;
  if (pos_ < data_.size()) rest = std::span<const uint8_t>(data_).subspan(pos_);
  pos_ = std::max(pos_, data_.size());
  return rest;
}

Result<std::shared_ptr<FileReader>> FileReader::Open(const std::string& path) {
  Result<util::UniqueFd> fd = util::OpenRegular(path);
  if (!fd.ok()) return fd.err;
  return std::shared_ptr<FileReader>(new FileReader(fd.value.release(), path));
}

FileReader::~FileReader() { ::close(fd_); }

Result<size_t> FileReader::readFile(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd_, buf + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;  // the bytes already read count; the error comes back on the next call
      return util::PathError("read", path_, errno);
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

Result<size_t> FileReader::Read(uint8_t* buf, size_t n) {
  size_t got = std::min(n, end_ - pos_);
  if (got > 0) std::memcpy(buf, buffer_.data() + pos_, got);
  pos_ += got;
  if (got < n) {
    // The buffer is used up. A large read goes straight to the caller's memory.
    Result<size_t> more;
    if (n - got >= kBufferSize) {
      more = readFile(buf + got, n - got);
    } else {
      buffer_.resize(kBufferSize);
      more = readFile(buffer_.data(), kBufferSize);
      if (more.ok()) {
        pos_ = 0;
        end_ = more.value;
        more.value = std::min(n - got, end_);
        std::memcpy(buf + got, buffer_.data(), more.value);
        pos_ = more.value;
      }
    }
    if (!more.ok() && got == 0) return more.err;
    if (more.ok()) got += more.value;
  }
  if (got == 0 && n > 0) return ErrEOF;
  return got;
}

Error FileReader::SeekRelative(int64_t delta) {
  const int64_t target = static_cast<int64_t>(pos_) + delta;
  if (target >= 0 && target <= static_cast<int64_t>(end_)) {
    pos_ = static_cast<size_t>(target);
    return {};
  }
  // The file's own position is past the buffered bytes.
  const int64_t fromFile = delta - static_cast<int64_t>(end_ - pos_);
  pos_ = end_ = 0;
  if (::lseek(fd_, static_cast<off_t>(fromFile), SEEK_CUR) < 0) return util::PathError("seek", path_, errno);
  return {};
}

Result<std::span<const uint8_t>> FileReader::ReadRest() {
  std::vector<uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  pos_ = end_ = 0;
  size_t got = rest.size();
  struct stat st {};
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (::fstat(fd_, &st) == 0 && pos >= 0 && st.st_size > pos) rest.resize(got + static_cast<size_t>(st.st_size - pos));
  for (;;) {
    if (got == rest.size()) rest.resize(got + (1 << 16));  // the file may have grown
    const ssize_t k = ::read(fd_, rest.data() + got, rest.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return util::PathError("read", path_, errno);
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  rest.resize(got);
  rest_ = std::move(rest);
  return std::span<const uint8_t>(rest_);
}

// ---- segments ----

void JPGChunk::SetData(std::vector<uint8_t> d) {
  data = std::move(d);
  if (data.empty()) {
    length.clear();
  } else {
    length = lengthField(data.size());
  }
}

void JPGChunk::TruncateData(size_t n) {
  if (n >= data.size()) return;
  data.resize(n);
  if (data.empty()) {
    length.clear();
  } else {
    length = lengthField(data.size());
  }
}

std::vector<uint8_t> JPGChunk::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(Length());
  AppendTo(out);
  return out;
}

void JPGChunk::AppendTo(std::vector<uint8_t>& out) const {
  out.insert(out.end(), mark.begin(), mark.end());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), data.begin(), data.end());
}

std::optional<APP1> JPGChunk::App1() const {
  if (Type() != kAPP1) return std::nullopt;
  const auto zero = std::find(data.begin(), data.end(), uint8_t{0});
  if (zero == data.end()) return std::nullopt;
  APP1 view;
  view.Key.assign(data.begin(), zero);
  const size_t at = static_cast<size_t>(zero - data.begin()) + 1;
  view.Value = std::span<const uint8_t>(data.data() + at, data.size() - at);
  view.owner = weak_from_this().lock();
  return view;
}

std::shared_ptr<JPGChunk> APP1::chunk() const {
  std::vector<uint8_t> payload;
  payload.reserve(Key.size() + 1 + Value.size());
  payload.insert(payload.end(), Key.begin(), Key.end());
  payload.push_back(0);
  payload.insert(payload.end(), Value.begin(), Value.end());
  auto c = std::make_shared<JPGChunk>();
  c->SetType(kAPP1);
  c->SetData(std::move(payload));
  return c;
}

// ---- reading ----

namespace {

Result<std::shared_ptr<JPGChunk>> readSegment(ReadSeeker& r, bool reportShort) {
  uint8_t mark[2];
  auto got = r.Read(mark, 2);
  if (!got.ok()) return got.err;
  const size_t n = got.value;
  if (n < 2 || mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) {
    if (Error e = r.SeekRelative(-static_cast<int64_t>(n))) return e;
    return ErrInvalidChunkStart;
  }
  if (mark[1] == kSOI || mark[1] == kEOI || mark[1] == kTEM || (mark[1] >= kRST0 && mark[1] <= kRST7)) {
    return std::make_shared<JPGChunk>(std::vector<uint8_t>{mark[0], mark[1]}, std::vector<uint8_t>{},
                                      std::vector<uint8_t>{});
  }

  uint8_t len[2];
  got = r.Read(len, 2);
  if (!got.ok()) return got.err;
  if (got.value == 1) {
    got = r.Read(len + 1, 1);
    if (!got.ok()) return got.err.Is(ErrEOF) ? ErrUnexpectedEOF : got.err;
  }
  const int size = calc(len[0], len[1]);
  if (size < 0) {
    // The field cannot even count itself: end the list at this marker so the
    // rest of the stream is kept as it is.
    if (Error e = r.SeekRelative(-4)) return e;
    return ErrInvalidChunkStart;
  }

  std::vector<uint8_t> data(static_cast<size_t>(size));
  got = r.Read(data.data(), data.size());
  if (!got.ok()) return got.err;
  if (got.value < data.size()) {
    if (reportShort) log::Plain(Format("data short, total %v, needed %v\n", got.value, data.size()));
    return ErrInvalidChunkStart;
  }
  return std::make_shared<JPGChunk>(std::vector<uint8_t>{mark[0], mark[1]}, std::vector<uint8_t>{len[0], len[1]},
                                    std::move(data));
}

}  // namespace

Result<std::shared_ptr<JPGChunk>> ParserJPGChunkFromReader(ReadSeeker& r) { return readSegment(r, true); }

Error WalkJPGChunks(ReadSeeker& r, const std::function<Walk(std::shared_ptr<JPGChunk>)>& visit, WalkFor purpose) {
  const bool lookup = purpose == WalkFor::Lookup;
  for (bool first = true;; first = false) {
    if (!first && lookup) {
      if (Error e = skipFillBytes(r)) return e;
    }
    auto c = readSegment(r, !lookup);
    if (!c.ok()) return c.err.Is(ErrInvalidChunkStart) ? Error{} : c.err;
    if (visit(std::move(c.value)) == Walk::Stop) return {};
  }
}

Result<JPGChunks> ParseJPGChunksFromReader(std::shared_ptr<ReadSeeker> r) {
  JPGChunks out;
  out.r = r;
  Error err = WalkJPGChunks(*r, [&out](std::shared_ptr<JPGChunk> c) {
    out.Chunks.push_back(std::move(c));
    return out.Chunks.size() < kMaxJpegSegments ? Walk::Next : Walk::Stop;
  });
  if (err) return {std::move(out), err};
  return out;
}

Result<JPGChunks> ParseJPGChunks(std::vector<uint8_t> data) {
  return ParseJPGChunksFromReader(std::make_shared<BytesReader>(std::move(data)));
}

// ---- list operations ----

std::pair<std::shared_ptr<JPGChunk>, int> JPGChunks::Next(const std::function<bool(const JPGChunk&)>& pred) const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (pred(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::shared_ptr<JPGChunk> JPGChunks::GetExif() const {
  return Next([](const JPGChunk& c) {
           auto a = c.App1();
           return a && a->Key == "Exif";
         })
      .first;
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (auto a = Chunks[i]->App1()) return {std::move(a), static_cast<int>(i)};
  }
  return {std::nullopt, -1};
}

Error JPGChunks::SetFirstApp1(const APP1& app1) {
  if (Chunks.empty()) return ErrNoStartOfImage;
  int i = GetFirstApp1().second;
  if (i < 1) i = 1;
  Chunks.insert(Chunks.begin() + i, app1.chunk());
  return {};
}

void JPGChunks::StripXMP() {
  std::erase_if(Chunks, [](const std::shared_ptr<JPGChunk>& c) {
    const auto& d = c->Data();
    return c->Type() == kAPP1 && d.size() >= kXmpPrefix.size() &&
           std::equal(kXmpPrefix.begin(), kXmpPrefix.end(), d.begin(),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  });
}

std::vector<uint8_t> JPGChunks::Data() const {
  size_t total = 0;
  for (const auto& c : Chunks) total += c->Length();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(out);
  return out;
}

Result<std::vector<uint8_t>> JPGChunks::Bytes() {
  if (!left) {
    if (r) {
      auto rest = r->ReadRest();
      if (!rest.ok()) return rest.err;
      left = rest.value;
    } else {
      left.emplace();
    }
  }
  size_t total = left->size();
  for (const auto& c : Chunks) total += c->Length();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& c : Chunks) c->AppendTo(out);
  out.insert(out.end(), left->begin(), left->end());
  return out;
}

}  // namespace zem::img
