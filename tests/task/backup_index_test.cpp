// The backup index: its line format on bytes alone, the state the records
// add up to, and the log file shared by several users of one cache folder
// (another object stands for another process; a forked child for the lock).
#include "task/backup_index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "task_fixture.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

BackupEntry Entry(std::string name, std::string path, int64_t created = 1) {
  BackupEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.result = e.path;
  e.originalSize = 1000;
  e.originalMtime = 1700000000123456789;
  e.mode = 0640;
  e.resultSize = 400;
  e.resultMtime = 1700000100987654321;
  e.created = created;
  return e;
}

IndexRecord Add(BackupEntry e) {
  IndexRecord r;
  r.entry = std::move(e);
  return r;
}
IndexRecord Drop(std::string name) {
  IndexRecord r;
  r.kind = IndexRecord::Kind::Drop;
  r.entry.name = std::move(name);
  return r;
}
IndexRecord Move(std::string from, std::string to) {
  IndexRecord r;
  r.kind = IndexRecord::Kind::Move;
  r.entry.name = std::move(from);
  r.to = std::move(to);
  return r;
}

TEST(BackupIndexText, RoundTripsAnyPathTheFileSystemAllows) {
  BackupEntry odd = Entry("sync.L2EvYiBj", "/photos/a b\tc\nd%20e\xff\x7f.jpg");
  odd.result = odd.path + ".webp";
  odd.format = "webp_lossy";
  odd.originalMtime = -5;  // before 1970
  odd.mode = 07777;
  BackupEntry hashed = Entry("L2EvYy5qcGc=", "/a/c.jpg");
  hashed.originalHash = std::string(64, 'a');
  hashed.resultHash = std::string(64, '0');
  BackupEntry kept = hashed;
  kept.name = "L2EvZC5qcGc=";
  kept.resultHash.clear();
  kept.keptResult = "result.0e5751c0-26e5-43b2-e8ab-2eb06099daa1";
  BackupEntry output = hashed;
  output.kind = BackupEntry::Kind::Output;
  output.name = "out.L2EvYy5qcGc=";
  output.result = "/out/sub dir/c.jpg.webp";
  output.format = "webp_lossless";
  output.mode = 0;
  // Compressed to a look: the distance reached, in thousandths.
  BackupEntry looked = hashed;
  looked.name = "L2EvZS5qcGc=";
  looked.lookMilli = 1395;
  BackupEntry lookedOutput = output;
  lookedOutput.name = "out.L2EvZS5qcGc=";
  lookedOutput.lookMilli = 87;
  const std::vector<IndexRecord> records = {Add(Entry("L2EvYi5wbmc=", "/a/b.png")),
                                            Add(odd),
                                            Add(hashed),
                                            Add(kept),
                                            Add(output),
                                            Add(looked),
                                            Add(lookedOutput),
                                            Move("L2EvYi5wbmc=", "L2EvYi5wbmc=.1"),
                                            Drop("h0123"),
                                            Drop(output.name)};
  std::vector<IndexRecord> all = records;
  // Enough lines that some checksums begin with a zero digit.
  for (int i = 0; i < 256; ++i) all.push_back(Add(Entry("n" + std::to_string(i), "/p/" + std::to_string(i), i)));
  std::string text(kIndexHeader);
  for (const IndexRecord& r : all) {
    const std::string line = FormatIndexRecord(r);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
    text += line;
  }
  const IndexParse p = ParseBackupIndex(text, true);
  EXPECT_TRUE(p.header);
  EXPECT_TRUE(p.unreadable.empty());
  EXPECT_EQ(p.complete, text.size());
  EXPECT_EQ(p.records, all);
}

// A damaged line is refused whole: it never becomes a name or a path that a
// prune or a restore would act on.
TEST(BackupIndexText, RefusesEveryDamagedOrForeignLine) {
  const std::string good = FormatIndexRecord(Add(Entry("L2EvYi5wbmc=", "/a/b.png")));
  auto withBody = [](const std::string& body) {
    // A line whose checksum is right, so only the fields decide.
    const uLong sum = ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", sum);
    return body + " " + hex + "\n";
  };
  std::string flipped = good;
  flipped[5] ^= 1;
  const std::string kHash(64, 'b');
  const std::string bodyOf = good.substr(0, good.rfind(' '));
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"a flipped byte", flipped},
      {"no checksum", bodyOf + "\n"},
      {"relative path", withBody("+ n a/b.png /a/b.png  1 1 644 1 1 1")},
      {"unclean path", withBody("+ n /a/../b.png /b.png  1 1 644 1 1 1")},
      {"relative result", withBody("+ n /a/b.png b.png  1 1 644 1 1 1")},
      {"name with a slash", withBody("+ a%2Fb /a/b.png /a/b.png  1 1 644 1 1 1")},
      {"name dot-dot", withBody("- ..")},
      {"empty name", withBody("- ")},
      {"escape of a plain byte", withBody("- %41")},
      {"escape cut short", withBody("- ab%2")},
      {"escape in lower case", withBody("+ n /a/b%0a.png /a/b.png  1 1 644 1 1 1")},
      {"a field missing", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1")},
      {"a field too many", withBody("- n m")},
      {"negative size", withBody("+ n /a/b.png /a/b.png  -1 1 644 1 1 1")},
      {"mode too large", withBody("+ n /a/b.png /a/b.png  1 1 17777 1 1 1")},
      {"number with a plus", withBody("+ n /a/b.png /a/b.png  +1 1 644 1 1 1")},
      {"number with a leading zero", withBody("+ n /a/b.png /a/b.png  01 1 644 1 1 1")},
      {"minus zero", withBody("+ n /a/b.png /a/b.png  1 -0 644 1 1 1")},
      {"short hash", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1 abc  ")},
      {"hash in upper case", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1  " + std::string(64, 'A') + " ")},
      {"the added fields all empty", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1   ")},
      {"kept result with a slash", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1   a%2Fb")},
      {"output entry without its hashes", withBody("= n /a/b.png /o/b.png  1 1 1 1 1  ")},
      {"output entry without the result's hash", withBody("= n /a/b.png /o/b.png  1 1 1 1 1 " + kHash + " ")},
      {"output entry whose result is the image", withBody("= n /a/b.png /a/b.png  1 1 1 1 1 " + kHash + " " + kHash)},
      {"output entry with a relative result", withBody("= n /a/b.png o/b.png  1 1 1 1 1 " + kHash + " " + kHash)},
      {"output entry with a mode", withBody("= n /a/b.png /o/b.png  1 1 644 1 1 1 " + kHash + " " + kHash)},
      {"a look of 0", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1 " + kHash + " " + kHash + "  0")},
      {"a look that is no number", withBody("+ n /a/b.png /a/b.png  1 1 644 1 1 1 " + kHash + " " + kHash + "  1.4")},
      {"an output entry's negative look", withBody("= n /a/b.png /o/b.png  1 1 1 1 1 " + kHash + " " + kHash + " -5")},
      {"unknown kind", withBody("* n")},
      {"move onto itself", withBody("> n n")},
      {"empty line", "\n"},
      {"garbage", "\x01\x02 zz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IndexParse p = ParseBackupIndex(good + c.line + good, false);
    EXPECT_EQ(p.records.size(), 2u);
    ASSERT_EQ(p.unreadable.size(), 1u);
    EXPECT_EQ(p.unreadable[0].first, 2u);
    EXPECT_EQ(p.unreadable[0].second + "\n", c.line);
  }
  // The line the helper makes is itself readable: the cases above fail on
  // their fields, not on the checksum.
  EXPECT_EQ(ParseBackupIndex(withBody("- n"), false).records.size(), 1u);
}

TEST(BackupIndexText, AWriteCutShortIsNotARecord) {
  const std::string a = FormatIndexRecord(Add(Entry("A", "/p")));
  const std::string b = FormatIndexRecord(Add(Entry("B", "/p")));
  for (size_t cut = 0; cut < b.size(); ++cut) {
    const std::string text = std::string(kIndexHeader) + a + b.substr(0, cut);
    const IndexParse p = ParseBackupIndex(text, true);
    ASSERT_EQ(p.records.size(), 1u) << cut;
    EXPECT_EQ(p.complete, kIndexHeader.size() + a.size());
    EXPECT_TRUE(p.unreadable.empty());
  }
  // Without the header the first line is just unreadable.
  const IndexParse p = ParseBackupIndex(a, true);
  EXPECT_FALSE(p.header);
  EXPECT_EQ(p.records.size(), 1u);
}

TEST(IndexStateTest, EntriesOfAPathNewestFirstThroughDropsAndMoves) {
  IndexState s;
  s.Apply(Add(Entry("A", "/p", 1)));
  s.Apply(Add(Entry("B", "/q", 2)));
  s.Apply(Move("A", "A.1"));  // kept aside: it keeps its age
  s.Apply(Add(Entry("A", "/p", 3)));
  s.Apply(Add(Entry("C", "/p", 4)));
  auto names = [&](const std::string& path) {
    std::vector<std::string> n;
    for (const BackupEntry* e : s.ForPath(path)) n.push_back(e->name);
    return n;
  };
  EXPECT_EQ(names("/p"), (std::vector<std::string>{"C", "A", "A.1"}));
  s.Apply(Drop("C"));
  s.Apply(Drop("nothing"));
  s.Apply(Move("nothing", "x"));
  EXPECT_EQ(names("/p"), (std::vector<std::string>{"A", "A.1"}));
  ASSERT_NE(s.Find("A.1"), nullptr);
  EXPECT_EQ(s.Find("A.1")->created, 1);
  // An Add under an existing name replaces that entry, also its path.
  s.Apply(Add(Entry("A", "/q", 5)));
  EXPECT_EQ(names("/p"), (std::vector<std::string>{"A.1"}));
  EXPECT_EQ(names("/q"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.size(), 3u);
  std::vector<std::string> all;
  for (const BackupEntry* e : s.All()) all.push_back(e->name);
  EXPECT_EQ(all, (std::vector<std::string>{"A.1", "B", "A"}));
}

class BackupIndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-index-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/index";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // An index object of its own, as another process would have.
  std::unique_ptr<BackupIndex> Open(std::vector<std::string>* problems = nullptr) {
    auto index = std::make_unique<BackupIndex>(dir_, kSlack);
    if (problems) index->OnProblem = [problems](const std::string& t) { problems->push_back(t); };
    return index;
  }
  std::vector<std::string> Names(BackupIndex& index) {
    auto locked = index.Lock();
    EXPECT_FALSE(locked.err) << locked.err.text();
    std::vector<std::string> n;
    if (locked.ok()) {
      for (const BackupEntry* e : locked.value->state().All()) n.push_back(e->name);
    }
    return n;
  }
  static constexpr size_t kSlack = 16;
  std::string root_, dir_;
};

TEST_F(BackupIndexFile, EveryUserSeesWhatTheOthersWrote) {
  auto a = Open();
  auto b = Open();
  EXPECT_TRUE(Names(*a).empty());  // no file yet: an empty index
  {
    auto l = a->Lock();
    ASSERT_FALSE(l.err);
    ASSERT_FALSE(l.value->Add(Entry("A", "/p")));
    ASSERT_FALSE(l.value->Add(Entry("B", "/q")));
  }
  EXPECT_EQ(Names(*b), (std::vector<std::string>{"A", "B"}));
  {
    auto l = b->Lock();
    ASSERT_FALSE(l.value->Drop("A"));
    ASSERT_FALSE(l.value->Move("B", "B.1"));
  }
  EXPECT_EQ(Names(*a), (std::vector<std::string>{"B.1"}));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadFile(a->logPath()).substr(0, kIndexHeader.size()), kIndexHeader);
}

TEST_F(BackupIndexFile, CompactsWhenMostRecordsAreDeadKeepingWhatItCannotRead) {
  auto a = Open();
  auto b = Open();
  {
    auto l = a->Lock();
    ASSERT_FALSE(l.value->Add(Entry("keep", "/k")));
  }
  // A line nobody can read: it must survive every rewrite.
  { std::ofstream(a->logPath(), std::ios::app) << "written by something else\n"; }
  std::vector<std::string> problems;
  auto c = Open(&problems);
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"keep"}));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("line 3 cannot be read"), std::string::npos) << problems[0];

  for (size_t i = 0; i < kSlack + 10; ++i) {
    auto l = a->Lock();
    ASSERT_FALSE(l.value->Add(Entry("t" + std::to_string(i), "/t")));
    ASSERT_FALSE(l.value->Drop("t" + std::to_string(i)));
  }
  const std::string text = ReadFile(a->logPath());
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 3 + 2 * long(kSlack)) << "never rewritten";
  EXPECT_NE(text.find("\nwritten by something else\n"), std::string::npos);
  // Another user, which read the log before it was rewritten, reads it anew.
  EXPECT_EQ(Names(*b), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(fs::exists(dir_ + "/backups.tmp"));
}

TEST_F(BackupIndexFile, AWriteCutShortIsDroppedAndTheNextRecordIsWhole) {
  auto a = Open();
  {
    auto l = a->Lock();
    ASSERT_FALSE(l.value->Add(Entry("A", "/p")));
  }
  const std::string cut = FormatIndexRecord(Add(Entry("B", "/p")));
  { std::ofstream(a->logPath(), std::ios::app) << cut.substr(0, cut.size() / 2); }
  // A compaction killed half way leaves its temporary file.
  WriteFile(dir_ + "/backups.tmp", "half");
  std::vector<std::string> problems;
  auto b = Open(&problems);
  {
    auto l = b->Lock();
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.value->state().size(), 1u);
    ASSERT_FALSE(l.value->Add(Entry("C", "/p")));
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("unfinished last line"), std::string::npos) << problems[0];
  EXPECT_FALSE(fs::exists(dir_ + "/backups.tmp"));
  EXPECT_EQ(Names(*Open()), (std::vector<std::string>{"A", "C"}));
}

TEST_F(BackupIndexFile, GarbageCostsNothingButItsLines) {
  fs::create_directories(dir_);
  std::string garbage = "\x89PNG\r\n\x1a\n\x00\x01garbage\n";
  garbage += std::string(300, '\xfe');
  garbage += "\n";
  WriteFile(dir_ + "/backups", garbage);
  std::vector<std::string> problems;
  auto a = Open(&problems);
  {
    auto l = a->Lock();
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(l.value->state().size(), 0u);
    EXPECT_EQ(l.value->unreadable().size(), 3u);
    ASSERT_FALSE(l.value->Add(Entry("A", "/p")));
  }
  EXPECT_GE(problems.size(), 3u);
  EXPECT_NE(problems[0].find("not the index header"), std::string::npos) << problems[0];
  EXPECT_EQ(Names(*Open()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ReadFile(dir_ + "/backups").substr(0, garbage.size()), garbage);
}

// A second process holding the index makes this one wait, and what it wrote
// meanwhile is seen.
TEST_F(BackupIndexFile, TheLockHoldsOffAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BackupIndex index(dir_);
    auto l = index.Lock();
    if (l.err) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::usleep(300 * 1000);
    ::_exit(l.value->Add(Entry("from-child", "/c")) ? 1 : 0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto a = Open();
  EXPECT_EQ(Names(*a), (std::vector<std::string>{"from-child"}));
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zem::task
