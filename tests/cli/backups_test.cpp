// zem-cli restore and backups end to end: the real zem-cli starting the real
// service (which it stops at its end, so every command meets a service that
// knows nothing of the one before), on copies of corpus images.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/format.h"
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

// While a service runs on the cache folder nothing is changed behind its
// back: what it can take up is restored through it, the rest is left alone,
// and pruning waits; the listing goes on. Once it has stopped, both work.
TEST_F(CliBackups, WhileAServiceRunsOnTheCacheFolder) {
  auto originals = CopyCorpusFiles(W("in"), {"png/sk-coffee.png", "jpeg/goexif-sample1.jpg"});
  auto webp = CopyCorpusFiles(W("webp"), {"jpeg/imaging-branches.jpg"});
  ASSERT_EQ(Cli({"compress", W("in")}).status, 0);
  ASSERT_EQ(Cli({"compress", W("webp"), "--format", "webp_lossy"}).status, 0);
  const std::string current = W("in/sk-coffee.png"), stale = W("in/goexif-sample1.jpg"),
                    converted = W("webp/imaging-branches.jpg");
  { std::ofstream(stale, std::ios::app) << "edited"; }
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
  for (const std::string& p : {stale, converted}) {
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
  EXPECT_EQ(BackupFiles(), 0u);
}

}  // namespace
}  // namespace zem::testing
