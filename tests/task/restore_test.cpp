// A restore puts an original back only over the exact result its
// compression made: what a user may have done to the result (or beside it)
// before the restore decides whether the original goes back, and in every
// refused case each byte the user wrote is still there and the original is
// still in its backup. Also what the original gets back (mode, time, owner),
// and the failures that must write nothing over a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "task/backups.h"
#include "task/errors.h"
#include "task/task_image.h"
#include "task_fixture.h"
#include "util/hash.h"
#include "util/paths.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::AsUnprivileged;
using zem::testing::Exists;
using zem::testing::Listing;
using zem::testing::Options;
using zem::testing::Perm;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

// 2001-01-01, with nanoseconds: a time no copy would give by chance.
constexpr timespec kOriginalTime{978307200, 123456789};

timespec MtimeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

void SetMtime(const std::string& p, timespec t) {
  const timespec times[2] = {{0, UTIME_OMIT}, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Writes `data` over the file at `p` through a descriptor (its inode stays).
void RewriteInPlace(const std::string& p, std::string_view data) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
}

// Every file of a folder with its size and content hash.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : Listing(dir)) {
    Result<std::string> hash = util::HashFile(dir + "/" + name);
    out[name] = std::to_string(fs::file_size(dir + "/" + name)) + " bytes " + hash.value;
  }
  return out;
}

class RestoreFlow : public zem::testing::TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }

  // A compressed record of a corpus copy named `name`, whose original has
  // the time kOriginalTime.
  TaskImagePtr Compressed(const std::string& rel, const std::string& name, OptionsPtr option) {
    const std::string p = Put(rel, name);
    SetMtime(p, kOriginalTime);
    TaskImagePtr ti = NewTaskImage(p, static_cast<int64_t>(fs::file_size(p)));
    ti->SetOption(std::move(option));
    Error err = ti->Compress();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(ti->IsCompressed());
    return ti;
  }

  // Rewrites the index entry of `ti`'s backup as a version without content
  // hashes wrote it.
  void AsAnOlderEntry(const TaskImage& ti) {
    auto index = backupIndex()->Lock();
    ASSERT_FALSE(index.err);
    const BackupEntry* e = index.value->state().Find(path::Base(ti.BackupPath()));
    ASSERT_NE(e, nullptr);
    BackupEntry older = *e;
    older.originalHash.clear();
    older.resultHash.clear();
    ASSERT_FALSE(index.value->Add(older));
  }

  bool Indexed(const std::string& backupName) {
    auto index = backupIndex()->Lock();
    return index.ok() && index.value->state().Find(backupName) != nullptr;
  }
};

// What the user did to the files of a compressed image (`p` the image's
// path, `result` its result) before the restore.
using UserAct = std::function<void(const std::string& p, const std::string& result)>;

struct RestoreCase {
  const char* what;
  const char* format;  // "" in place, or a WebP conversion beside the image
  UserAct act;
  bool restored;
  bool olderEntry = false;  // the index entry has no content hashes
};

const std::string kEdit = "the picture the user saved afterwards";

const RestoreCase kCases[] = {
    {"nothing", "", [](auto&, auto&) {}, true},
    {"touched only: the bytes are still the result", "",
     [](auto&, const std::string& r) {
       SetMtime(r, {1500000000, 0});
     },
     true},
    {"rewritten through an open handle", "", [](auto&, const std::string& r) { RewriteInPlace(r, kEdit); }, false},
    {"rewritten keeping the result's size and time", "",
     [](auto&, const std::string& r) {
       std::string bytes = ReadFile(r);
       const timespec t = MtimeOf(r);
       bytes[bytes.size() / 2] ^= 0x55;
       RewriteInPlace(r, bytes);
       SetMtime(r, t);
     },
     false},
    {"replaced by a save-by-rename", "",
     [](auto&, const std::string& r) {
       WriteFile(r + ".saving", kEdit);
       ASSERT_EQ(::rename((r + ".saving").c_str(), r.c_str()), 0);
     },
     false},
    {"deleted", "", [](auto&, const std::string& r) { ASSERT_EQ(::unlink(r.c_str()), 0); }, true},
    {"an older entry, nothing", "", [](auto&, auto&) {}, true, true},
    {"an older entry, touched", "",
     [](auto&, const std::string& r) {
       SetMtime(r, {1500000000, 0});
     },
     false, true},
    {"converted, nothing", "webp_lossy", [](auto&, auto&) {}, true},
    {"converted, a new file made at the image's name", "webp_lossy",
     [](const std::string& p, auto&) { WriteFile(p, kEdit); }, false},
    {"converted, the WebP result edited", "webp_lossy", [](auto&, const std::string& r) { RewriteInPlace(r, kEdit); },
     false},
    {"converted, the WebP result deleted", "webp_lossy",
     [](auto&, const std::string& r) { ASSERT_EQ(::unlink(r.c_str()), 0); }, true},
};

TEST_F(RestoreFlow, WhatTheUserDidDecides) {
  int n = 0;
  // One case at a time: a failed assertion ends its case, not the table.
  for (const RestoreCase& c : kCases) {
    SCOPED_TRACE(c.what);
    [&] {
      const std::string webp = c.format[0] != '\0' ? ".webp" : "";
      const std::string name = "case" + std::to_string(n++) + (webp.empty() ? ".jpg" : ".png");
      TaskImagePtr ti =
          Compressed(webp.empty() ? "jpeg/goexif-sample1.jpg" : "png/sk-coffee.png", name, Options("", c.format));
      const std::string p = in_ + "/" + name, result = p + webp;
      const std::string backup = ti->BackupPath();
      const std::string original = ReadFile(backup);
      if (c.olderEntry) AsAnOlderEntry(*ti);
      c.act(p, result);
      const auto before = Contents(in_);

      Error err = ti->Restore();
      if (c.restored) {
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(ti->IsCompressed());
        EXPECT_TRUE(ReadFile(p) == original) << "not the original";
        EXPECT_EQ(MtimeOf(p).tv_sec, kOriginalTime.tv_sec);
        EXPECT_EQ(MtimeOf(p).tv_nsec, kOriginalTime.tv_nsec);
        EXPECT_FALSE(Exists(p + ".webp"));
        EXPECT_FALSE(Exists(backup));
        EXPECT_FALSE(Indexed(path::Base(backup)));
      } else {
        EXPECT_TRUE(err.Is(errorFileChanged)) << err.text();
        // Nothing the user wrote was touched, and nothing was left beside it.
        EXPECT_EQ(Contents(in_), before);
        // The original stays reachable: the image is still compressed, with
        // its backup and entry.
        EXPECT_TRUE(ti->IsCompressed());
        EXPECT_EQ(ti->OriginalImagePath(), backup);
        EXPECT_TRUE(ReadFile(backup) == original) << "not the original";
        EXPECT_TRUE(Indexed(path::Base(backup)));
        // Once the user's files are moved away, it goes back.
        fs::create_directories(root_ + "/kept");
        for (const std::string& f : {p, result}) {
          if (Exists(f)) fs::rename(f, root_ + "/kept/" + path::Base(f));
        }
        err = ti->Restore();
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(ReadFile(p) == original) << "not the original";
      }
      // Nothing of the restore is left behind.
      for (const std::string& f : Listing(in_)) EXPECT_TRUE(f.starts_with("case")) << f;
      EXPECT_TRUE(Listing(cache_ + "/journal").empty());
    }();
  }
}

// Into an output folder there is no backup: the result goes only while it
// is the file its run left there, and a restore answers for it.
TEST_F(RestoreFlow, AResultInAnOutputFolderGoesOnlyWhileItIsTheOneMade) {
  const struct {
    const char* what;
    UserAct act;
    bool restored;
  } cases[] = {
      {"nothing", [](auto&, auto&) {}, true},
      {"rewritten through an open handle", [](auto&, const std::string& r) { RewriteInPlace(r, kEdit); }, false},
      {"replaced by a save-by-rename",
       [](auto&, const std::string& r) {
         WriteFile(r + ".saving", kEdit);
         ASSERT_EQ(::rename((r + ".saving").c_str(), r.c_str()), 0);
       },
       false},
      // No hash tells that a touched file still holds the result.
      {"touched",
       [](auto&, const std::string& r) {
         SetMtime(r, {1500000000, 0});
       },
       false},
      {"deleted", [](auto&, const std::string& r) { ASSERT_EQ(::unlink(r.c_str()), 0); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    [&] {
      const std::string name = "out" + std::to_string(n++) + ".gif";
      TaskImagePtr ti = Compressed("gif/tk-earth.gif", name, Options(out_));
      const std::string p = in_ + "/" + name, result = out_ + "/" + name;
      const std::string original = ReadFile(p);
      c.act(p, result);
      const auto before = Contents(out_);
      Error err = ti->Restore();
      EXPECT_TRUE(ReadFile(p) == original) << "not the original";
      if (c.restored) {
        ASSERT_FALSE(err) << err.text();
        EXPECT_FALSE(ti->IsCompressed());
        EXPECT_FALSE(Exists(result));
      } else {
        EXPECT_TRUE(err.Is(errorFileChanged)) << err.text();
        EXPECT_TRUE(ti->IsCompressed());
        EXPECT_EQ(Contents(out_), before);
      }
      EXPECT_TRUE(Listing(cache_ + "/journal").empty());
    }();
  }
}

// The original comes back with its permission bits (0000 among them), its
// modification time, and, when the service runs as root, the owner and group
// of the file it replaces.
TEST_F(RestoreFlow, TheOriginalGetsItsModeTimeAndOwnerBack) {
  const bool root = ::geteuid() == 0;
  const struct {
    mode_t mode;
    const char* format;
  } cases[] = {{0640, ""}, {0000, ""}, {02750, ""}, {0604, "webp_lossless"}, {0000, "webp_lossless"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.format);
    // A file nobody may read is compressed only by a service run as root.
    if (c.mode == 0 && !root) continue;
    const std::string name = "meta" + std::to_string(n++) + ".png";
    const std::string p = Put("png/sk-coffee.png", name);
    const std::string original = ReadFile(p);
    SetMtime(p, kOriginalTime);
    if (root) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    TaskImagePtr ti = NewTaskImage(p, static_cast<int64_t>(original.size()));
    ti->SetOption(Options("", c.format));
    ASSERT_FALSE(ti->Compress());
    ASSERT_FALSE(ti->Restore());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, kOriginalTime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, kOriginalTime.tv_nsec);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_TRUE(ReadFile(p) == original) << "not the original";
  }
}

// A backup of the original's size whose bytes are not the original's is
// never put over the result.
TEST_F(RestoreFlow, ABackupThatIsNotTheOriginalStays) {
  TaskImagePtr ti = Compressed("jpeg/goexif-sample1.jpg", "d.jpg", Options());
  const std::string p = in_ + "/d.jpg";
  const std::string result = ReadFile(p);
  std::string damaged = ReadFile(ti->BackupPath());
  damaged[damaged.size() / 3] ^= 0x01;
  WriteFile(ti->BackupPath(), damaged);
  EXPECT_TRUE(ti->Restore().Is(errorDamagedBackup));
  EXPECT_TRUE(ReadFile(p) == result) << "not the result";
  EXPECT_TRUE(ti->IsCompressed());
  EXPECT_TRUE(ReadFile(ti->BackupPath()) == damaged) << "the backup changed";
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"d.jpg"});
}

// A folder the original cannot be written into fails the restore in words,
// and the result stays as it is.
TEST_F(RestoreFlow, AFolderWithoutWritePermissionFailsInWords) {
  ::chmod(root_.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(in_.c_str(), 65534, 65534), 0);
    fs::create_directories(cache_);
    ASSERT_EQ(::chown(cache_.c_str(), 65534, 65534), 0);
  }
  const std::string p = Put("jpeg/goexif-sample1.jpg", "w.jpg");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  TaskImagePtr ti = NewTaskImage(p, static_cast<int64_t>(fs::file_size(p)));
  ti->SetOption(Options());
  Error err;
  AsUnprivileged([&] { err = ti->Compress(); });
  ASSERT_FALSE(err) << err.text();
  const std::string result = ReadFile(p);
  ::chmod(in_.c_str(), 0555);
  AsUnprivileged([&] { err = ti->Restore(); });
  EXPECT_EQ(err.text(), "the original cannot be written into " + in_ + ": permission denied");
  EXPECT_TRUE(ReadFile(p) == result) << "not the result";
  EXPECT_TRUE(ti->IsCompressed());
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"w.jpg"});
  ::chmod(in_.c_str(), 0755);
  AsUnprivileged([&] { err = ti->Restore(); });
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(ti->IsCompressed());
}

}  // namespace
}  // namespace zem::task
