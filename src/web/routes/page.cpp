#include "web/routes/page.h"

#include <string>

#include "web/file_answer.h"

namespace zem::web {
namespace {

// Whether an If-None-Match header names `etag` (or is "*").
bool TagMatches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (one == "*" || one == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void ServePageFile(RouteContext& c, const page::File& file) {
  Headers& h = c.w.Header();
  h.Set("Content-Security-Policy", kPagePolicy);
  // The page holds buttons that replace and delete files: no other site may
  // frame it to steer clicks.
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("ETag", std::string(file.etag));
  // Kept, but asked for again each time: a new build answers new bytes at
  // once, an unchanged one answers 304.
  h.Set("Cache-Control", "no-cache");
  if (TagMatches(c.req.headers.Get("If-None-Match"), file.etag)) {
    c.w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", TypeByExtension(file.name));
  h.Set("Content-Length", std::to_string(file.data.size()));
  c.w.WriteHeader(200);
  c.w.Write(file.data);
}

void AddPageRoutes(Router& router) {
  for (const page::File& f : page::Files()) {
    const page::File* file = &f;
    const std::string path = f.name == "index.html" ? "/" : "/" + std::string(f.name);
    router.GET(path, [file](RouteContext& c) { ServePageFile(c, *file); });
  }
}

}  // namespace zem::web
