// zem-cli restore and backups end to end: the real zem-cli starting the real
// service (which it stops at its end, so every command meets a service that
// knows nothing of the one before), on copies of corpus images; services of
// their own where a case needs one that stays; cache folders written
// directly where a few bytes show the case.
#include "cli/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "app/printf.h"
#include "cli/cli_process.h"
#include "cli/json_value.h"
#include "support/api.h"
#include "support/env.h"
#include "task/backup_index.h"
#include "util/hash.h"
#include "util/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class CliBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(CliBinary()) || !fs::exists(ServiceBinary())) GTEST_SKIP() << "zem and zem-cli not built";
    if (!HaveCorpus()) GTEST_SKIP() << "corpus missing";
    work_ = std::make_unique<TempDir>("backups");
    home_ = *work_ / "home";
    cache_ = *work_ / "cache";
    fs::create_directories(home_);
  }
  std::string W(const std::string& rel) const { return *work_ / rel; }
  CliRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--cache-dir", cache_, "--bin-dir", ToolDir()});
    return RunCli(args, home_, seconds(300));
  }
  // zem-cli backups --json: state by backup name, and the summary.
  std::map<std::string, Json> Listed(const std::vector<std::string>& paths = {}) {
    std::vector<std::string> args{"--json", "backups"};
    args.insert(args.end(), paths.begin(), paths.end());
    CliRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, Json> by_name;
    for (Json& j : JsonLines(r.out)) {
      if (j["event"].str == "backup") by_name[j["backup"].str] = j;
    }
    return by_name;
  }
  size_t BackupFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache_ + "/backup")) n += e.is_regular_file();
    return n;
  }
  // The bytes of every file in the backup folder.
  std::set<std::string> BackupContents() {
    std::set<std::string> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_ + "/backup", ec)) {
      if (e.is_regular_file()) all.insert(ReadFileText(e.path()));
    }
    return all;
  }
  // Writes a backup and its entry as a compression in place records them:
  // `original` in the backup, the file at `p` as it is then taken for the
  // result (or, with `kept`, a result that never took its place, kept in
  // the backup folder under that name). Returns the backup's name.
  std::string Record(const std::string& p, const std::string& original, const std::string& kept = "",
                     const std::string& keptResult = "") {
    fs::create_directories(cache_ + "/backup");
    task::BackupEntry e;
    e.name = util::Base64UrlEncode(p);
    e.path = e.result = p;
    e.originalSize = int64_t(original.size());
    e.originalHash = Hash(original);
    e.created = 1;
    std::ofstream(cache_ + "/backup/" + e.name, std::ios::binary) << original;
    if (!kept.empty()) {
      e.keptResult = kept;
      std::ofstream(cache_ + "/backup/" + kept, std::ios::binary) << keptResult;
      e.resultSize = int64_t(keptResult.size());
      e.resultHash = Hash(keptResult);
    } else if (fs::exists(p)) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      e.resultSize = st.st_size;
      e.resultMtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      e.resultHash = Hash(ReadFileText(p));
    }
    task::BackupIndex index(cache_ + "/index");
    auto locked = index.Lock();
    EXPECT_FALSE(locked.err) << locked.err.text();
    if (locked.ok()) {
      EXPECT_FALSE(locked.value->Add(e));
    }
    return e.name;
  }
  static std::string Hash(const std::string& bytes) {
    util::ContentHash h;
    h.Update(bytes);
    return h.HexDigest();
  }

  std::unique_ptr<TempDir> work_;
  std::string home_, cache_;
};

// Gives a file another modification time, its bytes as they are.
void Touch(const std::string& p) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void Write(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct TerminalRun {
  int status = -1;
  std::string seen;  // what the terminal showed, the answers' echo included
};

// Runs zem-cli on a terminal of its own (HOME in `home`), answering each
// question it asks ("[y/N]" or the one by name) with the next of `answers`,
// and with the end of input once they run out.
TerminalRun OnTerminal(const std::vector<std::string>& args, const std::string& home,
                       const std::vector<std::string>& answers) {
  TerminalRun run;
  std::vector<std::string> argv{CliBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = run.seen.find(what); at != std::string::npos; at = run.seen.find(what, at + 1)) ++n;
    return n;
  };
  size_t answered = 0;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{master, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      run.seen += "\n[no end within the time allowed]";
      break;
    }
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed its side
    run.seen.append(buf, size_t(n));
    const size_t asked = count("[y/N] ") + count("anything else keeps it: ");
    for (; answered < asked; ++answered) {
      const std::string a = answered < answers.size() ? answers[answered] + "\n" : "\x04";
      if (::write(master, a.data(), a.size()) != ssize_t(a.size())) break;
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

TEST(ConfirmsDeletion, OnlyTheNameTypedBack) {
  const std::string name = "L3AvYS5qcGc=";
  const struct {
    std::string answer;
    bool deletes;
  } cases[] = {
      {"", false},
      {"y", false},
      {"Y", false},
      {"yes", false},
      {"yes ", false},
      {"no", false},
      {"L3AvYS5qcGc", false},
      {name + "x", false},
      {"y " + name, false},
      {"L3AvYS5qcGc=.1", false},
      {name, true},
      {"yes " + name, true},
      {"  " + name + " \r", true},
      {"yes   " + name, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::ConfirmsDeletion(c.answer, name), c.deletes) << "[" << c.answer << "]";
  EXPECT_FALSE(cli::ConfirmsDeletion("", ""));
}

// The in-place WebP conversion deletes the originals' names: after the
// service that made them has gone, only the index leads back to them.
TEST_F(CliBackups, WebpInPlaceRestoredAfterItsServiceEnded) {
  auto originals = CopyCorpusFiles(W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg"});
  CliRun c = Cli({"compress", W("in"), "--format", "webp_lossy"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  for (const auto& [p, bytes] : originals) {
    ASSERT_FALSE(fs::exists(p));
    ASSERT_TRUE(fs::exists(p + ".webp"));
  }
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  for (auto& [name, j] : listed) EXPECT_EQ(j["state"].str, "current") << name;

  CliRun r = Cli({"--json", "restore", W("in")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.back()["restored"].Int(), 2);
  for (const auto& [p, bytes] : originals) {
    EXPECT_TRUE(ReadFileText(p) == bytes) << p << " is not its original";
    EXPECT_FALSE(fs::exists(p + ".webp"));
  }
  EXPECT_EQ(BackupFiles(), 0u);
  EXPECT_TRUE(Listed().empty());
  // Nothing left to do: a second restore says so and succeeds.
  CliRun again = Cli({"restore", W("in")});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Nothing to restore"), std::string::npos) << again.out;
}

// A file that is still the compressed result goes back through the service,
// which takes the image up from the index first.
TEST_F(CliBackups, SameFormatRestoredThroughTheService) {
  auto originals = CopyCorpusFiles(W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  const std::string log = W("service.log");
  CliRun r = Cli({"--service-log", log, "restore", W("in/sk-coffee.png"), W("in/goexif-sample1.jpg")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Restored 2 of 2 images."), std::string::npos) << r.out;
  for (const auto& [p, bytes] : originals) EXPECT_TRUE(ReadFileText(p) == bytes) << p;
  EXPECT_NE(ReadFileText(log).find("Restore ids:"), std::string::npos) << "not through the service";
  EXPECT_EQ(BackupFiles(), 0u);
}

// current, stale, changed, missing, unindexed: --prune-stale takes only the
// stale ones, which hold nothing the files lack, and never without a yes;
// the others are deleted only by name, on a terminal.
TEST_F(CliBackups, StatesAndPruning) {
  auto originals = CopyCorpusFiles(
      W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg", "jpeg/imaging-branches.jpg", "png/sk-horse.png"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  const std::string current = W("in/sk-coffee.png"), stale = W("in/goexif-sample1.jpg"),
                    missing = W("in/imaging-branches.jpg"), changed = W("in/sk-horse.png");
  Write(stale, originals[stale]);  // put back by hand
  { std::ofstream(changed, std::ios::app) << "edited"; }
  fs::remove(missing);
  // From a cache older than the index.
  const std::string old = W("in/old.jpg");
  fs::copy_file(CorpusDir() + "/jpeg/sk-rocket.jpg", old);
  const std::string oldName = util::Base64UrlEncode(old);
  fs::copy_file(CorpusDir() + "/jpeg/goexif-sample1.jpg", cache_ + "/backup/" + oldName);

  auto name = [](const std::string& p) { return util::Base64UrlEncode(p); };
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[name(current)]["state"].str, "current");
  EXPECT_EQ(listed[name(stale)]["state"].str, "stale");
  EXPECT_EQ(listed[name(changed)]["state"].str, "changed");
  EXPECT_EQ(listed[name(missing)]["state"].str, "missing");
  EXPECT_EQ(listed[name(missing)]["current_size"].Int(), -1);
  EXPECT_EQ(listed[oldName]["state"].str, "unindexed");
  EXPECT_EQ(listed[oldName]["path"].str, old);  // decoded from its name
  EXPECT_EQ(listed[name(stale)]["original_size"].Int(), int64_t(originals[stale].size()));
  EXPECT_FALSE(listed[name(stale)]["only_copy"].b);
  EXPECT_TRUE(listed[name(changed)]["only_copy"].b);
  // Below a path only.
  EXPECT_EQ(Listed({current}).size(), 1u);

  // The plain listing, with the space the folder takes.
  CliRun plain = Cli({"backups"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("5 backups listed"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("missing  "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("backup " + name(changed)), std::string::npos) << plain.out;

  // No terminal to ask on: refused, nothing deleted. --yes answers for
  // stale backups only.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"backups", "--prune-stale"}, "--yes"},
      {{"backups", "--prune-missing", "--yes"}, "typed"},
      {{"backups", "--prune-stale", "--prune-missing", "--yes"}, "typed"},
      {{"backups", "--delete", name(changed)}, "typed"},
      {{"backups", "--delete", name(changed), "--yes"}, "--yes applies"},
  };
  for (const auto& c : refused) {
    CliRun r = Cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1] << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[1] << r.err;
    EXPECT_EQ(BackupFiles(), 5u) << c.args[1];
  }

  CliRun pruned = Cli({"backups", "--prune-stale", "--yes"});
  EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("Deleted 1 backup,"), std::string::npos) << pruned.out;
  listed = Listed();
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_FALSE(listed.contains(name(stale)));
  EXPECT_TRUE(ReadFileText(stale) == originals[stale]);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name(current)) == originals[current]);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name(changed)) == originals[changed]);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name(missing)) == originals[missing]);
  CliRun again = Cli({"--json", "backups", "--prune-stale", "--yes"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(JsonLines(again.out).back()["event"].str, "summary") << again.out;  // nothing to prune
  EXPECT_EQ(BackupFiles(), 4u);

  // The backup from before the index goes back to the path its name holds,
  // but never over a file there: nothing tells a result from an edit.
  const std::string there = ReadFileText(old);
  CliRun over = Cli({"restore", old});
  EXPECT_EQ(over.status, 1) << over.out << over.err;
  EXPECT_NE(over.out.find("nothing tells the result from a later edit"), std::string::npos) << over.out;
  EXPECT_TRUE(ReadFileText(old) == there);
  fs::rename(old, old + ".mine");
  CliRun r = Cli({"restore", old});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFileText(old) == ReadFileText(CorpusDir() + "/jpeg/goexif-sample1.jpg"));
  EXPECT_EQ(Listed().size(), 3u);
}

// Each way a user lost the only copy of an original to --prune-stale --yes:
// afterwards every content the file held (the original, and a result that
// was compressed again) is still at its path or in a backup. (Two services
// on one cache folder, the fourth way, can no longer happen: the second one
// refuses to start.)
TEST_F(CliBackups, PruneStaleKeepsEveryOriginalThatIsNowhereElse) {
  const std::string cacheBase = W("caches");
  const struct {
    const char* what;
    // Works on the image at the path, appending to `held` each content it
    // gave the file.
    std::function<void(const std::string& p, std::vector<std::string>* held)> make;
    const char* prefix;  // of the newest backup's name, before the path's Base64
  } cases[] = {
      {"a touch of the compressed file",
       [&](const std::string& p, std::vector<std::string>* held) {
         ASSERT_EQ(Cli({"compress", p}).status, 0);
         Touch(p);
         held->push_back(ReadFileText(p));
       },
       ""},
      {"a later service met the touched file again",
       [&](const std::string& p, std::vector<std::string>* held) {
         ASSERT_EQ(Cli({"compress", p}).status, 0);
         Touch(p);
         held->push_back(ReadFileText(p));
         // Its bytes are the recorded result's: taken for the compressed
         // image it is, not compressed over a second time.
         CliRun again = Cli({"--json", "compress", p});
         ASSERT_EQ(again.status, 0) << again.out << again.err;
         EXPECT_EQ(JsonLines(again.out).back()["compressed"].Int(), 0) << again.out;
         EXPECT_EQ(JsonLines(again.out).back()["skipped"].Int(), 1) << again.out;
         held->push_back(ReadFileText(p));
       },
       ""},
      {"in-place CompressSync of one file, repeated",
       [&](const std::string& p, std::vector<std::string>* held) {
         ServiceProcess svc(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", cache_}});
         ASSERT_TRUE(svc.ready()) << svc.Why();
         Api api(svc.port());
         for (int i = 0; i < 3; ++i) {
           client::Status st = api.CompressSyncInPlace(p);
           // A result compressed again at the same quality may have nothing
           // left to give (the encoder's own tables and decisions meet it
           // again): not smaller, it is not installed and the file stays.
           if (i > 0 && !st.ok() && st.message.find("COMPRESS_LARGER") != std::string::npos) continue;
           ASSERT_TRUE(st.ok()) << st.message;
           held->push_back(ReadFileText(p));
         }
       },
       "sync."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache_ = cacheBase + "/" + std::to_string(n++);
    const std::string p = W("in" + std::to_string(n) + "/photo.jpg");
    auto copies = CopyCorpusFiles(fs::path(p).parent_path(), {"jpeg/goexif-sample1.jpg"});
    fs::rename(copies.begin()->first, p);
    std::vector<std::string> held{copies.begin()->second};
    c.make(p, &held);
    if (::testing::Test::HasFatalFailure()) return;
    auto listed = Listed();
    ASSERT_FALSE(listed.empty());
    // The file is still the newest compression's result, touched or not: one
    // of the path's backups holds its original. (Which number it has depends
    // on whether a last try was refused as not smaller.)
    const std::string stem = c.prefix + util::Base64UrlEncode(p);
    int current = 0;
    for (auto& [name, j] : listed) current += name.starts_with(stem) && j["state"].str == "current";
    EXPECT_EQ(current, 1);

    CliRun pruned = Cli({"backups", "--prune-stale", "--yes"});
    EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
    const std::set<std::string> kept = BackupContents();
    const std::string now = ReadFileText(p);
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_TRUE(held[i] == now || kept.contains(held[i])) << "the file's content #" << i << " is lost\n"
                                                            << pruned.out;
    }
  }
}

// A run that could not put its result in place: one entry with two files,
// listed together, deleted together, only when the original is back at
// the path or by its name.
TEST_F(CliBackups, AKeptResultIsListedWithItsOriginal) {
  const std::string p = W("in/k.png");
  Write(p, "the user's edit, made while it was compressed");
  const std::string kept = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  const std::string name = Record(p, "the original picture", kept, "its result");
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u) << "the unused result is not a backup of its own";
  Json& j = listed[name];
  EXPECT_EQ(j["state"].str, "kept");
  EXPECT_EQ(j["kept_result"].str, kept);
  EXPECT_EQ(j["kept_result_size"].Int(), 10);
  EXPECT_EQ(j["original_size"].Int(), 20);
  EXPECT_TRUE(j["only_copy"].b);
  CliRun summary = Cli({"--json", "backups"});
  EXPECT_EQ(JsonLines(summary.out).back()["folder_bytes"].Int(), 30) << summary.out;
  CliRun plain = Cli({"backups"});
  EXPECT_NE(plain.out.find("kept "), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("backup " + name + "\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("unused result " + kept + " (10 B)"), std::string::npos) << plain.out;

  CliRun pruned = Cli({"backups", "--prune-stale", "--yes"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("Nothing to prune."), std::string::npos) << pruned.out;
  EXPECT_EQ(BackupFiles(), 2u);

  Write(p, "the original picture");  // put back by hand
  EXPECT_EQ(Listed()[name]["state"].str, "stale");
  pruned = Cli({"backups", "--prune-stale", "--yes"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("Deleted 1 backup, 30 B freed."), std::string::npos) << pruned.out;
  EXPECT_EQ(BackupFiles(), 0u);
  EXPECT_TRUE(Listed().empty());
}

// On a terminal: the stale backups go on a yes (or --yes); one that may be
// the only copy of an original is shown and goes only when its name is
// typed back, never on Enter, "y", "yes", another's name or the end of
// input, and never on --yes.
TEST_F(CliBackups, OnlyCopiesAreDeletedOnlyByTheirNames) {
  const std::string stale = W("in/s.jpg"), m1 = W("in/m1.jpg"), m2 = W("in/m2.jpg"), k = W("in/k.png");
  Write(stale, "its result");
  const std::string staleName = Record(stale, "a stale original");
  Write(stale, "a stale original");  // put back by hand
  const std::string n1 = Record(m1, "first missing original");
  const std::string n2 = Record(m2, "second missing original");
  Write(k, "edited");
  const std::string kept = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  const std::string nk = Record(k, "kept original", kept, "its result");
  auto run = [&](std::vector<std::string> args, const std::vector<std::string>& answers) {
    args.insert(args.begin(), {"--cache-dir", cache_});
    return OnTerminal(args, home_, answers);
  };
  auto there = [&](const std::string& n) { return fs::exists(cache_ + "/backup/" + n); };

  // Refused on a terminal without a yes: the stale one stays.
  TerminalRun t = run({"backups", "--prune-stale"}, {"n"});
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("Delete 1 stale backup"), std::string::npos) << t.seen;
  EXPECT_TRUE(there(staleName));

  // A yes takes the stale one; each missing one is asked for by name.
  t = run({"backups", "--prune-stale", "--prune-missing"}, {"y", "", "y"});
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("The backup " + n1 + " may be the only copy of the original of\r\n  " + m1), std::string::npos)
      << t.seen;
  EXPECT_NE(t.seen.find("original 22 B, backed up "), std::string::npos) << t.seen;
  EXPECT_NE(t.seen.find("Deleted 1 backup, 16 B freed. 2 not deleted."), std::string::npos) << t.seen;
  EXPECT_FALSE(there(staleName));
  EXPECT_TRUE(there(n1) && there(n2));

  const std::vector<std::vector<std::string>> declined = {{"yes", "YES"}, {n2, "y " + n2}, {n1 + ".1"}, {}};
  for (const auto& answers : declined) {
    t = run({"backups", "--prune-missing", "--yes"}, answers);
    EXPECT_EQ(t.status, 0) << t.seen;
    EXPECT_NE(t.seen.find("Nothing deleted."), std::string::npos) << t.seen;
    EXPECT_TRUE(there(n1) && there(n2)) << t.seen;
  }

  t = run({"backups", "--prune-missing"}, {" " + n1 + " ", "yes " + n2});
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("Deleted 2 backups"), std::string::npos) << t.seen;
  EXPECT_FALSE(there(n1) || there(n2));

  // A kept entry by name: its original and its unused result go together.
  t = run({"backups", "--delete", nk}, {nk});
  EXPECT_EQ(t.status, 0) << t.seen;
  EXPECT_NE(t.seen.find("with it goes its unused result " + kept), std::string::npos) << t.seen;
  EXPECT_FALSE(there(nk) || there(kept));
  EXPECT_EQ(BackupFiles(), 0u);
  EXPECT_TRUE(ReadFileText(k) == "edited");
  CliRun unknown = Cli({"backups", "--delete", nk});
  EXPECT_EQ(unknown.status, 2);
}

// Restart, edit, compress in place again: both originals are kept, listed,
// and the older one can be chosen by name.
TEST_F(CliBackups, SeveralBackupsAndRestoreByName) {
  const std::string p = W("in/photo.png");
  fs::create_directories(W("in"));
  fs::copy_file(CorpusDir() + "/png/sk-coffee.png", p);
  const std::string first = ReadFileText(p);
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  fs::copy_file(CorpusDir() + "/png/sk-horse.png", p, fs::copy_options::overwrite_existing);
  const std::string edited = ReadFileText(p);
  CliRun second = Cli({"--json", "compress", W("in")});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(JsonLines(second.out).back()["compressed"].Int(), 1);  // the edit is a new image

  auto listed = Listed();
  const std::string name = util::Base64UrlEncode(p);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[name]["state"].str, "current");
  EXPECT_EQ(listed[name + ".1"]["state"].str, "changed");  // the first picture is nowhere else
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name + ".1") == first);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name) == edited);

  CliRun unknown = Cli({"restore", p, "--backup", "no-such-backup"});
  EXPECT_EQ(unknown.status, 2);
  CliRun r = Cli({"restore", p, "--backup", name + ".1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFileText(p) == first);
  // The edited picture's original is still there.
  listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name) == edited);
  // Its file is no longer the result it recorded: a plain restore does not
  // overwrite what is there now.
  CliRun refused = Cli({"restore", p});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("changed since it was compressed"), std::string::npos) << refused.out;
  EXPECT_TRUE(ReadFileText(p) == first);
}

// While a service runs on the cache folder nothing is changed behind its
// back: what it can take up is restored through it, the rest is left alone,
// and pruning waits; the listing goes on. Once it has stopped, both work.
TEST_F(CliBackups, WhileAServiceRunsOnTheCacheFolder) {
  auto originals = CopyCorpusFiles(W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg"});
  auto webp = CopyCorpusFiles(W("webp"), {"jpeg/imaging-branches.jpg"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  ASSERT_EQ(Cli({"compress", W("webp"), "--format", "webp_lossy"}).status, 0);
  const std::string current = W("in/sk-coffee.png"), edited = W("in/goexif-sample1.jpg"),
                    converted = W("webp/imaging-branches.jpg");
  { std::ofstream(edited, std::ios::app) << "edited"; }
  ASSERT_EQ(BackupFiles(), 3u);

  auto svc = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", cache_}});
  ASSERT_TRUE(svc->ready()) << svc->Why();
  const std::string running = Format("the zem service at http://127.0.0.1:%d/ (pid %d)", svc->port(), svc->pid());
  EXPECT_EQ(Listed().size(), 3u);

  CliRun prune = Cli({"backups", "--prune-stale", "--yes"});
  EXPECT_EQ(prune.status, 3) << prune.out << prune.err;
  EXPECT_NE(prune.err.find(running + " runs on the cache folder " + cache_), std::string::npos) << prune.err;
  EXPECT_EQ(BackupFiles(), 3u);

  CliRun r = Cli({"--json", "restore", W("in"), W("webp")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::map<std::string, Json> outcome;
  for (Json& j : JsonLines(r.out)) {
    if (j.Has("path")) outcome[j["path"].str] = j;
  }
  EXPECT_EQ(outcome[current]["event"].str, "restored") << r.out;
  EXPECT_TRUE(ReadFileText(current) == originals[current]);
  EXPECT_NE(svc->Stdout().find("Restore ids:"), std::string::npos) << "not through the running service";
  for (const std::string& p : {edited, converted}) {
    EXPECT_NE(outcome[p]["error"].str.find("not restored while " + running), std::string::npos) << p << ": " << r.out;
  }
  EXPECT_TRUE(fs::exists(converted + ".webp"));
  EXPECT_FALSE(fs::exists(converted));
  EXPECT_EQ(BackupFiles(), 2u);
  EXPECT_EQ(svc->Wait(std::chrono::milliseconds(0)), -1) << "the service was stopped";

  svc.reset();
  EXPECT_EQ(Cli({"backups", "--prune-stale", "--yes"}).status, 0);
  CliRun after = Cli({"restore", W("webp")});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_TRUE(ReadFileText(converted) == webp[converted]);
  // The edited picture's original is nowhere else: no prune of stale
  // backups takes it.
  EXPECT_EQ(BackupFiles(), 1u);
}

// Whichever way zem-cli restores (through the service for a file that still
// looks like the result, directly otherwise), an original goes back only
// over the result its compression made, with its time; each refusal names
// the reason and keeps the user's bytes and the backup.
TEST_F(CliBackups, RestoreGoesBackOnlyOverTheResult) {
  auto setMtime = [](const std::string& p, timespec t) {
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const std::string saved = "the picture the user saved afterwards";
  const struct {
    const char* what;
    const char* format;
    std::function<void(const std::string& p, const std::string& result)> act;
    bool restored;
  } cases[] = {
      {"touched only", "",
       [&](auto&, const std::string& r) {
         setMtime(r, {1500000000, 0});
       },
       true},
      {"rewritten keeping the result's size and time", "",
       [&](auto&, const std::string& r) {
         struct stat st {};
         ASSERT_EQ(::stat(r.c_str(), &st), 0);
         std::string bytes = ReadFileText(r);
         bytes[bytes.size() / 2] ^= 0x55;
         std::ofstream(r, std::ios::binary | std::ios::in) << bytes;
         setMtime(r, st.st_mtim);
       },
       false},
      {"saved over", "", [&](auto&, const std::string& r) { std::ofstream(r, std::ios::binary) << saved; }, false},
      {"converted, a new file at the image's name", "webp_lossy",
       [&](const std::string& p, auto&) { std::ofstream(p, std::ios::binary) << saved; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = W("case" + std::to_string(n++));
    auto originals = CopyCorpusFiles(dir, {"png/sk-coffee.png"});
    const auto& [p, original] = *originals.begin();
    const std::string result = p + (c.format[0] != '\0' ? ".webp" : "");
    setMtime(p, {978307200, 123456789});
    std::vector<std::string> compress{"compress", dir};
    if (c.format[0] != '\0') compress.insert(compress.end(), {"--format", c.format});
    ASSERT_EQ(Cli(compress).status, 0);
    c.act(p, result);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir)) before[e.path()] = ReadFileText(e.path());

    CliRun r = Cli({"--json", "restore", dir});
    std::vector<Json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
    if (c.restored) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(lines[0]["event"].str, "restored") << r.out;
      EXPECT_TRUE(ReadFileText(p) == original);
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(lines[0]["event"].str, "failed") << r.out;
      EXPECT_NE(lines[0]["error"].str.find("the file has changed since it was compressed"), std::string::npos) << r.out;
      std::map<std::string, std::string> after;
      for (const auto& e : fs::directory_iterator(dir)) after[e.path()] = ReadFileText(e.path());
      EXPECT_TRUE(after == before) << "the user's files changed";
      EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + util::Base64UrlEncode(p)) == original);
    }
  }
}

}  // namespace
}  // namespace zem::testing
