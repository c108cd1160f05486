// zem-cli end to end: the real binary starting the real service with the
// real tools, on copies of corpus images; what it prints is checked against
// the files on disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/printf.h"
#include "cli/cli_process.h"
#include "cli/json_value.h"
#include "support/env.h"
#include "util/service_lock.h"
#include "util/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct CorpusFile {
  const char* sub;
  const char* name;
};
const CorpusFile kFiles[] = {
    {"jpeg", "sk-rocket.jpg"},      {"jpeg", "goexif-sample1.jpg"},          {"png", "sk-coffee.png"},
    {"png", "sk-palette_gray.png"}, {"gif", "sk-no_time_for_that_tiny.gif"},
};

std::string Corpus(const CorpusFile& f) { return CorpusDir() + "/" + f.sub + "/" + f.name; }

void CopyIn(const std::string& dir, std::initializer_list<CorpusFile> files) {
  fs::create_directories(dir);
  for (const auto& f : files) fs::copy_file(Corpus(f), dir + "/" + f.name, fs::copy_options::overwrite_existing);
}
void CopyAll(const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& f : kFiles) fs::copy_file(Corpus(f), dir + "/" + f.name, fs::copy_options::overwrite_existing);
}

int64_t SizeOf(const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); }

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(CliBinary()) || !fs::exists(ServiceBinary())) GTEST_SKIP() << "zem and zem-cli not built";
    if (!HaveCorpus()) GTEST_SKIP() << "corpus missing (scripts/make-corpus.sh build/corpus)";
    work_ = std::make_unique<TempDir>("e2e");
    home_ = *work_ / "home";
    cache_ = *work_ / "cache";
    fs::create_directories(home_);
  }
  std::string W(const std::string& rel) const { return *work_ / rel; }
  // zem-cli with the test's cache folder and tool folder.
  CliRun Cli(std::vector<std::string> args, seconds limit = seconds(300)) {
    args.insert(args.begin(), {"--cache-dir", cache_, "--bin-dir", ToolDir()});
    return RunCli(args, home_, limit);
  }

  std::unique_ptr<TempDir> work_;
  std::string home_, cache_;
};

// Every figure of the JSON output checked against the disk.
struct Checked {
  Json summary;
  std::map<std::string, Json> last_event;  // by path
};

Checked CheckJsonRun(const CliRun& r, const std::string& in_dir) {
  Checked c;
  std::vector<Json> lines = JsonLines(r.out);
  EXPECT_GE(lines.size(), 2u) << r.out << r.err;
  if (lines.size() < 2) return c;
  size_t i = 0;
  while (i < lines.size() && lines[i]["event"].str == "include") ++i;
  EXPECT_EQ(lines[i]["event"].str, "included");
  std::map<int64_t, std::string> path_of;
  std::map<std::string, int64_t> size_of;
  for (const Json& img : lines[i]["images"].arr) {
    path_of[img["id"].Int()] = img["path"].str;
    size_of[img["path"].str] = img["size"].Int();
    EXPECT_EQ(fs::path(img["path"].str).parent_path(), fs::path(in_dir));
  }
  EXPECT_EQ(lines[i]["count"].Int(), static_cast<int64_t>(path_of.size()));
  c.summary = lines.back();
  EXPECT_EQ(c.summary["event"].str, "summary");

  std::map<std::string, std::vector<std::string>> seq;
  for (size_t k = i + 1; k + 1 < lines.size(); ++k) {
    const Json& e = lines[k];
    EXPECT_EQ(path_of[e["id"].Int()], e["path"].str);
    seq[e["path"].str].push_back(e["event"].str);
    c.last_event[e["path"].str] = e;
  }
  int64_t before = 0, after = 0;
  int compressed = 0, skipped = 0, failed = 0;
  for (const auto& [path, size] : size_of) {
    before += size;
    const std::vector<std::string>& s = seq[path];
    EXPECT_EQ(s.size(), 2u) << path;
    if (s.size() != 2) continue;
    EXPECT_EQ(s[0], "start") << path;
    const Json& end = c.last_event[path];
    EXPECT_EQ(end["before"].Int(), size);
    if (s[1] == "compressed") {
      ++compressed;
      const std::string& out = end["output"].str;
      EXPECT_TRUE(fs::exists(out)) << out;
      if (fs::exists(out)) {
        EXPECT_EQ(SizeOf(out), end["after"].Int()) << out;
      }
      EXPECT_LT(end["after"].Int(), size);
      after += end["after"].Int();
    } else {
      (s[1] == "skipped" ? skipped : failed)++;
      after += size;
    }
  }
  const Json& sum = c.summary;
  EXPECT_EQ(sum["images"].Int(), static_cast<int64_t>(size_of.size()));
  EXPECT_EQ(sum["compressed"].Int(), compressed);
  EXPECT_EQ(sum["skipped"].Int(), skipped);
  EXPECT_EQ(sum["failed"].Int(), failed);
  EXPECT_EQ(sum["bytes_before"].Int(), before);
  EXPECT_EQ(sum["bytes_after"].Int(), after);
  EXPECT_EQ(sum["saved_bytes"].Int(), before - after);
  int64_t grouped = 0;
  for (const Json& f : sum["failures"].arr) grouped += f["count"].Int();
  EXPECT_EQ(grouped, failed);
  EXPECT_EQ(r.status, failed > 0 ? 1 : 0) << r.err;
  return c;
}

TEST_F(CliE2E, OutputFolderWithJson) {
  CopyAll(W("in"));
  CliRun r = Cli({"--json", "compress", W("in"), "--out", W("out/new")});  // the output folder is created
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Checked c = CheckJsonRun(r, W("in"));
  EXPECT_EQ(c.summary["compressed"].Int(), 5);
  for (const auto& f : kFiles) {
    // The originals are untouched, the results are in the output folder.
    EXPECT_TRUE(ReadFileText(W("in/") + f.name) == ReadFileText(Corpus(f))) << f.name;
    EXPECT_EQ(c.last_event[W("in/") + f.name]["output"].str, W("out/new/") + f.name);
  }
  EXPECT_FALSE(fs::exists(cache_ + "/backup") && !fs::is_empty(cache_ + "/backup"));
}

TEST_F(CliE2E, InPlaceKeepsOriginalsInTheBackupArea) {
  CopyIn(W("in"), {kFiles[0], kFiles[2]});
  // Relative paths are taken from the working folder of zem-cli.
  fs::path cwd = fs::current_path();
  fs::current_path(W(""));
  CliRun r = Cli({"compress", "in"});
  fs::current_path(cwd);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int64_t after = 0, before = 0;
  for (const CorpusFile& f : {kFiles[0], kFiles[2]}) {
    std::string path = W("in/") + f.name;
    std::string original = ReadFileText(Corpus(f));
    before += static_cast<int64_t>(original.size());
    after += SizeOf(path);
    EXPECT_LT(SizeOf(path), static_cast<int64_t>(original.size())) << path;
    std::string backup = cache_ + "/backup/" + util::Base64UrlEncode(path);
    EXPECT_TRUE(ReadFileText(backup) == original) << "backup of " << path;
    EXPECT_NE(r.out.find("compressed " + path), std::string::npos) << r.out;
  }
  // The plain summary's figures are those of the disk.
  EXPECT_NE(r.out.find(Format("%d bytes", before)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Format("%d bytes", after)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  compressed                2\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(W("in")), fs::directory_iterator()), 2) << "stray files";

  // A second run in place: the service takes the results it left up again
  // from its backup index as compressed, so they are skipped, not failed,
  // and the originals stay in the cache, not replaced by those results.
  std::string first = ReadFileText(W("in/") + kFiles[0].name);
  CliRun again = Cli({"--json", "compress", W("in")});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  std::vector<Json> lines = JsonLines(again.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["skipped"].Int(), 2);
  EXPECT_EQ(lines.back()["failed"].Int(), 0);
  EXPECT_EQ(lines.back()["bytes_before"].Int(), after);
  EXPECT_TRUE(ReadFileText(W("in/") + kFiles[0].name) == first);
  for (const CorpusFile& f : {kFiles[0], kFiles[2]}) {
    std::string backup = cache_ + "/backup/" + util::Base64UrlEncode(W("in/") + f.name);
    EXPECT_TRUE(ReadFileText(backup) == ReadFileText(Corpus(f))) << "backup of " << f.name;
    EXPECT_FALSE(fs::exists(backup + ".1"));
  }
}

TEST_F(CliE2E, WebpFormats) {
  CopyIn(W("in"), {kFiles[0], kFiles[2]});
  for (const char* format : {"webp_lossy", "webp_lossless"}) {
    // A cache folder of its own: one that knows the other format's results
    // takes those images as compressed earlier and skips them.
    cache_ = W(std::string("cache-") + format);
    std::string out = W(std::string("out-") + format);
    CliRun r = Cli({"--json", "compress", W("in"), "--out", out, "--format", format});
    Checked c = CheckJsonRun(r, W("in"));
    for (const CorpusFile& f : {kFiles[0], kFiles[2]}) {
      const Json& e = c.last_event[W("in/") + f.name];
      if (e["event"].str != "compressed") {
        EXPECT_EQ(e["error"].str, "COMPRESS_LARGER") << format << " " << f.name;
        continue;
      }
      std::string webp = out + "/" + f.name + ".webp";
      EXPECT_EQ(e["output"].str, webp);
      std::string bytes = ReadFileText(webp);
      ASSERT_GE(bytes.size(), 12u) << webp;
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      EXPECT_EQ(bytes.substr(8, 4), "WEBP");
    }
  }
}

TEST_F(CliE2E, TargetSize) {
  CopyIn(W("in"), {kFiles[0]});
  int64_t target = SizeOf(Corpus(kFiles[0])) / 4;
  CliRun r = Cli({"--json", "compress", W("in"), "--out", W("out"), "--target-size", std::to_string(target)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Checked c = CheckJsonRun(r, W("in"));
  const Json& e = c.last_event[W("in/") + kFiles[0].name];
  ASSERT_EQ(e["event"].str, "compressed") << e["error"].str;
  EXPECT_LE(e["after"].Int(), target);
  EXPECT_GE(e["after"].Int(), target * 9 / 10);
  EXPECT_EQ(SizeOf(W("out/") + kFiles[0].name), e["after"].Int());
}

TEST_F(CliE2E, QualityGivesEachJpegTheLookAndTheSummaryItsSpread) {
  CopyIn(W("in"), {kFiles[0], kFiles[1], kFiles[2]});
  CliRun r = Cli({"--json", "compress", W("in"), "--out", W("out"), "--quality", "balanced"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Checked c = CheckJsonRun(r, W("in"));
  // The two JPEGs and the PNG, each searched to the look.
  EXPECT_EQ(c.summary["looks"].Int(), 3) << r.out;
  EXPECT_GT(c.summary["look_min"].num, 0);
  EXPECT_LE(c.summary["look_min"].num, c.summary["look_median"].num);
  EXPECT_LE(c.summary["look_max"].num, 1.4);
  CliRun plain = Cli({"compress", W("in"), "--out", W("out2"), "--quality", "1.1", "--cache-dir", W("other-cache")});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("median distance from the originals"), std::string::npos) << plain.out;
}

TEST_F(CliE2E, ExitStatusFollowsFailuresNotSkips) {
  // An image already as small as the tools make it is skipped: not a failure.
  CopyIn(W("in"), {kFiles[3]});
  ASSERT_EQ(Cli({"compress", W("in"), "--out", W("once")}).status, 0);
  CliRun again = Cli({"--json", "compress", W("once"), "--out", W("twice")});
  Checked c = CheckJsonRun(again, W("once"));
  EXPECT_EQ(c.summary["skipped"].Int(), 1);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(W("twice/") + kFiles[3].name));

  // Files that are no images fail, grouped by their error.
  fs::create_directories(W("bad"));
  std::ofstream(W("bad/text.png")) << "not a picture";
  std::ofstream(W("bad/empty.jpg")) << "";
  fs::copy_file(Corpus(kFiles[0]), W("bad/") + kFiles[0].name);
  CliRun bad = Cli({"--json", "compress", W("bad"), "--out", W("bad-out")});
  Checked b = CheckJsonRun(bad, W("bad"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(b.summary["failed"].Int(), 2);
  ASSERT_EQ(b.summary["failures"].arr.size(), 1u);
  EXPECT_EQ(b.summary["failures"].arr[0]["error"].str, "FORMAT_NOT_SUPPORTED");
  EXPECT_EQ(b.summary["failures"].arr[0]["count"].Int(), 2);
}

TEST_F(CliE2E, SameOutputNameIsNotOverwritten) {
  CopyIn(W("a"), {kFiles[0]});
  CopyIn(W("b"), {kFiles[0]});
  std::ofstream(W("b/") + kFiles[0].name, std::ios::app) << "x";  // a different image of the same name
  CliRun r = Cli({"--json", "compress", W("a"), W("b"), "--out", W("out")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<Json> lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  const Json& sum = lines.back();
  EXPECT_EQ(sum["compressed"].Int(), 1);
  EXPECT_EQ(sum["failed"].Int(), 1);
  EXPECT_EQ(sum["failures"].arr[0]["error"].str, "same output path as another image");
}

TEST_F(CliE2E, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error for errors, standard output for help
  } cases[] = {
      {{}, 2, "no command given"},
      {{"compress"}, 2, "at least one"},
      {{"compress", "x", "--frobnicate"}, 2, "unknown option"},
      {{"compress", "/no/such/folder/anywhere"}, 2, "no such file or folder: /no/such/folder/anywhere"},
      {{"--help"}, 0, "Usage:"},
      {{"compress", "--help"}, 0, "--target-size SIZE"},
      {{"help", "compress"}, 0, "--target-size SIZE"},
  };
  for (const auto& c : cases) {
    CliRun r = RunCli(c.args, home_, seconds(30));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.says), std::string::npos) << joined << ": " << text;
  }
}

// A socket bound on loopback; listening or not.
class Holder {
 public:
  explicit Holder(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listen) ::listen(fd_, 8);
  }
  ~Holder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(CliE2E, ServiceNotThereOrNotStartable) {
  CopyIn(W("in"), {kFiles[0]});
  Holder taken(true);  // accepts connections, never answers
  Holder closed(false);
  TempDir fake("fake");
  std::string dies = fake / "dies";
  std::ofstream(dies) << "#!/bin/sh\necho 'no tools here' >&2\nexit 7\n";
  fs::permissions(dies, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"port taken", {"--port", std::to_string(taken.port())}, "already in use"},
      {"nothing at the url", {"--url", "http://127.0.0.1:" + std::to_string(closed.port())}, "connection refused"},
      {"url that never answers", {"--url", "http://127.0.0.1:" + std::to_string(taken.port())}, "no answer"},
      {"service that ends at once", {"--service", dies}, "no tools here"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] != "--url") args.insert(args.end(), {"--cache-dir", cache_, "--bin-dir", ToolDir()});
    args.insert(args.end(), {"compress", W("in")});
    CliRun r = RunCli(args, home_, seconds(60));
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;  // -1 would be a hang
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_TRUE(ReadFileText(W("in/") + kFiles[0].name) == ReadFileText(Corpus(kFiles[0])));
}

TEST_F(CliE2E, ServeRunsUntilStoppedAndSaysWhenThePortIsTaken) {
  Holder taken(true);
  CliRun r = Cli({"serve", "--port", std::to_string(taken.port())}, seconds(60));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("already in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--port"), std::string::npos) << r.err;

  const int port = FreePort();
  CliProcess serve({"--cache-dir", cache_, "--bin-dir", ToolDir(), "serve", "--port", std::to_string(port)}, home_);
  ASSERT_TRUE(serve.WaitForOutput(Format("open http://127.0.0.1:%d/\n", port), seconds(60)))
      << serve.Out() << serve.Err();
  // The service's own start-up lines follow in the same output.
  EXPECT_TRUE(serve.WaitForOutput("CacheDir: " + cache_, seconds(10))) << serve.Out();
  EXPECT_EQ(HttpDo(port, GetRequest("/info")).body, R"({"ack":true})");
  // The address printed is the page's.
  HttpResponse page = HttpDo(port, GetRequest("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // One service per cache folder: the same command again says where the
  // first one is, whatever port it asks for.
  const int other = FreePort();
  CliRun again = Cli({"serve", "--port", std::to_string(other)}, seconds(60));
  EXPECT_EQ(again.status, 3) << again.out << again.err;
  EXPECT_NE(again.err.find("zem is already running for the cache folder " + cache_ + ": the zem service at " +
                           Format("http://127.0.0.1:%d/", port)),
            std::string::npos)
      << again.err;
  EXPECT_EQ(HttpDo(other, GetRequest("/info"), seconds(2)).status, 0);
  EXPECT_EQ(HttpDo(port, GetRequest("/info")).body, R"({"ack":true})");
  // A service manager stops zem-cli alone; the service goes with it.
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(seconds(30)), 0) << serve.Err();
  EXPECT_EQ(HttpDo(port, GetRequest("/info"), seconds(2)).status, 0) << "the service outlived zem-cli serve";
}

TEST_F(CliE2E, RunningServiceByUrlStaysRunning) {
  CopyIn(W("in"), {kFiles[0], kFiles[4]});
  ServiceProcess svc({{"-binDir", ToolDir(), "-cacheDir", cache_}});
  ASSERT_TRUE(svc.ready()) << svc.Stdout();
  std::string url = "http://127.0.0.1:" + std::to_string(svc.port());
  CliRun r = RunCli({"--json", "--url", url, "compress", W("in"), "--out", W("out")}, home_);
  ASSERT_EQ(r.status, 0) << r.err;
  Checked c = CheckJsonRun(r, W("in"));
  EXPECT_EQ(c.summary["compressed"].Int(), 2);
  EXPECT_EQ(svc.Wait(std::chrono::milliseconds(0)), -1) << "the service was stopped";
  EXPECT_NE(svc.Stdout().find("Compress ids:"), std::string::npos);
  // The same folder again: the service holds those images already, so there
  // is nothing new to compress.
  CliRun again = RunCli({"--json", "--url", url, "compress", W("in"), "--out", W("out2")}, home_);
  EXPECT_EQ(again.status, 0) << again.err;
  std::vector<Json> lines = JsonLines(again.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["images"].Int(), 0);
  EXPECT_NE(again.err.find("no new images"), std::string::npos) << again.err;
}

// A service binary that says in `starts` each time it is started, then runs
// the real one: zem-cli is to start none while a service runs on its cache
// folder.
std::string CountingService(const std::string& dir, const std::string& starts) {
  const std::string script = dir + "/counting-zem";
  std::ofstream(script) << "#!/bin/sh\necho started >>'" << starts << "'\nexec '"
                        << fs::absolute(ServiceBinary()).string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

bool WaitForErr(CliProcess& p, const std::string& text, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The page's service and zem-cli on the default cache folder: zem-cli works
// through the service instead of starting a second one, which would take the
// same pictures for its own and compress them again, leaving the true
// original only in a stale backup.
TEST_F(CliE2E, CompressWorksThroughTheServiceOnItsCacheFolder) {
  CopyIn(W("in"), {kFiles[0], kFiles[2]});
  const std::string cache = home_ + "/.cache/zem";
  ServiceProcess svc({{"-binDir", ToolDir(), "-cacheDir", cache}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  const std::string starts = W("starts");
  const std::string counting = CountingService(W(""), starts);

  CliRun r = RunCli({"--service", counting, "--json", "compress", W("in")}, home_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Checked c = CheckJsonRun(r, W("in"));
  EXPECT_EQ(c.summary["compressed"].Int(), 2);
  EXPECT_FALSE(fs::exists(starts)) << "a second service was started";
  EXPECT_NE(svc.Stdout().find("Compress ids:"), std::string::npos) << svc.Stdout();
  EXPECT_NE(r.err.find(Format("the zem service at http://127.0.0.1:%d/ (pid %d)", svc.port(), svc.pid())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(svc.Wait(std::chrono::milliseconds(0)), -1) << "the service was stopped";
  EXPECT_EQ(HttpDo(svc.port(), GetRequest("/info")).body, R"({"ack":true})");

  // Again: the service holds those pictures, compressed; none is compressed
  // twice, and each backup is its true original, with no other beside it.
  CliRun again = RunCli({"--service", counting, "--json", "compress", W("in")}, home_);
  EXPECT_EQ(again.status, 0) << again.err;
  std::vector<Json> lines = JsonLines(again.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["images"].Int(), 0);
  EXPECT_FALSE(fs::exists(starts));
  for (const CorpusFile& f : {kFiles[0], kFiles[2]}) {
    const std::string backup = cache + "/backup/" + util::Base64UrlEncode(W("in/") + f.name);
    EXPECT_TRUE(ReadFileText(backup) == ReadFileText(Corpus(f))) << "backup of " << f.name;
    EXPECT_FALSE(fs::exists(backup + ".1")) << f.name;
  }
}

// A service that holds its cache folder but does not answer yet is waited
// for; one that lets go of it instead leaves the folder to a service of
// zem-cli's own. The test holds the lock in its place.
TEST_F(CliE2E, WaitsForAServiceStillStartingOnItsCacheFolder) {
  const struct {
    const char* name;
    bool listens;  // says where it listens, or lets go
  } cases[] = {{"listens", true}, {"gives-up", false}};
  for (const auto& c : cases) {
    const std::string cache = W(std::string(c.name) + "/cache"), in = W(std::string(c.name) + "/in");
    CopyIn(in, {kFiles[0]});
    Result<util::CacheLock> starting = util::CacheLock::Take(cache, nullptr);
    ASSERT_TRUE(starting.ok()) << starting.err.text();
    // Where "it" listens: a real service, on a cache folder of its own.
    ServiceProcess there({{"-binDir", ToolDir(), "-cacheDir", W(std::string(c.name) + "/other-cache")}});
    ASSERT_TRUE(there.ready()) << there.Why();
    const std::string starts = W(std::string(c.name) + "/starts");
    CliProcess p({"--cache-dir", cache, "--bin-dir", ToolDir(), "--service", CountingService(W(c.name), starts),
                  "--json", "compress", in, "--out", W(std::string(c.name) + "/out")},
                 home_);
    ASSERT_TRUE(WaitForErr(p, "is still starting", seconds(60))) << c.name << ": " << p.Err();
    if (c.listens) {
      ASSERT_TRUE(starting.value.Announce(there.port()).ok());
    } else {
      starting = Result<util::CacheLock>();
    }
    ASSERT_EQ(p.Wait(seconds(300)), 0) << c.name << ": " << p.Err();
    EXPECT_EQ(JsonLines(p.Out()).back()["compressed"].Int(), 1) << c.name;
    EXPECT_EQ(there.Stdout().find("Compress ids:") != std::string::npos, c.listens) << c.name;
    EXPECT_EQ(fs::exists(starts), !c.listens) << c.name;
  }
}

bool ProcessWithArgument(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmd = ReadFileText(entry.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos && cmd.find("zem ") != std::string::npos) return true;
  }
  return false;
}

TEST_F(CliE2E, InterruptLeavesQueuedImagesAsTheyWere) {
  // Large photos, so the queue is still long when the first one is done.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(CorpusDir() + "/large")) {
    if (e.path().extension() == ".jpg") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 4u);
  names.resize(6 < names.size() ? 6 : names.size());
  // More images than the service has workers (one less than the
  // processors), so that some are still queued when the interrupt comes.
  const size_t wanted = std::max<size_t>(6, std::thread::hardware_concurrency() + 3);
  std::vector<std::string> sources;
  for (size_t i = 0; sources.size() < wanted; ++i) sources.push_back(names[i % names.size()]);
  names.clear();
  fs::create_directories(W("in"));
  for (size_t i = 0; i < sources.size(); ++i) {
    names.push_back(std::to_string(i) + "-" + sources[i]);
    fs::copy_file(CorpusDir() + "/large/" + sources[i], W("in/") + names.back());
  }

  CliProcess p({"--cache-dir", cache_, "--bin-dir", ToolDir(), "--json", "compress", W("in")}, home_);
  ASSERT_TRUE(p.WaitForOutput("\"event\":\"compressed\"", seconds(120))) << p.Out() << p.Err();
  p.Signal(SIGINT);
  int status = p.Wait(seconds(300));
  ASSERT_EQ(status, 130) << p.Err();
  EXPECT_NE(p.Err().find("interrupted"), std::string::npos);

  std::vector<Json> lines = JsonLines(p.Out());
  ASSERT_FALSE(lines.empty());
  const Json& sum = lines.back();
  EXPECT_EQ(sum["event"].str, "summary");
  EXPECT_TRUE(sum["interrupted"].b);
  // The last word on each image counts: one reported compressed may have
  // been taken back after all.
  std::map<std::string, std::string> last;
  for (const Json& e : lines)
    if (e.Has("path") && e["event"].str != "start") last[e["path"].str] = e["event"].str;
  std::set<std::string> compressed;
  int withdrawn = 0;
  for (const auto& [path, event] : last) {
    if (event == "compressed") compressed.insert(path);
    withdrawn += event == "withdrawn";
  }
  EXPECT_EQ(sum["compressed"].Int(), static_cast<int64_t>(compressed.size()));
  EXPECT_EQ(sum["unfinished"].Int(), withdrawn);
  EXPECT_GT(withdrawn, 0) << p.Out();
  for (const auto& n : names) {
    std::string path = W("in/") + n;
    std::string original = ReadFileText(CorpusDir() + "/large/" + n.substr(n.find('-') + 1));
    if (compressed.count(path)) {
      EXPECT_LT(SizeOf(path), static_cast<int64_t>(original.size())) << path;
      EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + util::Base64UrlEncode(path)) == original) << "backup of " << path;
    } else {
      EXPECT_TRUE(ReadFileText(path) == original) << path << " changed though not reported compressed";
    }
  }
  // Nothing else is left in the folder: no temporary names.
  std::string listing;
  for (const auto& e : fs::directory_iterator(W("in"))) listing += e.path().filename().string() + "\n";
  EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), names.size())
      << listing << p.Err() << p.Out();
  // The service is gone with zem-cli.
  EXPECT_FALSE(ProcessWithArgument(cache_));
}

}  // namespace
}  // namespace zem::testing
