// The standard file answer: the whole file with its type and modification
// time, 304 for a conditional request the file has not changed since, 206 for
// one byte range, 416 for a range past the end; 404 for a missing file, 403
// for an unreadable one, 500 otherwise. Files are streamed, never read whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace zem::web {

// A short plain-text answer with its status (404 texts, refusals).
void PlainError(ResponseWriter& w, int status, std::string_view text);

// The content type for a file name's extension, or "" when unknown.
std::string TypeByExtension(std::string_view name);
// The content type sniffed from the first bytes of a file.
std::string DetectContentType(std::string_view head);
// The type of a picture the service serves (PNG, JPEG, GIF or WebP) from
// its first bytes, or "" for anything else. kPictureHeadBytes are enough.
std::string PictureType(std::string_view head);
inline constexpr size_t kPictureHeadBytes = 16;

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
struct RangeOutcome {
  enum class Kind { Whole, Ranges, Unsatisfiable } kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};
// A "bytes=" Range header against a file of `size` bytes. A malformed header
// is ignored (the whole file); ranges that all start past the end are
// unsatisfiable.
RangeOutcome ParseRange(std::string_view header, uint64_t size);

enum class Precondition { Proceed, NotModified, Failed };
// The If-Unmodified-Since / If-Modified-Since outcome for a file modified at
// `modtime` (seconds).
Precondition CheckConditions(const Request& req, std::time_t modtime);

void ServeFile(Request& req, ResponseWriter& w, const std::string& path);
// The same answer for a file already open as `fd` (a regular file, `st` its
// metadata) of content type `type`.
void ServeOpenFile(Request& req, ResponseWriter& w, int fd, const struct stat& st, const std::string& type);

}  // namespace zem::web
