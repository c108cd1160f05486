#include "web/request_head.h"

#include "util/text.h"

namespace zem::web {
namespace {

// Letters, digits and the marks a path may carry unescaped.
constexpr util::ByteSet kKeptInPath = util::ByteSet::Alphanumeric().With("-._~$&+,/:;=@");

}  // namespace

bool DecodePath(std::string_view raw, std::string* path) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = util::HexDigitValue(raw[i + 1]), lo = util::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const int c = hi * 16 + lo;
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '/') {
      out.append(raw.substr(i, 3));
    } else {
      out.push_back(static_cast<char>(c));
    }
    i += 2;
  }
  *path = std::move(out);
  return true;
}

std::string EscapePath(std::string_view path) { return util::PercentEncode(path, kKeptInPath); }

bool FillRequest(const boost::beast::http::request_header<>& head, Request* req) {
  req->method = std::string(head.method_string());
  req->target = std::string(head.target());
  const size_t q = req->target.find('?');
  if (!DecodePath(std::string_view(req->target).substr(0, q), &req->path)) return false;
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);
  req->version = static_cast<int>(head.version());
  for (const auto& f : head) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
  return true;
}

}  // namespace zem::web
