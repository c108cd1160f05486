#include "web/routes/image.h"

#include <unistd.h>

#include "app/log.h"
#include "task/task_manager.h"
#include "util/files.h"
#include "web/assets/assets.h"
#include "web/file_answer.h"

namespace zem::web {
namespace {

void NotFoundEmpty(RouteContext& c, const char* why) {
  c.RecordError(why);
  c.w.Header().Set("Content-Length", "0");
  c.w.WriteHeader(404);
}

// An original or a compressed picture: its path names a file of the user's,
// or one a link there put in its place, so only a regular file reached
// without following a link at its last element, and only one whose first
// bytes are a picture's, is served; anything else answers as a missing file,
// its reason in the access log.
void ServePicture(RouteContext& c, const std::string& path) {
  if (path.empty()) {
    c.RecordError("no file kept");
    return PlainError(c.w, 404, "404 page not found");
  }
  struct stat st {};
  Result<util::UniqueFd> f = util::OpenRegular(path, &st);
  if (f.err) {
    c.RecordError(f.err.text());
    return PlainError(c.w, 404, "404 page not found");
  }
  char head[kPictureHeadBytes];
  const ssize_t n = ::pread(f.value.get(), head, sizeof head, 0);
  const std::string type = PictureType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  if (type.empty()) {
    c.RecordError("not a picture");
    return PlainError(c.w, 404, "404 page not found");
  }
  ServeOpenFile(c.req, c.w, f.value.get(), st, type);
}

}  // namespace

std::optional<uint64_t> ParseImageId(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void Image(RouteContext& c) {
  auto id = ParseImageId(c.Param("id"));
  if (!id) return NotFoundEmpty(c, "image not found");
  const std::string type = c.Param("type");
  log::Infof("image: %v %v", type, *id);
  auto manager = task::GetManager();
  task::TaskImagePtr image = manager ? manager->GetImage(*id) : nullptr;
  if (!image) return NotFoundEmpty(c, "image not found");

  if (type == "original") {
    // An in-place result without a backup has no original left to serve: the
    // empty path answers 404.
    ServePicture(c, image->OriginalImagePath());
  } else if (type == "thumbnail") {
    Result<std::string> thumb = image->ThumbnailImagePath();
    if (thumb.err) {
      log::Warnf("thumbnail %s %s", image->Path(), thumb.err);
      std::string png = assets::FSMustByte(false, "/no-thumbnail.png");
      c.w.Header().Set("Content-Type", "image/png");
      c.w.Header().Set("Content-Length", std::to_string(png.size()));
      c.w.WriteHeader(200);
      c.w.Write(png);
      return;
    }
    ServeFile(c.req, c.w, thumb.value);
  } else if (type == "compressed") {
    std::string path = image->CompressedImagePath();
    if (path.empty()) return NotFoundEmpty(c, "image not compressed");
    ServePicture(c, path);
  } else {
    NotFoundEmpty(c, "unknown image type");
  }
}

}  // namespace zem::web
