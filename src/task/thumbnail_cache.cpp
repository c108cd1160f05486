// The thumbnail cache: one PNG file per record in the "thumbnail" folder of
// the cache folder, made on first request from the original content and
// remembered on the record.
#include <thread>

#include "app/log.h"
#include "img/png_encode.h"
#include "img/thumbnail.h"
#include "task/backups.h"
#include "task/file_ops.h"
#include "task/task_image.h"
#include "util/files.h"
#include "util/paths.h"

namespace zem::task {

ThumbnailSlots::ThumbnailSlots(int slots) : slots_(slots > 1 ? slots : 1) {}

void ThumbnailSlots::Acquire() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return taken_ < slots_; });
  ++taken_;
}

void ThumbnailSlots::Release() {
  {
    std::lock_guard l(mu_);
    --taken_;
  }
  cv_.notify_one();
}

ThumbnailSlots& thumbnailSlots() {
  // Never destroyed: a request may still run while the process ends.
  static ThumbnailSlots* slots = new ThumbnailSlots(static_cast<int>(std::thread::hardware_concurrency()));
  return *slots;
}

Result<std::string> TaskImage::ThumbnailImagePath() {
  {
    // No wait for the record's lock: an existing thumbnail is served at
    // once, also while the image is being compressed.
    std::lock_guard l(state());
    if (hasThumbnail_) return path::Join({thumbnailDir(), cacheNameOf(path_)});
  }
  Error err = initThumbnailPath();
  return Result<std::string>(ThumbnailPath(), err);
}

Error TaskImage::initThumbnailPath() {
  // The record first (a compression of it is waited for, holding nothing
  // else), then a slot: no other image's thumbnail waits behind this one.
  std::lock_guard lock(*this);
  std::string source;
  {
    std::lock_guard l(state());
    // A removed record leaves nothing behind in the cache.
    if (removed_) return img::ErrNoThumbnail;
    // Made by a request that held the record just before this one.
    if (hasThumbnail_) return {};
    source = originalImagePathLocked();
  }
  ThumbnailSlots& slots = thumbnailSlots();
  slots.Acquire();
  struct SlotRelease {
    ThumbnailSlots& s;
    ~SlotRelease() { s.Release(); }
  } release{slots};
  Result<img::Picture> pic = img::MakeThumbnail(source);
  if (pic.err) return pic.err;
  Result<std::vector<uint8_t>> png = img::PNGImageToBytes(pic.value);
  if (png.err) return png.err;
  const std::string dir = thumbnailDir();
  if (Error err = makePrivateDir(dir)) return err;
  const std::string file = path::Join({dir, cacheNameOf(path_)});
  if (Error err = util::WriteFile(file, png.value)) return err;
  std::lock_guard l(state());
  hasThumbnail_ = true;
  return {};
}

}  // namespace zem::task
