// The journal of temporary names: its text form, the start-up recovery on a
// real tree, and a compression's entry while it runs.
#include "task/journal.h"

#include <gtest/gtest.h>

#include "task/backups.h"
#include "task/compress.h"
#include "task/file_ops.h"
#include "task/task_image.h"
#include "task_fixture.h"
#include "util/hash.h"
#include "util/paths.h"

namespace zem::task {
namespace {

using namespace zem::testing;

const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(JournalText, RoundTripsAnyFileName) {
  JournalEntry e;
  e.prefix = kUUID;
  e.moves = {{"/photos/" + kUUID + ".jpg", "/photos/a b\nc\xff.jpg"}, {"/x/" + kUUID + "y", "/x/12:34"}};
  e.sweep = {"/photos", "/out put"};
  e.guard = "/photos/" + kUUID + ".jpg.out";
  e.guarded = "/photos/a b\nc\xff.jpg";
  e.originalDev = 2049;
  e.originalIno = 18446744073709551615ull;
  Result<JournalEntry> back = ParseJournal(FormatJournal(e));
  ASSERT_FALSE(back.err) << back.err.text();
  EXPECT_EQ(back.value.prefix, e.prefix);
  EXPECT_EQ(back.value.moves, e.moves);
  EXPECT_EQ(back.value.sweep, e.sweep);
  EXPECT_EQ(back.value.guard, e.guard);
  EXPECT_EQ(back.value.guarded, e.guarded);
  EXPECT_EQ(back.value.originalDev, e.originalDev);
  EXPECT_EQ(back.value.originalIno, e.originalIno);

  JournalEntry bare;
  bare.prefix = kUUID;
  back = ParseJournal(FormatJournal(bare));
  ASSERT_FALSE(back.err);
  EXPECT_TRUE(back.value.moves.empty());
}

// A damaged entry must never turn into a move or a sweep of somebody's files.
TEST(JournalText, RefusesWhatCouldMoveOrSweepTheWrongFiles) {
  auto entry = [](std::string prefix, std::string from, std::string to, std::string sweep) {
    JournalEntry e;
    e.prefix = std::move(prefix);
    if (!from.empty()) e.moves.emplace_back(std::move(from), std::move(to));
    if (!sweep.empty()) e.sweep.push_back(std::move(sweep));
    return FormatJournal(e);
  };
  const std::string good = entry(kUUID, "/p/" + kUUID + ".png", "/p/a.png", "/p");
  ASSERT_FALSE(ParseJournal(good).err);
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other magic", "zem-journal 2\n" + good.substr(14)},
      {"cut before end", good.substr(0, good.size() - 4)},
      {"cut inside a field", good.substr(0, 40)},
      {"trailing bytes", good + "x"},
      {"empty prefix sweeps everything", entry("", "", "", "/p")},
      {"prefix not a UUID", entry("a", "", "", "/p")},
      {"prefix in capitals", entry("0F8FAD5B-D9CB-469F-A165-70867728950E", "", "", "/p")},
      {"relative sweep", entry(kUUID, "", "", "p")},
      {"unclean sweep", entry(kUUID, "", "", "/p/../etc")},
      {"moved name without the prefix", entry(kUUID, "/p/a.png", "/p/b.png", "")},
      {"prefix only in the folder", entry(kUUID, "/" + kUUID + "/a.png", "/p/a.png", "")},
      {"relative move target", entry(kUUID, "/p/" + kUUID, "a.png", "")},
      {"move onto itself", entry(kUUID, "/p/" + kUUID, "/p/" + kUUID, "")},
      {"unknown record", good.substr(0, good.size() - 4) + "delete 2:/p\nend\n"},
      {"guard without the prefix", good.substr(0, good.size() - 4) + "guard 8:/p/a.out 8:/p/a.png 1 2\nend\n"},
      {"guard in another folder",
       good.substr(0, good.size() - 4) + "guard 45:/q/" + kUUID + ".out 8:/p/a.png 1 2\nend\n"},
      {"guard without an inode", good.substr(0, good.size() - 4) + "guard 45:/p/" + kUUID + ".out 8:/p/a.png 1\nend\n"},
      {"length past the end", "zem-journal 1\nprefix 99:" + kUUID + "\nend\n"},
      {"length not a number", "zem-journal 1\nprefix x:" + kUUID + "\nend\n"},
      {"huge length", "zem-journal 1\nprefix 99999999999999999999:" + kUUID + "\nend\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(ParseJournal(c.text).err) << c.why;
}

class JournalRecovery : public TaskTree {
 protected:
  std::string Dir() { return cache_ + "/journal"; }
  // An entry as a killed run leaves it.
  void Leave(const JournalEntry& e, const std::string& name = "") {
    fs::create_directories(Dir());
    WriteFile(Dir() + "/" + (name.empty() ? e.prefix : name), FormatJournal(e));
  }
  JournalEntry Killed(const std::string& input, const std::string& outDir) {
    JournalEntry e;
    e.prefix = kUUID;
    e.moves.emplace_back(in_ + "/" + kUUID + ".png", input);
    e.sweep = {in_, outDir};
    return e;
  }
  LogLines log_;
};

TEST_F(JournalRecovery, PutsTheInputBackAndDeletesTheLeftovers) {
  const std::string input = in_ + "/holiday.png";
  WriteFile(in_ + "/" + kUUID + ".png", "the original picture");
  WriteFile(out_ + "/" + kUUID + ".png.out", "half a result");
  WriteFile(in_ + "/" + kUUID + ".pngtry.jpg", "a probe");
  WriteFile(in_ + "/other.png", "a user's file");
  WriteFile(in_ + "/1f8fad5b-d9cb-469f-a165-70867728950e.png", "another run's name, not ours");
  fs::create_directories(out_ + "/" + kUUID + "-a-folder");
  Leave(Killed(input, out_));

  RecoveryReport r = RecoverJournal(Dir());
  EXPECT_EQ(r.recovered, std::vector<std::string>{input});
  EXPECT_EQ(r.removed.size(), 2u);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(ReadFile(input), "the original picture");
  EXPECT_EQ(Listing(in_),
            (std::vector<std::string>{"1f8fad5b-d9cb-469f-a165-70867728950e.png", "holiday.png", "other.png"}));
  EXPECT_TRUE(Listing(out_).empty());
  EXPECT_TRUE(Exists(out_ + "/" + kUUID + "-a-folder"));  // only regular files are leftovers
  EXPECT_TRUE(Listing(Dir()).empty());
  EXPECT_EQ(log_.Matching("recovered " + input).size(), 1u);

  // A second start finds nothing to do.
  r = RecoverJournal(Dir());
  EXPECT_TRUE(r.recovered.empty() && r.removed.empty() && r.problems.empty());
}

TEST_F(JournalRecovery, KilledAfterTheInputCameBack) {
  // In place: the input had its name back and the result was not yet
  // installed over it. The original stays; the result goes.
  const std::string input = in_ + "/a.png";
  WriteFile(input, "original");
  WriteFile(in_ + "/" + kUUID + ".png.out", "complete result");
  Leave(Killed(input, in_));
  RecoveryReport r = RecoverJournal(Dir());
  EXPECT_TRUE(r.recovered.empty());
  EXPECT_EQ(ReadFile(input), "original");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.png"});
  EXPECT_TRUE(Listing(Dir()).empty());
}

TEST_F(JournalRecovery, NeverOverwritesAFileThatTookTheName) {
  const std::string input = in_ + "/a.png";
  WriteFile(in_ + "/" + kUUID + ".png", "the original");
  WriteFile(input, "a new file the user put there");
  Leave(Killed(input, out_));
  RecoveryReport r = RecoverJournal(Dir());
  EXPECT_TRUE(r.recovered.empty());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(ReadFile(input), "a new file the user put there");
  EXPECT_EQ(ReadFile(in_ + "/" + kUUID + ".png"), "the original");  // not swept either
  EXPECT_EQ(Listing(Dir()), std::vector<std::string>{kUUID});       // kept for the next start
}

TEST_F(JournalRecovery, LeavesLiveDamagedAndHalfWrittenEntriesAsTheyMustBe) {
  // A run of a living process (here: this one) is not undone under it.
  const std::string input = in_ + "/live.png";
  WriteFile(in_ + "/" + kUUID + ".png", "in work");
  Result<std::unique_ptr<JournalRecord>> live = JournalRecord::Write(Dir(), Killed(input, out_));
  ASSERT_FALSE(live.err) << live.err.text();
  EXPECT_EQ(Perm(Dir()), 0700u);
  RecoveryReport r = RecoverJournal(Dir());
  EXPECT_TRUE(r.recovered.empty());
  EXPECT_TRUE(Exists(in_ + "/" + kUUID + ".png"));
  live.value.reset();  // the run ends: its entry goes
  EXPECT_TRUE(Listing(Dir()).empty());

  // An entry that could not be read back is never written: no run starts.
  JournalEntry relative = Killed("live.png", out_);
  EXPECT_TRUE(JournalRecord::Write(Dir(), relative).err);
  EXPECT_TRUE(Listing(Dir()).empty());

  // Killed while the entry was being written: nothing had moved yet.
  WriteFile(in_ + "/" + kUUID + ".png", "a user's file that happens to have this name");
  Leave(Killed(input, out_), kUUID + ".tmp");
  r = RecoverJournal(Dir());
  EXPECT_TRUE(r.recovered.empty() && r.removed.empty());
  EXPECT_TRUE(Exists(in_ + "/" + kUUID + ".png"));
  EXPECT_TRUE(Listing(Dir()).empty());

  // A damaged entry is reported and kept, and touches nothing.
  fs::create_directories(Dir());
  WriteFile(Dir() + "/" + kUUID, "zem-journal 1\nprefix 0:\nsweep 2:/p\nend\n");
  r = RecoverJournal(Dir());
  EXPECT_EQ(r.problems.size(), 1u);
  EXPECT_TRUE(Exists(in_ + "/" + kUUID + ".png"));
  EXPECT_EQ(Listing(Dir()), std::vector<std::string>{kUUID});
}

// A result takes the place of a picture by one exchange of names, after
// which the guard name holds what was at the picture's name. After a kill
// around that moment the guard is swept only when it is provably the run's
// own: the original it replaced (its inode), or the result (before the index
// knew it, or by its hash). A user's save that landed at the exchange goes
// back to its name.
TEST_F(JournalRecovery, TheGuardOfAnExchangeIsSweptOnlyWhenItIsTheRunsOwn) {
  const std::string picture = in_ + "/a.png";
  const std::string guard = in_ + "/" + kUUID + ".png.out";
  const std::string backupDir = cache_ + "/backup";
  const std::string backup = backupDir + "/" + cacheNameOf(picture);
  struct Case {
    const char* what;
    bool indexed;             // the index knows the result
    std::string atPicture;    // what the picture's name holds when killed
    std::string atGuard;      // what the guard holds
    bool guardIsOriginal;     // the guard is the original's inode
    std::string wantPicture;  // afterwards
    bool wantProblem;
  } cases[] = {
      {"killed before the exchange", false, "original", "result", false, "original", false},
      {"killed after the exchange", true, "result", "original", true, "result", false},
      {"killed with the result still at the guard", true, "original", "result", false, "original", false},
      {"a save landed at the exchange", true, "result", "saved by the user", false, "saved by the user", false},
      {"a save and then another", true, "a second save", "saved by the user", false, "a second save", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in_);
    fs::remove_all(cache_);
    fs::create_directories(in_);
    fs::create_directories(backupDir);
    WriteFile(backup, "original");
    WriteFile(c.guardIsOriginal ? guard : picture, c.guardIsOriginal ? c.atGuard : c.atPicture);
    struct stat original {};
    ASSERT_EQ(::stat((c.guardIsOriginal ? guard : picture).c_str(), &original), 0);
    WriteFile(c.guardIsOriginal ? picture : guard, c.guardIsOriginal ? c.atPicture : c.atGuard);
    if (c.indexed) {
      BackupEntry e;
      e.name = path::Base(backup);
      e.path = picture;
      e.result = picture;
      e.originalSize = 8;
      e.resultSize = 6;
      e.resultHash = util::HashFile(c.guardIsOriginal || c.atPicture == "result" ? picture : guard).value;
      ASSERT_FALSE(recordBackup(e));
    }
    JournalEntry e;
    e.prefix = kUUID;
    e.sweep = {in_};
    e.backup = backup;
    e.guard = guard;
    e.guarded = picture;
    e.originalDev = original.st_dev;
    e.originalIno = original.st_ino;
    Leave(e);
    RecoveryReport r = RecoverJournal(Dir());
    EXPECT_EQ(ReadFile(picture), c.wantPicture);
    EXPECT_EQ(!r.problems.empty(), c.wantProblem);
    if (c.wantProblem) {
      EXPECT_EQ(ReadFile(guard), "saved by the user") << "never swept";
    } else {
      EXPECT_EQ(Listing(in_), std::vector<std::string>{"a.png"});
    }
  }
}

// While a tool runs, the journal names the folders the run leaves files in
// (the work folder and the output's, never moving the input); afterwards
// the entry is gone, whatever the outcome.
TEST_F(JournalRecovery, CompressionHoldsAnEntryOnlyWhileItRuns) {
  const std::string seen = root_ + "/seen";
  app::MutableSettings().BinDir = FakeTools({
      {"cjpeg-mod", "cat '" + Dir() + "'/* > '" + seen + "'; for a; do last=$a; done; cat \"$last\""},
  });
  const std::string p = in_ + "/b.jpg";
  WriteFile(p, std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'x'));
  ASSERT_FALSE(doCompress("jpg", "", p, out_ + "/b.jpg", nullptr));
  Result<JournalEntry> e = ParseJournal(ReadFile(seen));
  ASSERT_FALSE(e.err) << ReadFile(seen);
  EXPECT_TRUE(e.value.moves.empty());
  EXPECT_EQ(e.value.sweep, (std::vector<std::string>{absolutePath(workDir()), out_}));
  EXPECT_TRUE(e.value.guard.empty()) << "a result into another folder replaces nothing";
  EXPECT_TRUE(Listing(Dir()).empty());

  app::MutableSettings().BinDir = FakeTools({{"cjpeg-mod", "exit 1"}});
  EXPECT_TRUE(doCompress("jpg", "", p, out_ + "/b.jpg", nullptr));
  EXPECT_TRUE(Listing(Dir()).empty());
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
}

}  // namespace
}  // namespace zem::task
