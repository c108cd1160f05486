// The backups across processes: a second task manager on the same cache
// folder (as a service started later) adopting what the index knows, the
// states and pruning of a listing, a restore without a service, and what the
// start after a kill does with the backup a dead run named.
#include "task/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "task/backup_catalogue.h"
#include "task/compress.h"
#include "task/errors.h"
#include "task/journal.h"
#include "task/task_manager.h"
#include "task_fixture.h"
#include "util/hash.h"
#include "util/paths.h"
#include "util/text.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Exists;
using zem::testing::Listing;
using zem::testing::LogLines;
using zem::testing::Options;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

std::vector<uint64_t> Ids(const std::vector<TaskImagePtr>& v) {
  std::vector<uint64_t> ids;
  for (const auto& ti : v) ids.push_back(ti->ID());
  return ids;
}

class BackupsTest : public zem::testing::TaskTree {
 protected:
  std::vector<BackupEntry> Entries() {
    auto index = backupIndex()->Lock();
    EXPECT_FALSE(index.err) << index.err.text();
    std::vector<BackupEntry> out;
    if (index.ok()) {
      for (const BackupEntry* e : index.value->state().All()) out.push_back(*e);
    }
    return out;
  }
  BackupListing List() {
    auto index = backupIndex()->Lock();
    EXPECT_FALSE(index.err);
    return ListBackups(*index.value, {});
  }
  const ListedBackup* Find(const BackupListing& l, const std::string& name) {
    for (const ListedBackup& b : l.backups) {
      if (b.name == name) return &b;
    }
    return nullptr;
  }
  // Compresses `paths` in place with a manager of its own, as one service
  // run would, and returns the records.
  std::vector<TaskImagePtr> CompressInPlace(const std::vector<std::string>& paths, const std::string& format = "") {
    Manager m;
    m.Start();
    std::vector<TaskImagePtr> imgs = m.Include(paths);
    m.Compress(Ids(imgs), Options("", format));
    m.WaitIdle();
    for (const TaskImagePtr& ti : imgs) EXPECT_TRUE(ti->IsCompressed()) << ti->Path();
    return imgs;
  }
  std::string BackupOf(const std::string& p) { return cache_ + "/backup/" + cacheNameOf(p); }
  // Starts `m`, with each failed compression's error kept in failed_.
  void StartRecordingFailures(Manager& m) {
    m.Start();
    m.OnCompressFailed = [this](const TaskImagePtr& ti, const Error& e) {
      std::lock_guard l(failedMu_);
      failed_[ti->ID()] = e;
    };
  }
  std::mutex failedMu_;
  std::map<uint64_t, Error> failed_;
};

class BackupsFlow : public BackupsTest {
 protected:
  void SetUp() override {
    BackupsTest::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }
};

// A manager started later finds the compressed images as compressed, with
// the original in the backup, and can undo them, or make them final.
TEST_F(BackupsFlow, ALaterManagerAdoptsWhatTheIndexKnows) {
  const std::string a = Put("jpeg/goexif-sample1.jpg", "a.jpg");
  const std::string b = Put("png/sk-coffee.png", "b.png");
  ::chmod(a.c_str(), 0640);
  const std::string originalA = ReadFile(a), originalB = ReadFile(b);
  CompressInPlace({a, b});
  const std::string resultA = ReadFile(a), resultB = ReadFile(b);
  const std::vector<BackupEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  const BackupEntry& ea = entries[0].path == a ? entries[0] : entries[1];
  EXPECT_EQ(ea.name, cacheNameOf(a));
  EXPECT_EQ(ea.result, a);
  EXPECT_EQ(ea.originalSize, int64_t(originalA.size()));
  EXPECT_EQ(ea.mode, 0640u);
  EXPECT_EQ(ea.resultSize, int64_t(resultA.size()));
  EXPECT_EQ(ea.resultMtime, factsOf(a).mtime);

  Manager later;
  StartRecordingFailures(later);
  std::vector<TaskImagePtr> imgs = later.Include({in_});
  ASSERT_EQ(imgs.size(), 2u);
  for (const TaskImagePtr& ti : imgs) {
    const bool isA = ti->Path() == a;
    SCOPED_TRACE(ti->Path());
    EXPECT_TRUE(ti->IsCompressed());
    EXPECT_EQ(ti->OriginalSize(), int64_t((isA ? originalA : originalB).size()));
    EXPECT_EQ(ti->CompressedSize(), int64_t((isA ? resultA : resultB).size()));
    EXPECT_EQ(ti->OriginalImagePath(), BackupOf(ti->Path()));
    EXPECT_EQ(ReadFile(ti->OriginalImagePath()), isA ? originalA : originalB);
    EXPECT_EQ(ti->CompressedImagePath(), ti->Path());
  }
  // The listing a page reloads from says the same.
  for (const ImageState& s : later.List(0, 10)) {
    SCOPED_TRACE(s.path);
    EXPECT_TRUE(s.isCompressed);
    EXPECT_TRUE(s.hasBackup);
    EXPECT_EQ(s.compressedSize, int64_t((s.path == a ? resultA : resultB).size()));
    EXPECT_EQ(s.originalSize, int64_t((s.path == a ? originalA : originalB).size()));
    EXPECT_FALSE(s.queued || s.inWork);
  }
  // Compressing them again is what it would have been in the first process.
  later.Compress(Ids(imgs), Options());
  later.WaitIdle();
  EXPECT_TRUE(failed_[imgs[0]->ID()].Is(errorAlreadyCompressed));
  EXPECT_TRUE(failed_[imgs[1]->ID()].Is(errorAlreadyCompressed));
  EXPECT_EQ(ReadFile(a), resultA);

  later.Restore({imgs[0]->ID()});
  EXPECT_EQ(ReadFile(a), originalA);
  EXPECT_EQ(zem::testing::Perm(a), 0640u);
  EXPECT_FALSE(Exists(BackupOf(a)));
  later.Remove({imgs[1]->ID()});
  EXPECT_EQ(ReadFile(b), resultB);  // final now
  EXPECT_FALSE(Exists(BackupOf(b)));
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Listing(in_), (std::vector<std::string>{"a.jpg", "b.png"}));
}

// What does not match is included as new and keeps its entry (listed
// stale); an entry whose backup is gone is never adopted; a cut backup is
// taken up, but never put back without a warning.
TEST_F(BackupsFlow, OnlyAFileThatIsStillTheRecordedResultIsAdopted) {
  const std::string changed = Put("jpeg/goexif-sample1.jpg", "changed.jpg");
  const std::string gone = Put("jpeg/imaging-branches.jpg", "gone.jpg");
  const std::string cut = Put("png/sk-coffee.png", "cut.png");
  CompressInPlace({changed, gone, cut});
  WriteFile(changed, ReadFile(changed) + "edited");
  fs::remove(BackupOf(gone));
  fs::resize_file(BackupOf(cut), 1000);
  const std::string result = ReadFile(cut);

  LogLines log;
  CheckBackupIndex();
  EXPECT_EQ(log.Matching("backup index: the backup " + cacheNameOf(gone) + " of " + gone + " is gone").size(), 1u);
  Manager later;
  std::vector<TaskImagePtr> imgs = later.Include({in_});
  ASSERT_EQ(imgs.size(), 3u);
  for (const TaskImagePtr& ti : imgs) {
    EXPECT_EQ(ti->IsCompressed(), ti->Path() == cut) << ti->Path();
    if (ti->Path() != cut) {
      EXPECT_EQ(ti->OriginalSize(), int64_t(fs::file_size(ti->Path())));
    }
  }
  EXPECT_EQ(Entries().size(), 3u);  // nothing is forgotten by an include
  const TaskImagePtr& c = imgs[1];
  ASSERT_EQ(c->Path(), cut);
  later.Restore({c->ID()});
  EXPECT_EQ(log.Matching("holds 1000 bytes").size(), 1u);
  EXPECT_TRUE(c->IsCompressed());
  EXPECT_EQ(ReadFile(cut), result);
  EXPECT_EQ(fs::file_size(BackupOf(cut)), 1000u);

  const BackupListing l = List();
  ASSERT_NE(Find(l, cacheNameOf(changed)), nullptr);
  EXPECT_EQ(Find(l, cacheNameOf(changed))->state, BackupState::Changed);
  ASSERT_NE(Find(l, cacheNameOf(cut)), nullptr);
  EXPECT_TRUE(Find(l, cacheNameOf(cut))->damaged());
  EXPECT_EQ(l.problems.size(), 1u);  // the entry whose backup is gone
}

// A touch changes the time of a result, not its bytes: a later include still
// takes the file for the result (by its hash), so the picture is not
// compressed a second time over its first result.
TEST_F(BackupsFlow, ATouchedResultIsStillAdopted) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  const std::string edited = Put("jpeg/imaging-branches.jpg", "e.jpg");
  CompressInPlace({p, edited});
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
  // The same size and a new time, but other bytes: not the result.
  std::string bytes = ReadFile(edited);
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(edited, bytes);
  Manager m;
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_TRUE(imgs[0]->IsCompressed()) << imgs[0]->Path();
  EXPECT_EQ(imgs[0]->OriginalImagePath(), BackupOf(p));
  EXPECT_FALSE(imgs[1]->IsCompressed()) << imgs[1]->Path();
}

// An entry whose result was kept beside the backup, because the file changed
// while it was compressed, is no compressed image to a later include, even
// should the file look like the recorded result: a restore of it would put
// the original over the user's own file.
TEST_F(BackupsFlow, AKeptResultIsNeverAdopted) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  CompressInPlace({p});
  std::vector<BackupEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  BackupEntry kept = entries[0];
  kept.keptResult = "result.0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_FALSE(recordBackup(kept));
  Manager later;
  std::vector<TaskImagePtr> imgs = later.Include({in_});
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_FALSE(imgs[0]->IsCompressed());
}

// Many images at once are checked against one listing of the backup
// folder: one whose backup is gone among them is still left out.
TEST_F(BackupsTest, ManyImagesTakenUpAtOnce) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    const std::string p = in_ + "/" + std::to_string(i) + ".jpg";
    WriteFile(p, "result");
    WriteFile(backups + "/" + cacheNameOf(p), "original");
    const FileFacts f = factsOf(p);
    ASSERT_FALSE(recordBackup(BackupEntry{cacheNameOf(p), p, p, "", 8, 0, 0644, f.size, f.mtime, 1}));
    paths.push_back(p);
  }
  fs::remove(backups + "/" + cacheNameOf(paths[7]));
  std::vector<TaskImagePtr> imgs = Manager().Include({in_});
  ASSERT_EQ(imgs.size(), 100u);
  size_t adopted = 0;
  for (const TaskImagePtr& ti : imgs) {
    adopted += ti->IsCompressed();
    if (ti->Path() == paths[7]) {
      EXPECT_FALSE(ti->IsCompressed());
    }
  }
  EXPECT_EQ(adopted, 99u);
}

// After a restart the file is edited and compressed in place again: the
// earlier backup is kept aside, both are indexed newest first, and the older
// one can be put back without a service.
TEST_F(BackupsFlow, SeveralBackupsOfOnePathAndAnOlderOneRestored) {
  const std::string p = Put("png/sk-coffee.png", "p.png");
  const std::string original = ReadFile(p);
  CompressInPlace({p});
  // Edited after its compression: the user's new picture.
  fs::copy_file(zem::testing::CorpusDir() + "/png/sk-horse.png", p, fs::copy_options::overwrite_existing);
  const std::string edited = ReadFile(p);
  CompressInPlace({p});

  BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 2u);
  EXPECT_EQ(l.backups[0].name, cacheNameOf(p));
  EXPECT_EQ(l.backups[0].state, BackupState::Current);
  EXPECT_EQ(ReadFile(BackupOf(p)), edited);
  EXPECT_EQ(l.backups[1].name, cacheNameOf(p) + ".1");
  EXPECT_EQ(l.backups[1].state, BackupState::Changed);  // the first picture is nowhere else
  EXPECT_EQ(ReadFile(BackupOf(p) + ".1"), original);

  auto index = backupIndex()->Lock();
  ASSERT_FALSE(RestoreBackup(*index.value, l.backups[1], false));
  index.value.reset();
  EXPECT_EQ(ReadFile(p), original);
  l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].state, BackupState::Changed);  // the edited picture's original stays
  EXPECT_EQ(ReadFile(BackupOf(p)), edited);
}

// An in-place WebP conversion deletes the original's name: only the index
// leads back to it.
TEST_F(BackupsFlow, RestoreWithoutAServiceBringsBackAConvertedOriginal) {
  const std::string p = Put("png/sk-coffee.png", "c.png");
  const std::string original = ReadFile(p);
  CompressInPlace({p}, "webp_lossy");
  ASSERT_FALSE(Exists(p));
  BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].state, BackupState::Current);
  EXPECT_EQ(l.backups[0].entry->result, p + ".webp");
  // A later manager does not find it at all: the walk sees no picture there.
  EXPECT_TRUE(Manager().Include({in_}).empty());

  auto index = backupIndex()->Lock();
  ASSERT_FALSE(RestoreBackup(*index.value, l.backups[0], false));
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_FALSE(Exists(p + ".webp"));
  EXPECT_EQ(index.value->state().size(), 0u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"c.png"});
  EXPECT_TRUE(Listing(cache_ + "/backup").empty());
}

TEST_F(BackupsFlow, RestoreWithoutAServiceNeverOverwritesAnEdit) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "e.jpg");
  CompressInPlace({p});
  WriteFile(p, "the user's own new content");
  const BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  auto index = backupIndex()->Lock();
  EXPECT_TRUE(RestoreBackup(*index.value, l.backups[0], false).Is(errorFileChanged));
  EXPECT_EQ(ReadFile(p), "the user's own new content");
  EXPECT_TRUE(Exists(BackupOf(p)));
  // A cut backup is not put back unless the caller accepts it.
  fs::remove(p);
  fs::resize_file(BackupOf(p), 100);
  const BackupListing cut = ListBackups(*index.value, {});
  EXPECT_TRUE(RestoreBackup(*index.value, cut.backups[0], false).Is(errorDamagedBackup));
  EXPECT_FALSE(Exists(p));
  ASSERT_FALSE(RestoreBackup(*index.value, cut.backups[0], true));
  EXPECT_EQ(fs::file_size(p), 100u);
}

TEST_F(BackupsFlow, CompressSyncInPlaceIsIndexedAndKeepsAnEarlierCopy) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "s.jpg");
  const std::string original = ReadFile(p);
  auto o = Options(in_);
  ASSERT_FALSE(CompressSync(p, o.get()).err);
  const std::string first = ReadFile(p);
  SyncResult again = CompressSync(p, o.get());
  ASSERT_FALSE(again.err) << again.err.text();
  const std::string sync = cache_ + "/backup/sync." + cacheNameOf(p);
  EXPECT_EQ(ReadFile(sync + ".1"), original);  // never overwritten by the first result
  EXPECT_EQ(ReadFile(sync), first);
  const BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 2u);
  EXPECT_EQ(l.backups[0].name, "sync." + cacheNameOf(p));
  EXPECT_EQ(l.backups[0].state, BackupState::Current);
  EXPECT_EQ(l.backups[1].name, "sync." + cacheNameOf(p) + ".1");
  // A manager adopts it like any other compression in place.
  std::vector<TaskImagePtr> imgs = Manager().Include({p});
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_TRUE(imgs[0]->IsCompressed());
  EXPECT_EQ(imgs[0]->OriginalImagePath(), sync);
}

// A path too long for a name made from it: backup and thumbnail get the
// fixed-length name, and the index leads back.
TEST_F(BackupsFlow, ALongPathIsBackedUpUnderAFixedLengthName) {
  std::string dir = in_;
  while (dir.size() + 10 < 300) dir += "/a-folder-with-a-descriptive-name";
  const std::string p = Put("jpeg/goexif-sample1.jpg", "photo.jpg", dir);
  ASSERT_GE(p.size(), 300u);
  const std::string original = ReadFile(p);
  std::vector<TaskImagePtr> imgs = CompressInPlace({p});
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(path::Base(imgs[0]->BackupPath()).size(), 33u);
  Result<std::string> thumb = imgs[0]->ThumbnailImagePath();
  ASSERT_FALSE(thumb.err) << thumb.err.text();
  EXPECT_EQ(path::Base(thumb.value), cacheNameOf(p));
  const BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].path, p);
  std::vector<TaskImagePtr> later = Manager().Include({p});
  ASSERT_EQ(later.size(), 1u);
  ASSERT_TRUE(later[0]->IsCompressed());
  ASSERT_FALSE(later[0]->Restore());
  EXPECT_EQ(ReadFile(p), original);
}

std::string HashOf(std::string_view bytes) {
  util::ContentHash h;
  h.Update(bytes);
  return h.HexDigest();
}

// Gives a file another modification time, its bytes as they are.
void Touch(const std::string& p) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// States on a made-up folder, a few bytes a file: no tools needed. Only an
// original whose bytes are at its path is stale; a touch leaves a result
// current.
TEST_F(BackupsTest, OnlyAnOriginalAtItsPathIsStale) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  // A compression in place as the flow records it: the original in the
  // backup, the result at the path; `hashes` false for an older version's
  // entry.
  auto compressed = [&](const std::string& file, bool hashes, const std::string& kept = "") {
    const std::string p = in_ + "/" + file;
    const std::string original = "original of " + file, result = "result " + file;
    WriteFile(backups + "/" + cacheNameOf(p), original);
    WriteFile(p, result);
    BackupEntry e;
    e.name = cacheNameOf(p);
    e.path = e.result = p;
    e.originalSize = int64_t(original.size());
    const FileFacts f = factsOf(p);
    e.resultSize = f.size;
    e.resultMtime = f.mtime;
    if (hashes) {
      e.originalHash = HashOf(original);
      e.resultHash = HashOf(result);
    }
    if (!kept.empty()) {
      // The result never took the file's place: it lies in the backup
      // folder, and the file is still the original.
      e.keptResult = kept;
      WriteFile(backups + "/" + kept, result);
      WriteFile(p, original);
    }
    EXPECT_FALSE(recordBackup(e));
    return p;
  };
  const struct {
    const char* file;
    bool hashes;
    std::function<void(const std::string& p)> then;
    BackupState state;
  } cases[] = {
      {"current.jpg", true, [](const std::string&) {}, BackupState::Current},
      {"touched.jpg", true, [](const std::string& p) { Touch(p); }, BackupState::Current},
      // Without the result's hash a touch cannot be told from an edit.
      {"touched-old.jpg", false, [](const std::string& p) { Touch(p); }, BackupState::Changed},
      {"restored.jpg", true, [](const std::string& p) { WriteFile(p, "original of restored.jpg"); },
       BackupState::Stale},
      {"restored-old.jpg", false, [](const std::string& p) { WriteFile(p, "original of restored-old.jpg"); },
       BackupState::Stale},
      {"edited.jpg", true, [](const std::string& p) { WriteFile(p, "the user's own new picture"); },
       BackupState::Changed},
      // The original's size, other bytes.
      {"same-size.jpg", true, [](const std::string& p) { WriteFile(p, "ORIGINAL OF SAME-SIZE.JPG"); },
       BackupState::Changed},
      {"same-size-old.jpg", false, [](const std::string& p) { WriteFile(p, "ORIGINAL OF SAME-SIZE-OLD.JPG"); },
       BackupState::Changed},
      {"deleted.jpg", true, [](const std::string& p) { fs::remove(p); }, BackupState::Missing},
  };
  std::map<std::string, BackupState> want;
  for (const auto& c : cases) {
    const std::string p = compressed(c.file, c.hashes);
    c.then(p);
    want[cacheNameOf(p)] = c.state;
  }
  // A run that could not put its result in place; then one whose file was
  // edited after, and one whose file has gone.
  const std::string keptName = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  const std::string kept = compressed("kept.png", true, keptName);
  want[cacheNameOf(kept)] = BackupState::Stale;
  const std::string keptEdited = compressed("kept-edited.png", true, "result.1e5751c0-26e5-43b2-a8ab-2eb06099daa1");
  WriteFile(keptEdited, "edited while it was compressed");
  want[cacheNameOf(keptEdited)] = BackupState::Kept;
  const std::string keptGone = compressed("kept-gone.png", true, "result.2e5751c0-26e5-43b2-a8ab-2eb06099daa1");
  fs::remove(keptGone);
  want[cacheNameOf(keptGone)] = BackupState::Kept;
  // An entry whose backup is gone leaves its unused result on its own: a
  // backup of unknown path, which can still be deleted.
  const std::string orphan = compressed("orphan.png", true, "result.3e5751c0-26e5-43b2-a8ab-2eb06099daa1");
  fs::remove(backups + "/" + cacheNameOf(orphan));
  want["result.3e5751c0-26e5-43b2-a8ab-2eb06099daa1"] = BackupState::Unindexed;
  // From before the index: one whose file is something else, one whose file
  // holds the very same bytes, one whose name tells no path.
  const std::string old = in_ + "/old.jpg", same = in_ + "/same.jpg";
  WriteFile(old, "old result");
  WriteFile(backups + "/" + cacheNameOf(old), "old original");
  want[cacheNameOf(old)] = BackupState::Unindexed;
  WriteFile(same, "same");
  WriteFile(backups + "/" + cacheNameOf(same), "same");
  want[cacheNameOf(same)] = BackupState::Stale;
  WriteFile(backups + "/h0123456789abcdef0123456789abcdef", "unknown");
  want["h0123456789abcdef0123456789abcdef"] = BackupState::Unindexed;
  WriteFile(backups + "/0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "a copy being made");

  BackupListing l = List();
  std::map<std::string, BackupState> got;
  int64_t folder = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    if (!e.path().string().ends_with(".tmp")) folder += int64_t(e.file_size());
  }
  for (const ListedBackup& b : l.backups) got[b.name] = b.state;
  for (const auto& [name, state] : want) {
    EXPECT_EQ(stateName(got[name]), stateName(state)) << name;
  }
  // A kept result goes with its entry, never as a backup of its own, and
  // counts in the space the folder takes.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_FALSE(got.contains(keptName));
  EXPECT_EQ(l.problems, std::vector<std::string>{"the backup " + cacheNameOf(orphan) + " of " + orphan + " is gone"});
  EXPECT_EQ(l.totalBytes, folder);
  const ListedBackup* k = Find(l, cacheNameOf(keptEdited));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->keptResult, "result.1e5751c0-26e5-43b2-a8ab-2eb06099daa1");
  EXPECT_EQ(k->keptResultSize, int64_t(std::string("result kept-edited.png").size()));
  EXPECT_EQ(k->currentSize, int64_t(std::string("edited while it was compressed").size()));
  EXPECT_EQ(Find(l, cacheNameOf(in_ + "/deleted.jpg"))->currentSize, -1);
  EXPECT_TRUE(Find(l, cacheNameOf(in_ + "/edited.jpg"))->onlyCopy());
  EXPECT_FALSE(Find(l, cacheNameOf(in_ + "/restored.jpg"))->onlyCopy());
  // Only below the roots asked for.
  {
    auto index = backupIndex()->Lock();
    const std::vector<std::string> roots{in_ + "/edited.jpg", root_ + "/elsewhere"};
    EXPECT_EQ(ListBackups(*index.value, roots).backups.size(), 1u);
  }

  // Every backup chosen in the state it was listed in: each goes, a kept
  // one with its unused result; the name of a kept result alone is not a
  // backup to delete.
  std::map<std::string, BackupState> chosen(got.begin(), got.end());
  chosen[keptName] = BackupState::Unindexed;
  // Meanwhile a missing file is back, with other bytes: it is changed now,
  // no longer what the user saw.
  WriteFile(in_ + "/deleted.jpg", "something else");
  {
    auto index = backupIndex()->Lock();
    PruneOutcome out = PruneBackups(*index.value, chosen);
    EXPECT_TRUE(out.problems.empty());
    EXPECT_EQ(out.deleted.size(), want.size() - 1);
    std::set<std::string> left;
    for (const std::string& why : out.left) left.insert(why.substr(0, why.find(':')));
    EXPECT_EQ(left, (std::set<std::string>{keptName, cacheNameOf(in_ + "/deleted.jpg")}));
    EXPECT_EQ(out.bytes, folder - int64_t(std::string("original of deleted.jpg").size()));
  }
  EXPECT_EQ(Listing(backups),
            (std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e.tmp", cacheNameOf(in_ + "/deleted.jpg")}));
  std::set<std::string> entries;
  for (const BackupEntry& e : Entries()) entries.insert(e.name);
  EXPECT_EQ(entries, (std::set<std::string>{cacheNameOf(in_ + "/deleted.jpg"), cacheNameOf(orphan)}));
}

// A deletion relies on the backup's own bytes, not on the hash its entry
// recorded: a backup that is not the original its entry says stays.
TEST_F(BackupsTest, PruneComparesTheBackupItselfWithTheFile) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  const std::string p = in_ + "/p.jpg";
  WriteFile(p, "AAAA");
  WriteFile(backups + "/" + cacheNameOf(p), "BBBB");
  BackupEntry e;
  e.name = cacheNameOf(p);
  e.path = e.result = p;
  e.originalSize = 4;
  e.originalHash = HashOf("AAAA");
  e.resultSize = 2;
  e.resultMtime = 1;
  e.resultHash = HashOf("RR");
  ASSERT_FALSE(recordBackup(e));
  BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].state, BackupState::Stale);  // what the entry says
  auto index = backupIndex()->Lock();
  PruneOutcome out = PruneBackups(*index.value, {{e.name, BackupState::Stale}});
  EXPECT_TRUE(out.deleted.empty());
  ASSERT_EQ(out.left.size(), 1u);
  EXPECT_NE(out.left[0].find("changed now"), std::string::npos) << out.left[0];
  EXPECT_EQ(ReadFile(backups + "/" + e.name), "BBBB");
}

// A backup that a run's journal names is in use: never pruned.
TEST_F(BackupsTest, ABackupInUseIsNeverPruned) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  const std::string p = in_ + "/p.jpg";
  WriteFile(p, "same");
  WriteFile(backups + "/" + cacheNameOf(p), "same");
  JournalEntry run;
  run.prefix = "0f8fad5b-d9cb-469f-a165-70867728950e";
  run.backup = backups + "/" + cacheNameOf(p);
  auto journal = JournalRecord::Write(cache_ + "/journal", run);
  ASSERT_FALSE(journal.err);
  const std::map<std::string, BackupState> chosen{{cacheNameOf(p), BackupState::Stale}};
  {
    auto index = backupIndex()->Lock();
    const PruneOutcome out = PruneBackups(*index.value, chosen);
    EXPECT_TRUE(out.deleted.empty());
    ASSERT_EQ(out.left.size(), 1u);
    EXPECT_NE(out.left[0].find("in progress"), std::string::npos);
  }
  journal.value.reset();
  auto index = backupIndex()->Lock();
  EXPECT_EQ(PruneBackups(*index.value, chosen).deleted.size(), 1u);
}

// A run whose file the user edited while it was compressed: the flow keeps
// the original and the unused result, and the listing shows both as one
// kept entry, which a stale prune takes only once the original is back at
// the path.
TEST_F(BackupsTest, AResultThatNeverTookTheFilesPlaceIsListedWithItsOriginal) {
  const std::string p = in_ + "/k.png";
  const std::string original = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');
  WriteFile(p, original);
  app::MutableSettings().BinDir = FakeTools({
      {"pngquant-mod", "printf edit >> '" + p + "'; out=${2#--output=}; head -c 50 \"$1\" > \"$out\""},
      {"advpng", "exit 0"},
  });
  const SyncResult r = CompressSync(p, Options(in_).get());
  ASSERT_TRUE(r.err.Is(errorChangedInWork)) << r.err.text();
  ASSERT_EQ(ReadFile(p), original + "edit");

  BackupListing l = List();
  ASSERT_EQ(l.backups.size(), 1u) << "the unused result is not a backup of its own";
  const ListedBackup b = l.backups[0];
  EXPECT_EQ(b.state, BackupState::Kept);
  EXPECT_EQ(b.name, "sync." + cacheNameOf(p));
  EXPECT_EQ(b.backupSize, int64_t(original.size()));
  ASSERT_TRUE(b.keptResult.starts_with("result.")) << b.keptResult;
  EXPECT_EQ(b.keptResultSize, 50);
  EXPECT_EQ(l.totalBytes, int64_t(original.size()) + 50);
  const std::string backups = cache_ + "/backup";
  {
    auto index = backupIndex()->Lock();
    const PruneOutcome out = PruneBackups(*index.value, {{b.name, BackupState::Stale}});
    EXPECT_TRUE(out.deleted.empty());
  }
  EXPECT_EQ(Listing(backups).size(), 2u);

  WriteFile(p, original);  // put back by hand
  l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].state, BackupState::Stale);
  {
    auto index = backupIndex()->Lock();
    const PruneOutcome out = PruneBackups(*index.value, {{b.name, BackupState::Stale}});
    EXPECT_EQ(out.deleted, std::vector<std::string>{b.name});
    EXPECT_EQ(out.bytes, int64_t(original.size()) + 50);
  }
  EXPECT_TRUE(Listing(backups).empty());
  EXPECT_TRUE(Entries().empty());
}

// The files are read only when the sizes leave the state open.
TEST(BackupStates, Classify) {
  BackupEntry e;
  e.path = "/a/b.png";
  e.result = e.path;
  e.originalSize = 30;
  e.resultSize = 10;
  e.resultMtime = 99;
  e.resultHash = std::string(64, 'a');
  BackupEntry old = e;  // an older version's entry
  old.resultHash.clear();
  BackupEntry webp = e;
  webp.result = "/a/b.png.webp";
  BackupEntry kept = e;
  kept.keptResult = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  const FileFacts none{};
  const FileFacts result{true, 10, 99};
  const FileFacts touched{true, 10, 100};
  const FileFacts originalSized{true, 30, 5};
  enum Ask { kNone = 0, kResult = 1, kImage = 2 };
  const struct {
    const char* what;
    const BackupEntry& entry;
    FileFacts image, result;
    bool isResult, isOriginal;  // what reading the files would tell
    BackupState state;
    int asked;
  } cases[] = {
      {"still the result", e, result, result, true, false, BackupState::Current, kNone},
      {"touched, the same bytes", e, touched, touched, true, false, BackupState::Current, kResult},
      {"touched, other bytes", e, touched, touched, false, false, BackupState::Changed, kResult},
      {"touched, no hash to tell", old, touched, touched, true, false, BackupState::Changed, kNone},
      {"edited: another size", e, {true, 11, 99}, {true, 11, 99}, true, false, BackupState::Changed, kNone},
      {"restored by hand", e, originalSized, originalSized, false, true, BackupState::Stale, kImage},
      {"the original's size, other bytes", e, originalSized, originalSized, false, false, BackupState::Changed, kImage},
      {"deleted", e, none, none, true, true, BackupState::Missing, kNone},
      {"converted and its result deleted, the original back", webp, originalSized, none, false, true,
       BackupState::Stale, kImage},
      {"converted, the original gone, the result there", webp, none, result, true, false, BackupState::Current, kNone},
      {"converted, the result touched", webp, none, touched, true, false, BackupState::Current, kResult},
      {"kept, the file edited", kept, {true, 31, 5}, {true, 31, 5}, true, true, BackupState::Kept, kNone},
      {"kept, the file of the original's size", kept, originalSized, originalSized, false, false, BackupState::Kept,
       kImage},
      {"kept, the original at the path", kept, originalSized, originalSized, false, true, BackupState::Stale, kImage},
      {"kept, the file gone", kept, none, none, true, true, BackupState::Kept, kNone},
  };
  for (const auto& c : cases) {
    int asked = kNone;
    ContentQuestions ask;
    ask.resultIsRecorded = [&] {
      asked |= kResult;
      return c.isResult;
    };
    ask.imageIsOriginal = [&] {
      asked |= kImage;
      return c.isOriginal;
    };
    EXPECT_EQ(stateName(classify(c.entry, c.image, c.result, ask)), stateName(c.state)) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

// The start after a kill: the backup a dead run named in its journal stays
// only if its entry says the result took the file's place.
TEST_F(BackupsTest, StartAfterAKillSettlesTheBackupOfEachDeadRun) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  const std::string p = in_ + "/p.jpg";
  auto deadRun = [&](const std::string& name) {
    JournalEntry e;
    e.prefix = util::NewUUID();
    e.backup = backups + "/" + name;
    e.sweep = {in_, backups};
    WriteFile(cache_ + "/journal/" + e.prefix, FormatJournal(e));
    return e.prefix;
  };
  fs::create_directories(cache_ + "/journal");
  auto entry = [&](const std::string& name, const std::string& result) {
    BackupEntry e;
    e.name = name;
    e.path = p;
    e.result = p;
    const FileFacts f = factsOf(result);
    e.originalSize = 8;
    e.resultSize = f.size;
    e.resultMtime = f.mtime;
    ASSERT_FALSE(recordBackup(e));
  };
  // Killed before its entry: the backup goes.
  WriteFile(backups + "/noentry", "original");
  deadRun("noentry");
  // Killed after its result took the file's place: the backup stays.
  WriteFile(p, "result");
  WriteFile(backups + "/installed", "original");
  entry("installed", p);
  deadRun("installed");
  // Killed between its entry and the final rename: the file is the original
  // again, so backup and entry go.
  const std::string q = in_ + "/q.jpg";
  WriteFile(q, "original");
  WriteFile(backups + "/notinstalled", "original");
  {
    BackupEntry e;
    e.name = "notinstalled";
    e.path = q;
    e.result = q;
    e.originalSize = 8;
    e.resultSize = 3;
    e.resultMtime = 1;
    ASSERT_FALSE(recordBackup(e));
  }
  deadRun("notinstalled");
  // Killed while keeping an earlier backup aside: its entry moved to ".1",
  // the file not yet. The start finishes the move.
  WriteFile(backups + "/moving", "original");
  entry("moving", p);
  {
    auto index = backupIndex()->Lock();
    ASSERT_FALSE(index.value->Move("moving", "moving.1"));
  }
  deadRun("moving");
  // A copy cut short under the run's temporary name.
  const std::string cutShort = backups + "/" + deadRun("neverrenamed") + ".tmp";
  WriteFile(cutShort, "orig");
  // A journal naming a file outside the backup folder leaves it alone.
  JournalEntry outside;
  outside.prefix = util::NewUUID();
  outside.backup = p;
  WriteFile(cache_ + "/journal/" + outside.prefix, FormatJournal(outside));

  LogLines log;
  RecoveryReport report = RecoverJournal(cache_ + "/journal");
  EXPECT_FALSE(Exists(backups + "/noentry"));
  EXPECT_EQ(ReadFile(backups + "/installed"), "original");
  EXPECT_FALSE(Exists(backups + "/notinstalled"));
  EXPECT_EQ(ReadFile(q), "original");
  EXPECT_EQ(ReadFile(p), "result");
  EXPECT_FALSE(Exists(backups + "/moving"));
  EXPECT_EQ(ReadFile(backups + "/moving.1"), "original");
  const std::vector<BackupEntry> left = Entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "installed");
  EXPECT_EQ(left[1].name, "moving.1");
  EXPECT_EQ(log.Matching("is not in the backup folder").size(), 1u);
  EXPECT_TRUE(Listing(cache_ + "/journal").empty());
  EXPECT_FALSE(Exists(cutShort));
  EXPECT_EQ(report.problems.size(), 1u);
}

// A damaged index line may be the entry of a dead run's backup: it stays.
TEST_F(BackupsTest, AnUnreadableIndexLineKeepsTheBackupItMayName) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  WriteFile(backups + "/mine", "original");
  ASSERT_FALSE(recordBackup(BackupEntry{"other", "/x", "/x", "", 1, 1, 0, 1, 1, 1}));
  { std::ofstream(backupIndex()->logPath(), std::ios::app) << "+ mine /a/p.jpg damaged\n"; }
  JournalEntry e;
  e.prefix = util::NewUUID();
  e.backup = backups + "/mine";
  fs::create_directories(cache_ + "/journal");
  WriteFile(cache_ + "/journal/" + e.prefix, FormatJournal(e));
  LogLines log;
  RecoverJournal(cache_ + "/journal");
  EXPECT_TRUE(Exists(backups + "/mine"));
  EXPECT_EQ(log.Matching("cannot be read; it is left as it is").size(), 1u);
}

// Results sent to an output folder, as a service started later meets them:
// each comes back compressed through an entry of its own kind, which no
// listing of backups shows and no start reports as gone. A result changed
// since is refused by its hash and stays; a touched one is still the
// result; a restore deletes the result and its entry; a removal forgets the
// entry and leaves the result; and a WebP result keeps its name.
TEST_F(BackupsFlow, ResultsInAnOutputFolderAreKnownToALaterManager) {
  const std::string kept = Put("jpeg/goexif-sample1.jpg", "kept.jpg");
  const std::string edited = Put("png/sk-coffee.png", "edited.png");
  const std::string touched = Put("gif/tk-earth.gif", "touched.gif");
  const std::string removed = Put("jpeg/imaging-branches.jpg", "removed.jpg");
  const std::string webp = Put("png/sk-horse.png", "webp.png", root_ + "/other");
  std::map<std::string, std::string> originals;
  for (const std::string& p : {kept, edited, touched, removed, webp}) originals[p] = ReadFile(p);
  {
    Manager m;
    m.Start();
    std::vector<TaskImagePtr> imgs = m.Include({in_});
    m.Compress(Ids(imgs), Options(out_));
    std::vector<TaskImagePtr> other = m.Include({root_ + "/other"});
    m.Compress(Ids(other), Options(out_, "webp_lossless"));
    m.WaitIdle();
    for (const TaskImagePtr& ti : imgs) ASSERT_TRUE(ti->IsCompressed()) << ti->Path();
    ASSERT_TRUE(other[0]->IsCompressed());
  }
  const std::vector<BackupEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 5u);
  for (const BackupEntry& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.kind, BackupEntry::Kind::Output);
    EXPECT_EQ(e.name, outputEntryName(e.path));
    EXPECT_EQ(e.originalSize, int64_t(originals[e.path].size()));
    EXPECT_EQ(e.resultHash, util::HashFile(e.result).value);
  }
  {
    const BackupListing l = List();
    EXPECT_TRUE(l.backups.empty());
    EXPECT_TRUE(l.problems.empty()) << l.problems.front();
    LogLines log;
    CheckBackupIndex();
    EXPECT_TRUE(log.Matching("is gone").empty());
  }
  const std::string editedResult = out_ + "/edited.png";
  WriteFile(editedResult, "the user's own picture, saved over the result");
  Touch(out_ + "/touched.gif");

  Manager later;
  StartRecordingFailures(later);
  std::vector<TaskImagePtr> imgs = later.Include({in_, root_ + "/other"});
  ASSERT_EQ(imgs.size(), 5u);
  std::map<std::string, TaskImagePtr> by;
  for (const TaskImagePtr& ti : imgs) by[ti->Path()] = ti;
  // The edited result is no longer the one made: its image is new.
  EXPECT_FALSE(by[edited]->IsCompressed());
  for (const std::string& p : {kept, touched, removed, webp}) {
    SCOPED_TRACE(p);
    const TaskImagePtr& ti = by[p];
    const std::string result = p == webp ? out_ + "/webp.png.webp" : out_ + "/" + fs::path(p).filename().string();
    ASSERT_TRUE(ti->IsCompressed());
    EXPECT_EQ(ti->OriginalSize(), int64_t(originals[p].size()));
    EXPECT_EQ(ti->CompressedSize(), int64_t(fs::file_size(result)));
    EXPECT_EQ(ti->CompressedImagePath(), result);
    EXPECT_EQ(ti->OriginalImagePath(), p);
    EXPECT_TRUE(ti->BackupPath().empty());
  }
  for (const ImageState& s : later.List(0, 10)) {
    if (s.path == edited) continue;
    EXPECT_EQ(s.resultPath, by[s.path]->CompressedImagePath()) << s.path;
    EXPECT_FALSE(s.hasBackup) << s.path;
  }
  later.Compress({by[kept]->ID()}, Options(out_ + "/again"));
  later.WaitIdle();
  EXPECT_TRUE(failed_[by[kept]->ID()].Is(errorAlreadyCompressed));
  EXPECT_FALSE(Exists(out_ + "/again/kept.jpg"));

  // A result that changed after the include is refused and stays.
  WriteFile(out_ + "/kept.jpg", ReadFile(out_ + "/kept.jpg") + "more");
  const std::string changedKept = ReadFile(out_ + "/kept.jpg");
  std::vector<Manager::RestoreOutcome> done = later.RestoreEach({by[kept]->ID(), by[touched]->ID(), by[webp]->ID()});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[0].err.Is(errorFileChanged)) << done[0].err.text();
  EXPECT_FALSE(done[1].err) << done[1].err.text();
  EXPECT_FALSE(done[2].err) << done[2].err.text();
  EXPECT_EQ(ReadFile(out_ + "/kept.jpg"), changedKept);
  EXPECT_TRUE(by[kept]->IsCompressed());
  EXPECT_FALSE(Exists(out_ + "/touched.gif"));
  EXPECT_FALSE(Exists(out_ + "/webp.png.webp"));
  for (const std::string& p : {kept, edited, touched, removed, webp}) EXPECT_EQ(ReadFile(p), originals[p]) << p;

  later.Remove({by[removed]->ID()});
  const std::string removedResult = ReadFile(out_ + "/removed.jpg");
  // The edited result's entry stays: the result may come back (a disk
  // mounted again), and an entry is never taken for a file it does not match.
  std::vector<std::string> left;
  for (const BackupEntry& e : Entries()) left.push_back(e.path);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{edited, kept}));

  // A third manager: the removed image is new, its result as it was.
  Manager third;
  std::vector<TaskImagePtr> again = third.Include({removed, touched});
  ASSERT_EQ(again.size(), 2u);
  for (const TaskImagePtr& ti : again) EXPECT_FALSE(ti->IsCompressed()) << ti->Path();
  EXPECT_EQ(ReadFile(out_ + "/removed.jpg"), removedResult);
  EXPECT_EQ(ReadFile(editedResult), "the user's own picture, saved over the result");
}

}  // namespace
}  // namespace zem::task
