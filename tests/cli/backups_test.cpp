// zem-cli restore and backups end to end: the real zem-cli starting the real
// service (which it stops at its end, so every command meets a service that
// knows nothing of the one before), on copies of corpus images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "cli/cli_process.h"
#include "cli/json_value.h"
#include "support/env.h"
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

  std::unique_ptr<TempDir> work_;
  std::string home_, cache_;
};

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

// current, stale, missing, unindexed; each prune option deletes only its
// own kind, and never without a yes.
TEST_F(CliBackups, StatesAndPruning) {
  auto originals =
      CopyCorpusFiles(W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg", "jpeg/imaging-branches.jpg"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  const std::string current = W("in/sk-coffee.png"), stale = W("in/goexif-sample1.jpg"),
                    missing = W("in/imaging-branches.jpg");
  { std::ofstream(stale, std::ios::app) << "edited"; }
  fs::remove(missing);
  // From a cache older than the index.
  const std::string old = W("in/old.jpg");
  fs::copy_file(CorpusDir() + "/jpeg/sk-rocket.jpg", old);
  const std::string oldName = util::Base64UrlEncode(old);
  fs::copy_file(CorpusDir() + "/jpeg/goexif-sample1.jpg", cache_ + "/backup/" + oldName);

  auto name = [](const std::string& p) { return util::Base64UrlEncode(p); };
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[name(current)]["state"].str, "current");
  EXPECT_EQ(listed[name(stale)]["state"].str, "stale");
  EXPECT_EQ(listed[name(missing)]["state"].str, "missing");
  EXPECT_EQ(listed[name(missing)]["current_size"].Int(), -1);
  EXPECT_EQ(listed[oldName]["state"].str, "unindexed");
  EXPECT_EQ(listed[oldName]["path"].str, old);  // decoded from its name
  EXPECT_EQ(listed[name(stale)]["original_size"].Int(), int64_t(originals[stale].size()));
  // Below a path only.
  EXPECT_EQ(Listed({current}).size(), 1u);

  // The plain listing, with the space the folder takes.
  CliRun plain = Cli({"backups"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("4 backups listed"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("missing  "), std::string::npos) << plain.out;

  // No terminal to ask on and no --yes: refused, nothing deleted.
  CliRun refused = Cli({"backups", "--prune-stale"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
  EXPECT_EQ(BackupFiles(), 4u);

  CliRun pruned = Cli({"backups", "--prune-stale", "--yes"});
  EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("Deleted 1 backup,"), std::string::npos) << pruned.out;
  listed = Listed();
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed.contains(name(stale)));

  pruned = Cli({"--json", "backups", "--prune-missing", "--yes"});
  EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_EQ(JsonLines(pruned.out).back()["count"].Int(), 1);
  listed = Listed();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed.contains(name(current)));
  EXPECT_TRUE(listed.contains(oldName));
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name(current)) == originals[current]);

  // The backup from before the index goes back to the path its name holds.
  CliRun r = Cli({"restore", old});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFileText(old) == ReadFileText(CorpusDir() + "/jpeg/goexif-sample1.jpg"));
  EXPECT_EQ(Listed().size(), 1u);
}

// On a terminal the question is asked, and only a yes deletes.
TEST_F(CliBackups, PruningAsksOnATerminal) {
  CopyCorpusFiles(W("in"), {"png/sk-coffee.png"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  { std::ofstream(W("in/sk-coffee.png"), std::ios::app) << "edited"; }
  for (const char* answer : {"n\n", "y\n"}) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("HOME", home_.c_str(), 1);
      ::execl(CliBinary().c_str(), "zem-cli", "--cache-dir", cache_.c_str(), "backups", "--prune-stale", nullptr);
      ::_exit(127);
    }
    std::string seen;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (seen.find("[y/N]") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    ASSERT_NE(seen.find("Delete 1 stale backup"), std::string::npos) << seen;
    ASSERT_EQ(::write(master, answer, 2), 2);
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has closed its side
      seen.append(buf, size_t(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    EXPECT_EQ(BackupFiles(), answer[0] == 'n' ? 1u : 0u) << seen;
  }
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
  EXPECT_EQ(listed[name + ".1"]["state"].str, "stale");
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
