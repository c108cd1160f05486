// The backups across processes: a second task manager on the same cache
// folder (as a service started later) adopting what the index knows, the
// states and pruning of a listing, a restore without a service, and what the
// start after a kill does with the backup a dead run named.
#include "task/backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "task/compress.h"
#include "task/errors.h"
#include "task/journal.h"
#include "task/task_manager.h"
#include "task_fixture.h"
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
  later.Start();
  std::mutex mu;
  std::map<uint64_t, Error> failed;
  later.OnCompressFailed = [&](const TaskImagePtr& ti, const Error& e) {
    std::lock_guard l(mu);
    failed[ti->ID()] = e;
  };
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
  EXPECT_TRUE(failed[imgs[0]->ID()].Is(errorAlreadyCompressed));
  EXPECT_TRUE(failed[imgs[1]->ID()].Is(errorAlreadyCompressed));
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
  EXPECT_EQ(Find(l, cacheNameOf(changed))->state, BackupState::Stale);
  ASSERT_NE(Find(l, cacheNameOf(cut)), nullptr);
  EXPECT_TRUE(Find(l, cacheNameOf(cut))->damaged());
  EXPECT_EQ(l.problems.size(), 1u);  // the entry whose backup is gone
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
  EXPECT_EQ(l.backups[1].state, BackupState::Stale);
  EXPECT_EQ(ReadFile(BackupOf(p) + ".1"), original);

  auto index = backupIndex()->Lock();
  ASSERT_FALSE(RestoreBackup(*index.value, l.backups[1], false));
  index.value.reset();
  EXPECT_EQ(ReadFile(p), original);
  l = List();
  ASSERT_EQ(l.backups.size(), 1u);
  EXPECT_EQ(l.backups[0].state, BackupState::Stale);  // the edited picture's original stays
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

// States and pruning on a made-up folder: no tools needed.
TEST_F(BackupsTest, StatesAndEachPruneTakesOnlyItsOwnKind) {
  const std::string backups = cache_ + "/backup";
  fs::create_directories(backups);
  auto make = [&](const std::string& name, const std::string& path, const std::string& content,
                  const std::string& now) {
    WriteFile(backups + "/" + name, content);
    if (!now.empty()) WriteFile(path, now);
    BackupEntry e;
    e.name = name;
    e.path = path;
    e.result = path;
    e.originalSize = int64_t(content.size());
    const FileFacts f = factsOf(path);
    e.resultSize = now.empty() ? 1 : f.size;
    e.resultMtime = now.empty() ? 1 : f.mtime;
    ASSERT_FALSE(recordBackup(e));
  };
  const std::string current = in_ + "/current.jpg", stale = in_ + "/stale.jpg", missing = in_ + "/missing.jpg";
  make(cacheNameOf(current), current, "original-1", "res");
  make(cacheNameOf(stale), stale, "original-2", "res");
  WriteFile(stale, "edited by the user");
  make(cacheNameOf(missing), missing, "original-3", "");
  // From before the index: one whose file is something else, one whose file
  // holds the very same bytes, one whose name tells no path.
  const std::string old = in_ + "/old.jpg", same = in_ + "/same.jpg";
  WriteFile(old, "old result");
  WriteFile(backups + "/" + cacheNameOf(old), "old original");
  WriteFile(same, "same");
  WriteFile(backups + "/" + cacheNameOf(same), "same");
  WriteFile(backups + "/h0123456789abcdef0123456789abcdef", "unknown");
  WriteFile(backups + "/0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "a copy being made");

  BackupListing l = List();
  std::map<std::string, std::string> states;
  for (const ListedBackup& b : l.backups) states[b.path] = std::string(stateName(b.state));
  EXPECT_EQ(states, (std::map<std::string, std::string>{{current, "current"},
                                                        {stale, "stale"},
                                                        {missing, "missing"},
                                                        {old, "unindexed"},
                                                        {same, "stale"},
                                                        {"", "unindexed"}}));
  EXPECT_EQ(l.totalBytes, 10 + 10 + 10 + 12 + 4 + 7);
  EXPECT_EQ(Find(l, cacheNameOf(missing))->currentSize, -1);
  EXPECT_EQ(Find(l, cacheNameOf(stale))->currentSize, 18);
  // Only below the roots asked for.
  {
    auto index = backupIndex()->Lock();
    const std::vector<std::string> roots{in_ + "/stale.jpg", root_ + "/elsewhere"};
    EXPECT_EQ(ListBackups(*index.value, roots).backups.size(), 1u);
  }

  std::set<std::string> all;
  for (const ListedBackup& b : l.backups) all.insert(b.name);
  {
    auto index = backupIndex()->Lock();
    PruneOutcome out = PruneBackups(*index.value, {BackupState::Stale}, all);
    EXPECT_EQ(std::set<std::string>(out.deleted.begin(), out.deleted.end()),
              (std::set<std::string>{cacheNameOf(stale), cacheNameOf(same)}));
    EXPECT_EQ(out.bytes, 14);
    out = PruneBackups(*index.value, {BackupState::Missing}, all);
    EXPECT_EQ(out.deleted, std::vector<std::string>{cacheNameOf(missing)});
  }
  l = List();
  states.clear();
  for (const ListedBackup& b : l.backups) states[b.path] = std::string(stateName(b.state));
  EXPECT_EQ(states, (std::map<std::string, std::string>{{current, "current"}, {old, "unindexed"}, {"", "unindexed"}}));
  EXPECT_EQ(Entries().size(), 1u);
  // A backup that a run's journal names is in use: never pruned.
  WriteFile(current, "changed meanwhile");
  JournalEntry run;
  run.prefix = "0f8fad5b-d9cb-469f-a165-70867728950e";
  run.backup = backups + "/" + cacheNameOf(current);
  auto journal = JournalRecord::Write(cache_ + "/journal", run);
  ASSERT_FALSE(journal.err);
  {
    auto index = backupIndex()->Lock();
    EXPECT_TRUE(PruneBackups(*index.value, {BackupState::Stale}, all).deleted.empty());
  }
  journal.value.reset();
  {
    auto index = backupIndex()->Lock();
    EXPECT_EQ(PruneBackups(*index.value, {BackupState::Stale}, all).deleted.size(), 1u);
  }
}

TEST(BackupStates, Classify) {
  BackupEntry e;
  e.path = "/a/b.png";
  e.result = e.path;
  e.resultSize = 10;
  e.resultMtime = 99;
  const FileFacts none{};
  const FileFacts result{true, 10, 99};
  const struct {
    const char* what;
    FileFacts image, result;
    BackupState state;
  } cases[] = {
      {"still the result", result, result, BackupState::Current},
      {"edited: another size", {true, 11, 99}, {true, 11, 99}, BackupState::Stale},
      {"touched: another time", {true, 10, 100}, {true, 10, 100}, BackupState::Stale},
      {"deleted", none, none, BackupState::Missing},
      {"converted and its result deleted, the original back", {true, 20, 5}, none, BackupState::Stale},
      {"converted, original gone, result still there", none, result, BackupState::Current},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(e, c.image, c.result), c.state) << c.what;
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

}  // namespace
}  // namespace zem::task
