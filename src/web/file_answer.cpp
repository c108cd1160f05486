#include "web/file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/printf.h"
#include "util/fd.h"
#include "util/text.h"

namespace zem::web {
namespace {

bool SendRange(ResponseWriter& w, int fd, uint64_t start, uint64_t length) {
  std::string buf;
  constexpr size_t kChunk = 64 << 10;
  uint64_t off = start;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
    buf.resize(want);
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank: the client sees a short body
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    off += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  w.Write(text);
}

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = util::AsciiLower(base.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".json", "application/json"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

std::string PictureType(std::string_view h) {
  auto starts = [&](std::string_view sig) { return h.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (h.size() >= 14 && starts("RIFF"sv) && h.substr(8, 6) == "WEBPVP"sv) return "image/webp";
  return "";
}

std::string DetectContentType(std::string_view h) {
  if (std::string picture = PictureType(h); !picture.empty()) return picture;
  auto starts = [&](std::string_view sig) { return h.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  if (starts("BM"sv)) return "image/bmp";
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("\x1f\x8b\x08"sv)) return "application/x-gzip";
  std::string_view t = h.substr(0, 512);
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f')) ++i;
  std::string lead = util::AsciiLower(t.substr(i, 14));
  if (lead.rfind("<!doctype html", 0) == 0 || lead.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  if (lead.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  for (unsigned char c : t) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

RangeOutcome ParseRange(std::string_view header, uint64_t size) {
  RangeOutcome out;
  header = util::TrimBlanks(header);
  if (header.empty() || header.substr(0, 6) != "bytes=") return out;
  std::string_view list = header.substr(6);
  bool any_satisfiable = false;
  std::vector<ByteRange> ranges;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = util::TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = util::TrimBlanks(part.substr(0, dash)), b = util::TrimBlanks(part.substr(dash + 1));
    auto num = [](std::string_view v, uint64_t* out_v) {
      if (v.empty() || v.size() > 19) return false;
      uint64_t x = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      *out_v = x;
      return true;
    };
    ByteRange r;
    if (a.empty()) {  // the last N bytes
      uint64_t n;
      if (!num(b, &n)) return {};
      if (n == 0) continue;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t first;
      if (!num(a, &first)) return {};
      if (first >= size) continue;  // not satisfiable on its own
      uint64_t last = size - 1;
      if (!b.empty()) {
        if (!num(b, &last) || last < first) return {};
        if (last >= size) last = size - 1;
      }
      r.start = first;
      r.length = last - first + 1;
    }
    if (size == 0) continue;
    any_satisfiable = true;
    ranges.push_back(r);
  }
  if (!any_satisfiable) {
    out.kind = RangeOutcome::Kind::Unsatisfiable;
    return out;
  }
  out.kind = RangeOutcome::Kind::Ranges;
  out.ranges = std::move(ranges);
  return out;
}

Precondition CheckConditions(const Request& req, std::time_t modtime) {
  std::string ius = req.headers.Get("If-Unmodified-Since");
  if (!ius.empty() && req.headers.Get("If-Match").empty()) {
    if (auto t = util::ParseHttpDate(ius); t && modtime > *t) return Precondition::Failed;
  }
  if (req.method != "GET" && req.method != "HEAD") return Precondition::Proceed;
  std::string ims = req.headers.Get("If-Modified-Since");
  if (!ims.empty() && req.headers.Get("If-None-Match").empty()) {
    if (auto t = util::ParseHttpDate(ims); t && modtime <= *t) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& path) {
  const util::UniqueFd f(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) {
    int e = path.empty() ? ENOENT : errno;
    if (e == ENOENT || e == ENOTDIR) return PlainError(w, 404, "404 page not found");
    if (e == EACCES || e == EPERM) return PlainError(w, 403, "403 Forbidden");
    return PlainError(w, 500, "500 Internal Server Error");
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return PlainError(w, 500, "500 Internal Server Error");
  if (S_ISDIR(st.st_mode)) return PlainError(w, 404, "404 page not found");
  std::string type = TypeByExtension(path);
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(f.get(), head, sizeof head, 0);
    type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  ServeOpenFile(req, w, f.get(), st, type);
}

void ServeOpenFile(Request& req, ResponseWriter& w, int fd, const struct stat& st, const std::string& type) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::time_t modtime = st.st_mtim.tv_sec;

  switch (CheckConditions(req, modtime)) {
    case Precondition::Failed:
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(412);
      return;
    case Precondition::NotModified:
      w.Header().Set("Last-Modified", util::FormatHttpDate(modtime));
      w.WriteHeader(304);
      return;
    case Precondition::Proceed:
      break;
  }

  w.Header().Set("Content-Type", type);
  w.Header().Set("Last-Modified", util::FormatHttpDate(modtime));
  w.Header().Set("Accept-Ranges", "bytes");

  std::string range_header = req.headers.Get("Range");
  if (!range_header.empty()) {
    // If-Range: a range only for the file as the client knew it.
    std::string if_range = req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto t = util::ParseHttpDate(if_range);
      if (!t || modtime != *t) range_header.clear();
    }
  }
  RangeOutcome ranges = ParseRange(range_header, size);
  if (ranges.kind == RangeOutcome::Kind::Unsatisfiable) {
    w.Header().Set("Content-Range", Format("bytes */%d", size));
    PlainError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (ranges.kind == RangeOutcome::Kind::Ranges && ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges[0];
    w.Header().Set("Content-Range", Format("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
    w.Header().Set("Content-Length", std::to_string(r.length));
    w.WriteHeader(206);
    if (req.method != "HEAD" && !SendRange(w, fd, r.start, r.length)) w.CloseAfter();
    return;
  }
  // No range, or several: the whole file.
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (req.method != "HEAD" && !SendRange(w, fd, 0, size)) w.CloseAfter();
}

}  // namespace zem::web
