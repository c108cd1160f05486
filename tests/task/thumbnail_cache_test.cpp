// The thumbnail cache of a record: made once from the original content,
// named after the path, private, retried after a failure, served without
// waiting while the record is busy, and gone with the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "img/decode.h"
#include "img/thumbnail.h"
#include "task/backups.h"
#include "task/task_image.h"
#include "task_fixture.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Exists;
using zem::testing::Options;
using zem::testing::Perm;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

class ThumbnailCache : public zem::testing::TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }

  // A record compressed in place, with its backup and its thumbnail made.
  struct Made {
    TaskImagePtr ti;
    std::string thumbnail, backup, path;
  };
  Made CompressedWithThumbnail() {
    Made m;
    m.path = Put("jpeg/goexif-sample1.jpg", "b.jpg");
    m.ti = NewTaskImage(m.path, int64_t(fs::file_size(m.path)));
    m.ti->SetOption(Options());
    EXPECT_FALSE(m.ti->Compress());
    Result<std::string> thumb = m.ti->ThumbnailImagePath();
    EXPECT_FALSE(thumb.err);
    m.thumbnail = thumb.value;
    m.backup = m.ti->BackupPath();
    EXPECT_TRUE(Exists(m.backup));
    return m;
  }
};

TEST_F(ThumbnailCache, MadeOnceNamedAfterThePathInAPrivateFolder) {
  const std::string p = Put("png/imaging-branches.png", "b.png");
  TaskImagePtr ti = NewTaskImage(p, int64_t(fs::file_size(p)));
  Result<std::string> first = ti->ThumbnailImagePath();
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value, cache_ + "/thumbnail/" + cacheNameOf(p));
  EXPECT_EQ(ti->ThumbnailPath(), first.value);
  EXPECT_EQ(Perm(cache_ + "/thumbnail"), 0700u);
  Result<img::DecodeConfig> cfg = img::readDecodeConfig(first.value);
  ASSERT_FALSE(cfg.err);
  EXPECT_EQ(cfg.value.format, "png");
  EXPECT_EQ(cfg.value.width, 120);  // 600 x 400 fitted into 120 x 120
  EXPECT_EQ(cfg.value.height, 80);

  // The second request does not make it again: with the picture gone, the
  // stored path still comes back.
  fs::remove(p);
  Result<std::string> second = ti->ThumbnailImagePath();
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.value, first.value);
}

TEST_F(ThumbnailCache, FailureIsNotCachedAndTheNextRequestTriesAgain) {
  const std::string p = in_ + "/b.png";
  WriteFile(p, "not a picture at all");
  TaskImagePtr ti = NewTaskImage(p, 20);
  Result<std::string> r = ti->ThumbnailImagePath();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(ti->ThumbnailPath(), "");
  EXPECT_FALSE(Exists(cache_ + "/thumbnail/" + cacheNameOf(p)));

  Put("png/sk-horse.png", "b.png");
  r = ti->ThumbnailImagePath();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(Exists(r.value));
}

// After a compression in place the thumbnail still shows the original, made
// from the backup (the in-place WebP result has even removed the file).
TEST_F(ThumbnailCache, MadeFromTheOriginalAfterCompressionInPlace) {
  const std::string p = Put("png/imaging-branches.png", "b.png");
  TaskImagePtr ti = NewTaskImage(p, int64_t(fs::file_size(p)));
  ti->SetOption(Options("", "webp_lossy"));
  ASSERT_FALSE(ti->Compress());
  ASSERT_FALSE(Exists(p));
  Result<std::string> r = ti->ThumbnailImagePath();
  ASSERT_FALSE(r.err) << r.err.text();
  Result<img::DecodeConfig> cfg = img::readDecodeConfig(r.value);
  ASSERT_FALSE(cfg.err);
  EXPECT_EQ(cfg.value.width, 120);
}

// An existing thumbnail is served while the record's lock is held (as it is
// for a whole compression). Were the request to wait for that lock, it would
// never finish here.
TEST_F(ThumbnailCache, ExistingThumbnailDoesNotWaitForTheRecord) {
  const std::string p = Put("png/sk-horse.png", "b.png");
  TaskImagePtr ti = NewTaskImage(p, int64_t(fs::file_size(p)));
  Result<std::string> made = ti->ThumbnailImagePath();
  ASSERT_FALSE(made.err);

  ti->Lock();
  auto later = std::async(std::launch::async, [&] { return ti->ThumbnailImagePath(); });
  const bool ready = later.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ti->Unlock();
  ASSERT_TRUE(ready) << "the request waited for the record's lock";
  EXPECT_EQ(later.get().value, made.value);
}

TEST_F(ThumbnailCache, ForgetDeletesThumbnailAndBackupAndMakesNoMore) {
  const Made m = CompressedWithThumbnail();
  ASSERT_FALSE(HasFailure());

  m.ti->Forget();
  EXPECT_FALSE(Exists(m.thumbnail));
  EXPECT_FALSE(Exists(m.backup));
  EXPECT_EQ(m.ti->ThumbnailPath(), "");
  EXPECT_EQ(m.ti->BackupPath(), "");
  EXPECT_TRUE(Exists(m.path));  // the image file (here the retained result) stays

  Result<std::string> again = m.ti->ThumbnailImagePath();
  EXPECT_TRUE(again.err.Is(img::ErrNoThumbnail));
  EXPECT_FALSE(Exists(m.thumbnail));
}

// A request for the thumbnail of a record in work waits for that record
// alone: the thumbnail of another image is made meanwhile.
TEST_F(ThumbnailCache, ARequestWaitingForItsRecordHoldsNoOtherBack) {
  const std::string a = Put("png/sk-horse.png", "a.png");
  const std::string b = Put("png/sk-phantom.png", "b.png");
  TaskImagePtr busy = NewTaskImage(a, int64_t(fs::file_size(a)));
  TaskImagePtr other = NewTaskImage(b, int64_t(fs::file_size(b)));

  busy->Lock();  // as a compression holds it
  auto waiting = std::async(std::launch::async, [&] { return busy->ThumbnailImagePath(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto made = std::async(std::launch::async, [&] { return other->ThumbnailImagePath(); });
  const bool otherReady = made.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool busyStillWaits = waiting.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  busy->Unlock();
  ASSERT_TRUE(otherReady) << "the other thumbnail waited for the busy record";
  EXPECT_TRUE(busyStillWaits);
  EXPECT_FALSE(made.get().err);
  EXPECT_FALSE(waiting.get().err);
  EXPECT_TRUE(Exists(busy->ThumbnailPath()));
  EXPECT_EQ(thumbnailSlots().Slots(), std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

// A removal never waits for the record: while someone holds it, the backup
// and the thumbnail stay until the holder gives the record back.
TEST_F(ThumbnailCache, ForgetWhileHeldCleansUpWhenGivenBack) {
  const Made m = CompressedWithThumbnail();
  ASSERT_FALSE(HasFailure());

  m.ti->Lock();
  auto forget = std::async(std::launch::async, [&] { m.ti->Forget(); });
  const bool returned = forget.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool keptWhileHeld = Exists(m.backup) && Exists(m.thumbnail);
  m.ti->Unlock();
  ASSERT_TRUE(returned) << "Forget waited for the record";
  EXPECT_TRUE(keptWhileHeld);
  EXPECT_FALSE(Exists(m.backup));
  EXPECT_FALSE(Exists(m.thumbnail));
  EXPECT_EQ(m.ti->BackupPath(), "");
  EXPECT_TRUE(m.ti->ThumbnailImagePath().err.Is(img::ErrNoThumbnail));
}

}  // namespace
}  // namespace zem::task
