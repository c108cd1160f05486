// The path rules of a record (no disk): where a result goes, when a
// compression counts as in place, the cache names, and the id counter.
#include "task/task_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "task/backups.h"
#include "task/errors.h"
#include "task_fixture.h"
#include "util/text.h"

namespace zem::task {
namespace {

using zem::testing::Options;

struct PathCase {
  const char* path;
  const char* outputDir;
  const char* format;
  uint64_t targetSize;
  bool inPlace;
  const char* outputPath;
};

// cwd "/w" for the relative spellings.
const PathCase kPathCases[] = {
    // In place: the result replaces the original.
    {"/a/b.png", "", "", 0, true, "/a/b.png"},
    {"/a/b.png", "", "png", 0, true, "/a/b.png"},
    {"/a/b.png", "", "jpg", 0, true, "/a/b.png"},
    {"/a/b.png", "", "WEBP_LOSSY", 0, true, "/a/b.png"},  // only the exact names convert
    {"/a/b.png", "", "webp", 0, true, "/a/b.png"},
    // In place WebP: the result lies beside the original.
    {"/a/b.png", "", "webp_lossless", 0, true, "/a/b.png.webp"},
    {"/a/b.png", "", "webp_lossy", 0, true, "/a/b.png.webp"},
    // Another folder.
    {"/a/b.png", "/out", "", 0, false, "/out/b.png"},
    {"/a/b.png", "/out/", "png", 0, false, "/out/b.png"},
    {"/a/b.png", "/out", "webp_lossy", 0, false, "/out/b.png.webp"},
    {"/a/photo.JPG", "/out//x/", "webp_lossless", 0, false, "/out/x/photo.JPG.webp"},
    {"/a/b.png", "/ab", "", 0, false, "/ab/b.png"},
    {"/a/b.png", "/a/b", "", 0, false, "/a/b/b.png"},
    {"/a/b.png", "/", "", 0, false, "/b.png"},
    // The image's own folder in other spellings is in place, never a second
    // path to the same file.
    {"/a/b.png", "/a", "", 0, true, "/a/b.png"},
    {"/a/b.png", "/a/", "", 0, true, "/a/b.png"},
    {"/a/b.png", "/a/.", "webp_lossy", 0, true, "/a/b.png.webp"},
    {"/a/b.png", "/a/../a", "", 0, true, "/a/b.png"},
    {"/a/b.png", "//a", "", 0, true, "/a/b.png"},
    {"/a/b.png", "/a/c/..", "", 0, true, "/a/b.png"},
    {"x/b.png", "/w/x", "", 0, true, "x/b.png"},  // relative image, absolute folder
    {"x/b.png", "./x/", "", 0, true, "x/b.png"},
    {"/w/x/b.png", "x", "", 0, true, "/w/x/b.png"},  // absolute image, relative folder
    {"b.png", ".", "", 0, true, "b.png"},
    {"b.png", "/w", "", 0, true, "b.png"},
    // A byte budget writes the input's format: the name keeps its extension.
    {"/a/b.png", "", "webp_lossy", 1000, true, "/a/b.png"},
    {"/a/b.png", "/out", "webp_lossless", 1000, false, "/out/b.png"},
};

TEST(TaskImagePaths, OutputPathTable) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(::testing::Message() << c.path << " dir=" << c.outputDir << " format=" << c.format);
    auto o = Options(c.outputDir, c.format, c.targetSize);
    const bool inPlace = isReplacingIn(c.path, o.get(), "/w");
    EXPECT_EQ(inPlace, c.inPlace);
    EXPECT_EQ(outputPathOf(c.path, o.get(), inPlace), c.outputPath);
  }
}

// Through a record, with the service's own working folder.
TEST(TaskImagePaths, RecordDerivesPathsFromStoredOptions) {
  const std::string cwd = std::filesystem::current_path().string();
  for (const PathCase& c : kPathCases) {
    std::string path = c.path;
    std::string dir = c.outputDir;
    // The relative cases were written for cwd "/w".
    auto fromW = [&](std::string& s) {
      if (s.rfind("/w", 0) == 0 && (s.size() == 2 || s[2] == '/')) s = cwd + s.substr(2);
    };
    std::string want = c.outputPath;
    fromW(path);
    fromW(dir);
    fromW(want);
    SCOPED_TRACE(path + " dir=" + dir + " format=" + c.format);
    TaskImagePtr ti = NewTaskImage(path, 100);
    ti->SetOption(Options(dir, c.format, c.targetSize));
    EXPECT_EQ(ti->OutputPath(), want);
    EXPECT_EQ(ti->isReplacing(), c.inPlace);
    EXPECT_EQ(ti->isReplacingWithDifferentFormat(), c.inPlace && want != path);
    // Nothing is retained yet: the original is at Path, no result exists.
    EXPECT_EQ(ti->OriginalImagePath(), path);
    EXPECT_EQ(ti->CompressedImagePath(), "");
  }
}

TEST(TaskImagePaths, NoOptionsCountAsEmptyOptions) {
  TaskImagePtr ti = NewTaskImage("/a/b.png", 10);
  EXPECT_EQ(ti->Option(), nullptr);
  EXPECT_EQ(ti->OutputPath(), "/a/b.png");
  EXPECT_TRUE(ti->isReplacing());
  EXPECT_FALSE(ti->isReplacingWithDifferentFormat());
  ti->SetOption(nullptr);
  ASSERT_NE(ti->Option(), nullptr);
  EXPECT_EQ(ti->Option()->output_dir(), "");
}

TEST(TaskImagePaths, CacheNamesArePaddedUrlSafeBase64OfThePath) {
  EXPECT_EQ(cacheNameOf("/a/b.png"), "L2EvYi5wbmc=");
  EXPECT_EQ(cacheNameOf("/a/\xfb\xff?.png"), "L2Ev-_8_LnBuZw==");  // no "/" or "+" in a name
  EXPECT_NE(cacheNameOf("/a/b.png"), cacheNameOf("/a/b.PNG"));
}

// Names made from a path stay as they were (existing caches keep working)
// while "sync." before them and a kept-aside ".N" after them fit in 255
// bytes; longer paths get a fixed-length name that only the index maps back.
TEST(TaskImagePaths, LongPathsGetAFixedLengthName) {
  struct Case {
    size_t length;
    bool plain;
  } cases[] = {{1, true}, {179, true}, {180, true}, {181, false}, {189, false}, {300, false}, {4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string p = "/" + std::string(c.length - 1, 'x');
    const std::string name = cacheNameOf(p);
    EXPECT_LE(("sync." + name + ".100000").size(), 255u);
    if (c.plain) {
      EXPECT_EQ(name, util::Base64UrlEncode(p));
      EXPECT_EQ(pathOfBackupName(name), p);
      EXPECT_EQ(pathOfBackupName("sync." + name + ".12"), p);
    } else {
      EXPECT_EQ(name.size(), 33u);
      EXPECT_EQ(name[0], 'h');
      EXPECT_EQ(pathOfBackupName(name), std::nullopt);
      EXPECT_EQ(cacheNameOf(p), name);  // the same path, the same name
      EXPECT_NE(cacheNameOf(p + "y"), name);
    }
  }
  // Names that are no backup's: no path is made up for them.
  for (const char* bad : {"L2EvYi5wbmc", "L2EvYi5wbmc=.x", "L2EvYi5wbmc=.", "index", "sync.", "a.tmp"}) {
    EXPECT_EQ(pathOfBackupName(bad), std::nullopt) << bad;
  }
}

TEST(TaskImage, NewRecordsStartEmptyAndIdsNeverRepeat) {
  TaskImagePtr first = NewTaskImage("/a/b.png", 1234);
  EXPECT_EQ(first->Path(), "/a/b.png");
  EXPECT_EQ(first->OriginalSize(), 1234);
  EXPECT_EQ(first->CompressedSize(), 0);
  EXPECT_FALSE(first->IsCompressed());
  EXPECT_EQ(first->BackupPath(), "");
  EXPECT_EQ(first->ThumbnailPath(), "");
  EXPECT_GE(first->ID(), 1u);

  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewTaskImage("/p", 0)->ID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : ids) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // Every id handed out once, one after another with no gap.
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), first->ID() + 1);
  EXPECT_EQ(*all.rbegin(), first->ID() + kThreads * kEach);
}

TEST(TaskImage, RestoreOfARecordWithoutResultTouchesNothing) {
  TaskImagePtr ti = NewTaskImage("/nonexistent/zem/b.png", 10);
  ti->SetOption(Options());
  EXPECT_TRUE(ti->Restore().Is(errorNotCompressed));
  EXPECT_FALSE(ti->IsCompressed());
  EXPECT_EQ(ti->Option()->output_dir(), "");
}

}  // namespace
}  // namespace zem::task
