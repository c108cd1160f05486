// Faults a user met compressing a real photo library, each replayed through
// the real binaries on a small fixture: the service, and zem-cli where the
// fault was about it, on copies of corpus pictures. Fake tools only where a
// real tool cannot give the moment: a tool that waits at a gate, so that the
// test can act while a picture is in work. One table per setup the rows
// need, one service per table; each row names the fault and checks the
// outcome the code guarantees now. The full tests of each fault stay beside
// the code they test; a row here is the fault's replay, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "cli/json_value.h"
#include "client/client.h"
#include "library.pb.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/claims.h"
#include "support/process.h"
#include "support/service.h"
#include "task/compress.h"
#include "util/fd.h"
#include "web/server.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::RestoreOutcome;

// The texts the front ends show, as the code words them.
const std::string kChangedInWork =
    "FILE_CHANGED: the file changed while it was compressed and was left as it is; the original and the result are "
    "kept with the backups";
const std::string kGoneInWork =
    "FILE_GONE: the file was deleted or moved while it was compressed; the original and the result are kept with the "
    "backups";
const std::string kOpenInWork =
    "FILE_CHANGED: the file is open for writing in another program and was left as it is; the original and the "
    "result are kept with the backups";
const std::string kChangedSince = "the file has changed since it was compressed";
const std::string kNotRegular = "not a regular file";
const std::string kLink = "a symbolic link, which is not followed";

void Write(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `dir` by its path relative to it, with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all[fs::relative(e.path(), dir).string()] = ReadFileText(e.path().string());
  }
  return all;
}

// Every name below `dir` that a run of the service made.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (task::looksTemporary(e.path().filename().string())) left.push_back(e.path().string());
  }
  return left;
}

// What a folder's entries are on disk: inode, size and both times of each.
std::map<std::string, std::vector<int64_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<int64_t>> all;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    all[e.path().filename().string()] = {int64_t(st.st_ino), st.st_size,        st.st_mtim.tv_sec,
                                         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  return all;
}

struct stat StatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

bool WaitForFile(const std::string& p, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A fake tool `name` in `root`/bin: a shell script in which $r is `root`.
void MakeTool(const std::string& root, const std::string& name, const std::string& body) {
  const std::string p = root + "/bin/" + name;
  Write(p, "#!/bin/sh\nr='" + root + "'\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// A table's row: the fault as the user met it, and its replay.
struct Row {
  const char* fault;
  std::function<void()> replay;
};

void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    r.replay();
  }
}

// What every table shares: a folder of its own, the service its rows run
// on, and the calls they make.
class Replay : public ::testing::Test {
 protected:
  struct Shared {
    std::string root, cache, home, bin;
    std::unique_ptr<ServiceProcess> svc;
    std::unique_ptr<Api> api;
  };

  static bool Usable() { return HaveCorpus() && fs::exists(ToolDir() + "/cjpeg-mod") && fs::exists(CliBinary()); }

  // The table's folder and tool folder (made in the folder), and its
  // service on them unless `serve` is false.
  static void SetUpShared(const std::string& tag, const std::function<std::string(const std::string&)>& makeBin,
                          bool serve = true) {
    s_ = new Shared;
    if (!Usable()) return;
    std::string tmpl = (fs::temp_directory_path() / ("zem-replay-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    s_->root = fs::canonical(tmpl).string();
    s_->cache = s_->root + "/cache";
    s_->home = s_->root + "/home";
    fs::create_directories(s_->home);
    s_->bin = makeBin(s_->root);
    if (!serve) return;
    s_->svc =
        std::make_unique<ServiceProcess>(ServiceProcess::Options{.args = {"-binDir", s_->bin, "-cacheDir", s_->cache}});
    if (s_->svc->ready()) s_->api = std::make_unique<Api>(s_->svc->port());
  }
  static void TearDownShared() {
    if (s_ == nullptr) return;
    s_->api.reset();
    s_->svc.reset();
    std::error_code ec;
    if (!s_->root.empty()) fs::remove_all(s_->root, ec);
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (!Usable()) GTEST_SKIP() << "no corpus, tool folder or zem-cli";
    ASSERT_FALSE(s_->root.empty());
    if (s_->svc) {
      ASSERT_TRUE(s_->api) << s_->svc->Why();
    }
  }

  static const std::string& Root() { return s_->root; }
  static int Port() { return s_->svc->port(); }
  static Api& TheApi() { return *s_->api; }

  // A new folder of the table's for one row.
  static std::string Folder(const std::string& name) {
    const std::string dir = s_->root + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
  // A copy of a corpus picture at `dir`/`name`.
  static std::string Put(const std::string& dir, const std::string& corpus, const std::string& name) {
    const std::string p = dir + "/" + name;
    fs::create_directories(dir);
    fs::copy_file(CorpusDir() + "/" + corpus, p, fs::copy_options::overwrite_existing);
    return p;
  }

  static std::vector<TaskImageInfo> Include(const std::vector<std::string>& paths) { return TheApi().Include(paths); }
  static TaskImageInfo IncludeOne(const std::string& p) {
    std::vector<TaskImageInfo> images = Include({p});
    EXPECT_EQ(images.size(), 1u) << p;
    return images.empty() ? TaskImageInfo() : images[0];
  }
  static CompressOptions Into(const std::string& dir, const std::string& format = "") {
    CompressOptions o;
    o.set_output_dir(dir);
    o.set_format(format);
    return o;
  }
  // The outcome of each image's compression, by id.
  static std::map<uint64_t, CompressProgressResponse> Compress(const std::vector<uint64_t>& ids,
                                                               const CompressOptions& options = {}) {
    auto events = TheApi().Subscribe();
    EXPECT_TRUE(events);
    if (!events) return {};
    EXPECT_TRUE(TheApi().Compress(ids, options).ok());
    return Api::Outcomes(*events, ids.size(), 120s);
  }
  static CompressProgressResponse CompressOne(const TaskImageInfo& image, const CompressOptions& options = {}) {
    auto outcomes = Compress({image.id()}, options);
    EXPECT_TRUE(outcomes.contains(image.id())) << "no outcome for " << image.path();
    return outcomes[image.id()];
  }
  // The Library's restore: what came of each id.
  static std::vector<RestoreOutcome> LibraryRestore(const std::vector<uint64_t>& ids,
                                                    std::chrono::seconds deadline = 60s) {
    library::RestoreRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    library::RestoreResponse resp;
    client::Status st = TheApi().client().Unary("/zem.library.Library/Restore", req, &resp, deadline);
    EXPECT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(resp.outcomes_size(), int(ids.size()));
    return {resp.outcomes().begin(), resp.outcomes().end()};
  }
  static RestoreOutcome RestoreOne(uint64_t id) {
    std::vector<RestoreOutcome> done = LibraryRestore({id});
    return done.empty() ? RestoreOutcome() : done[0];
  }
  // The contract's restore, which answers success whatever came of it.
  static client::Status ServiceRestore(const std::vector<uint64_t>& ids) {
    IdsRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    SuccessResponse ok;
    return TheApi().client().Unary("/Service/Restore", req, &ok, 60s);
  }
  static client::Status CompressSync(const std::string& p, const std::string& outDir, CompressSyncResponse* resp) {
    CompressSyncRequest req;
    req.set_path(p);
    req.mutable_options()->set_output_dir(outDir);
    return TheApi().client().Unary("/Service/CompressSync", req, resp, 60s);
  }
  static HttpResponse Get(uint64_t id, const std::string& kind) {
    return HttpDo(Port(), GetRequest("/image/" + std::to_string(id) + "/" + kind), 30s);
  }
  // The paths of every record the service holds.
  static std::set<std::string> Listed() {
    std::set<std::string> paths;
    client::Status st;
    auto stream = TheApi().client().Stream("/zem.library.Library/List", library::ListRequest(), 10s, &st);
    EXPECT_TRUE(stream) << st.message;
    if (!stream) return paths;
    library::ListResponse m;
    while (stream->Read(&m, client::Clock::now() + 10s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) paths.insert(r.path());
    }
    return paths;
  }

  // zem-cli on a cache folder and a tool folder (the table's by default).
  static CliRun CliOn(const std::string& cache, const std::string& bin, std::vector<std::string> args) {
    args.insert(args.begin(), {"--cache-dir", cache, "--bin-dir", bin});
    return RunCli(args, s_->home, 120s);
  }
  static CliRun Cli(std::vector<std::string> args) { return CliOn(s_->cache, s_->bin, std::move(args)); }
  // What `zem-cli backups` lists for the image at `p`.
  static std::vector<Json> BackupsOf(const std::string& p) {
    CliRun r = Cli({"--json", "backups", p});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Json> of;
    for (Json& j : JsonLines(r.out)) {
      if (j["event"].str == "backup" && j["path"].str == p) of.push_back(j);
    }
    return of;
  }
  // The original of `p` is listed by `zem-cli backups` in `state`, its
  // backup byte for byte the original.
  static void ExpectListedOriginal(const std::string& p, const std::string& original, const std::string& state) {
    const std::vector<Json> listed = BackupsOf(p);
    ASSERT_EQ(listed.size(), 1u) << "backups listed for " << p;
    EXPECT_EQ(listed[0]["state"].str, state) << p;
    EXPECT_TRUE(ReadFileText(s_->cache + "/backup/" + listed[0]["backup"].str) == original) << "the backup of " << p;
  }

  static Shared* s_;
};
Replay::Shared* Replay::s_ = nullptr;

// ---------------------------------------------------------------------------
// The real tools, one service.

class FaultsWithTools : public Replay {
 protected:
  static void SetUpTestSuite() {
    SetUpShared("tools", [](const std::string&) { return ToolDir(); });
  }
  static void TearDownTestSuite() { TearDownShared(); }

 public:
  // A picture saved over a result, a new file at a converted picture's name
  // and an edited WebP result: each restore is refused for that image, the
  // user's bytes stay and the original stays listed with the backups; the
  // contract's Restore still answers success.
  void RestoreLeavesTheUsersNewerPicture() {
    const std::string dir = Folder("newer");
    const std::string saved = Put(dir, "jpeg/goexif-has-lens-info.jpg", "x.jpg");
    const std::string replaced = Put(dir, "jpeg/goexif-geodegrees_as_string.jpg", "y.jpg");
    const std::string edited = Put(dir, "jpeg/imaging-orientation_1.jpg", "z.jpg");
    std::map<std::string, std::string> originals;
    for (const std::string& p : {saved, replaced, edited}) originals[p] = ReadFileText(p);
    const TaskImageInfo x = IncludeOne(saved), y = IncludeOne(replaced), z = IncludeOne(edited);
    EXPECT_EQ(CompressOne(x).status(), CompressProgressResponse::SUCCESS);
    for (const auto& [id, e] : Compress({y.id(), z.id()}, Into("", "webp_lossy"))) {
      ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << id << " " << e.error();
    }
    ASSERT_TRUE(fs::exists(replaced + ".webp") && !fs::exists(replaced));

    const std::string other = ReadFileText(CorpusDir() + "/jpeg/goexif-sample1.jpg");
    Write(saved + ".saving", other);
    fs::rename(saved + ".saving", saved);
    Write(replaced, other);
    { std::ofstream(edited + ".webp", std::ios::binary | std::ios::app) << "edited"; }
    const std::map<std::string, std::string> before = Contents(dir);

    EXPECT_TRUE(ServiceRestore({x.id(), y.id(), z.id()}).ok());
    EXPECT_TRUE(Contents(dir) == before) << "the contract's restore changed the user's files";
    for (const RestoreOutcome& o : LibraryRestore({x.id(), y.id(), z.id()})) {
      EXPECT_EQ(o.kind(), RestoreOutcome::FILE_CHANGED) << o.id();
      EXPECT_EQ(o.error(), kChangedSince) << o.id();
    }
    EXPECT_TRUE(Contents(dir) == before) << "the restore changed the user's files";
    // The converted picture's result is still the one its run made: that
    // backup is current, the other two are of files changed since.
    ExpectListedOriginal(saved, originals[saved], "changed");
    ExpectListedOriginal(replaced, originals[replaced], "current");
    ExpectListedOriginal(edited, originals[edited], "changed");
  }

  // A different picture of the same name in the output folder is never
  // replaced, and a later restore never deletes it: neither when the run
  // was refused, nor when the user saved it over the run's result.
  void AnotherPictureInTheOutputFolderStays() {
    const std::string src = Folder("taken-src"), out = Folder("taken-out");
    const std::string p = Put(src, "jpeg/goexif-has-lens-info.jpg", "IMG_0001.jpg");
    const std::string theirs = Put(out, "jpeg/goexif-sample1.jpg", "IMG_0001.jpg");
    const std::string theirBytes = ReadFileText(theirs);
    const TaskImageInfo image = IncludeOne(p);
    const CompressProgressResponse e = CompressOne(image, Into(out));
    EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(e.error(), "OUTPUT_TAKEN: " + theirs + " already exists");
    EXPECT_TRUE(ReadFileText(theirs) == theirBytes);
    EXPECT_EQ(RestoreOne(image.id()).kind(), RestoreOutcome::NOT_COMPRESSED);
    EXPECT_TRUE(ReadFileText(theirs) == theirBytes) << "the restore touched the other picture";

    fs::rename(theirs, src + "/kept-aside.jpg");
    ASSERT_EQ(CompressOne(image, Into(out)).status(), CompressProgressResponse::SUCCESS);
    fs::rename(src + "/kept-aside.jpg", theirs);  // saved over the result
    const RestoreOutcome o = RestoreOne(image.id());
    EXPECT_EQ(o.kind(), RestoreOutcome::FILE_CHANGED) << o.error();
    EXPECT_TRUE(ReadFileText(theirs) == theirBytes) << "the restore deleted the other picture";
  }

  // No room beside the picture for the original's copy: the restore fails
  // with the disk's error and the picture stays the whole result.
  void ARestoreOnAFullDiskLeavesThePicture() {
    if (::geteuid() != 0) {
      std::printf("row left out: mounting a small file system needs root\n");
      return;
    }
    const std::string small = Folder("small");
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      std::printf("row left out: cannot mount a tmpfs: %s\n", std::strerror(errno));
      return;
    }
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string p = Put(small + "/in", "jpeg/goexif-sample1.jpg", "x.jpg");
    const std::string original = ReadFileText(p);
    const TaskImageInfo image = IncludeOne(p);
    ASSERT_EQ(CompressOne(image).status(), CompressProgressResponse::SUCCESS);
    const std::string result = ReadFileText(p);
    // The rest of the disk filled up, half the original's size left.
    struct statvfs st {};
    ASSERT_EQ(::statvfs(small.c_str(), &st), 0);
    const int64_t fill = int64_t(st.f_bavail) * int64_t(st.f_bsize) - int64_t(original.size()) / 2;
    ASSERT_GT(fill, 0);
    {
      std::ofstream filler(small + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int64_t left = fill; left > 0; left -= 4096) filler.write(block.data(), std::min<int64_t>(left, 4096));
    }
    const RestoreOutcome o = RestoreOne(image.id());
    EXPECT_EQ(o.kind(), RestoreOutcome::FAILED);
    EXPECT_EQ(o.error(), "the original cannot be written into " + small + "/in: no space left on device");
    EXPECT_TRUE(ReadFileText(p) == result) << "the picture changed";
    EXPECT_EQ(Contents(small + "/in").size(), 1u) << "something was left beside the picture";
  }

  // A second service on the cache folder stops at once, naming the folder
  // and the running one, which serves on; zem-cli on that cache folder
  // works through it.
  void ASecondServiceOnTheCacheFolderRefuses() {
    const std::string running = "the zem service at http://127.0.0.1:" + std::to_string(Port()) + "/ (pid " +
                                std::to_string(s_->svc->pid()) + ")";
    ServiceProcess second({.args = {"-binDir", ToolDir(), "-cacheDir", s_->cache}, .wait_ready = false});
    EXPECT_EQ(second.Wait(30s), 1) << second.Stdout();
    EXPECT_NE(second.Stdout().find("the cache folder " + s_->cache + " is in use by " + running), std::string::npos)
        << second.Stdout();
    EXPECT_EQ(HttpDo(Port(), GetRequest("/info")).body, R"({"ack":true})");

    const std::string dir = Folder("through"), out = Folder("through-out");
    const std::string p = Put(dir, "jpeg/goexif-has-lens-info.jpg", "x.jpg");
    CliRun r = Cli({"compress", dir, "--out", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(running), std::string::npos) << r.err;
    EXPECT_TRUE(Listed().contains(p)) << "not compressed through the running service";
    EXPECT_TRUE(fs::exists(out + "/x.jpg"));
  }

  // Heads made to stop a parser that copies them without limits: each is
  // answered, and the service answers right after.
  void NoRequestHeadStopsTheService() {
    std::string names;
    for (int i = 0; i < 4000; ++i) names += (i ? "," : "") + std::string("x-custom-header-") + std::to_string(i);
    const struct {
      const char* what;
      std::string request;
    } heads[] = {
        {"a 64 KB header value", GetRequest("/info", "X-Big: " + std::string(64 << 10, 'v') + "\r\n")},
        {"a 64 KB header name", GetRequest("/info", std::string(64 << 10, 'n') + ": 1\r\n")},
        {"a preflight naming 4,000 headers",
         "OPTIONS /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://any.example\r\n"
         "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
             names + "\r\n\r\n"},
    };
    for (const auto& h : heads) {
      SCOPED_TRACE(h.what);
      HttpConn c(Port());
      ASSERT_TRUE(c.Send(h.request));
      EXPECT_EQ(c.Read(30s).status, 431);
      EXPECT_EQ(HttpDo(Port(), GetRequest("/info")).status, 200) << "the service stopped answering";
    }
  }

  // A FIFO with a picture's name fails at once in words and holds no
  // worker: the picture queued after it compresses, and a restore of the
  // FIFO's id answers.
  void AFifoNamedAsAPictureHoldsNothing() {
    const std::string dir = Folder("fifo");
    ASSERT_EQ(::mkfifo((dir + "/x.jpg").c_str(), 0644), 0);
    Put(dir, "jpeg/goexif-has-lens-info.jpg", "y.jpg");
    const std::vector<TaskImageInfo> images = Include({dir});
    ASSERT_EQ(images.size(), 2u);
    ASSERT_EQ(images[0].path(), dir + "/x.jpg");
    const uint64_t fifo = images[0].id(), picture = images[1].id();
    auto outcomes = Compress({fifo, picture});
    EXPECT_EQ(outcomes[fifo].status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(outcomes[fifo].error(), kNotRegular);
    EXPECT_EQ(outcomes[picture].status(), CompressProgressResponse::SUCCESS) << outcomes[picture].error();
    const std::vector<RestoreOutcome> done = LibraryRestore({fifo}, 10s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind(), RestoreOutcome::NOT_COMPRESSED);
    EXPECT_TRUE(S_ISFIFO(StatOf(dir + "/x.jpg").st_mode));
  }

  // A symbolic link with a picture's name to a text file is listed, with
  // its own size, but its target is never served; nor is a text file with
  // a picture's name.
  void ALinkNamedAsAPictureServesNothing() {
    const std::string dir = Folder("link");
    const std::string secret = Root() + "/secret.txt";
    Write(secret, "the service user's own notes\n");
    ::chmod(secret.c_str(), 0600);
    fs::create_symlink(secret, dir + "/x.jpg");
    Write(dir + "/y.jpg", "plain words, named as a picture\n");
    const std::vector<TaskImageInfo> images = Include({dir});
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].path(), dir + "/x.jpg");
    EXPECT_EQ(images[0].original_size(), int64_t(secret.size()));
    for (const TaskImageInfo& i : images) {
      const HttpResponse r = Get(i.id(), "original");
      EXPECT_EQ(r.status, 404) << i.path();
      EXPECT_EQ(r.body.find("notes"), std::string::npos) << i.path();
    }
  }

  // An image never compressed: its restore says there is nothing to put back.
  void RestoreOfNothingSaysNotCompressed() {
    const TaskImageInfo image = IncludeOne(Put(Folder("nothing"), "jpeg/goexif-has-lens-info.jpg", "x.jpg"));
    const RestoreOutcome o = RestoreOne(image.id());
    EXPECT_EQ(o.kind(), RestoreOutcome::NOT_COMPRESSED);
    EXPECT_EQ(o.error(), "not compressed");
  }

  // A picture the encoder cannot make smaller: the in-place call says so,
  // and the file, its folder and the backups are as they were.
  void ALargerResultInPlaceIsNeverInstalled() {
    const std::string dir = Folder("larger");
    const std::string src = Put(Folder("larger-src"), "jpeg/imaging-orientation_1.jpg", "x.jpg");
    CompressSyncResponse resp;
    client::Status st = CompressSync(src, dir, &resp);
    ASSERT_TRUE(st.ok()) << st.message;  // the encoder's own output, which it cannot make smaller
    const std::string p = dir + "/x.jpg";
    const std::string before = ReadFileText(p);
    st = CompressSync(p, dir, &resp);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message, "COMPRESS_LARGER");
    EXPECT_TRUE(ReadFileText(p) == before);
    EXPECT_EQ(Contents(dir).size(), 1u);
    EXPECT_TRUE(BackupsOf(p).empty()) << "a backup of a file that was never replaced";
  }

  // A link to a picture fails in words, wherever the result was to go; the
  // link and the picture stay as they were.
  void ALinkedPictureIsRefusedInWords() {
    const std::string dir = Folder("linked"), out = Folder("linked-out");
    const std::string p = Put(dir, "jpeg/goexif-has-lens-info.jpg", "a.jpg");
    const std::string original = ReadFileText(p);
    fs::create_symlink("a.jpg", dir + "/link.jpg");
    const TaskImageInfo link = IncludeOne(dir + "/link.jpg");
    for (const CompressOptions& o : {Into(""), Into(out)}) {
      const CompressProgressResponse e = CompressOne(link, o);
      EXPECT_EQ(e.status(), CompressProgressResponse::FAILED) << o.output_dir();
      EXPECT_EQ(e.error(), kLink) << o.output_dir();
    }
    EXPECT_TRUE(fs::is_symlink(dir + "/link.jpg"));
    EXPECT_TRUE(ReadFileText(p) == original);
    EXPECT_TRUE(fs::is_empty(out));
  }

  // A folder the service cannot write into: nothing is made, not even a
  // backup. Root writes anywhere, so as root the folder is a read-only
  // mount of itself.
  void AReadOnlyFolderFailsWithoutABackup() {
    const std::string dir = Folder("read-only");
    const std::string p = Put(dir, "jpeg/goexif-has-lens-info.jpg", "x.jpg");
    const std::string original = ReadFileText(p);
    struct Writable {
      std::string dir;
      bool mounted = false;
      ~Writable() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        ::chmod(dir.c_str(), 0755);
      }
    } writable{dir};
    if (::geteuid() == 0) {
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("row left out: cannot bind-mount a folder: %s\n", std::strerror(errno));
        return;
      }
      writable.mounted = true;
      ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    }
    const TaskImageInfo image = IncludeOne(p);
    const CompressProgressResponse e = CompressOne(image);
    EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(e.error(), "RENAME_FILENAME_FAILED");
    CompressSyncResponse resp;
    const client::Status st = CompressSync(p, dir, &resp);
    EXPECT_EQ(st.message, "RENAME_FILENAME_FAILED");
    EXPECT_TRUE(ReadFileText(p) == original);
    EXPECT_TRUE(BackupsOf(p).empty()) << "a backup of a file that was never replaced";
  }

  // An empty file is no picture, and zem-cli says so in words.
  void AnEmptyFileIsNoPicture() {
    const std::string dir = Folder("empty"), out = Folder("empty-out");
    Write(dir + "/x.jpg", "");
    EXPECT_EQ(CompressOne(IncludeOne(dir + "/x.jpg")).error(), "FORMAT_NOT_SUPPORTED");
    Write(dir + "/y.jpg", "");
    CliRun r = RunCli({"--url", "http://127.0.0.1:" + std::to_string(Port()), "compress", dir + "/y.jpg", "--out", out},
                      s_->home, 120s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(dir + "/y.jpg  not a PNG, JPEG or GIF picture"), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(dir + "/y.jpg"), 0u);
  }

  // Restore gives the original its time and permission bits back: 0640,
  // and 0000, which only root can read.
  void RestoreGivesBackTimeAndMode() {
    std::vector<mode_t> modes = {0640};
    if (::geteuid() == 0) modes.push_back(0);
    for (const mode_t mode : modes) {
      SCOPED_TRACE(mode);
      const std::string p = Put(Folder("mode" + std::to_string(mode)), "jpeg/goexif-has-lens-info.jpg", "x.jpg");
      const std::string original = ReadFileText(p);
      const timespec times[2] = {{0, UTIME_OMIT}, {978307200, 123456789}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
      const TaskImageInfo image = IncludeOne(p);
      ASSERT_EQ(CompressOne(image).status(), CompressProgressResponse::SUCCESS);
      EXPECT_EQ(StatOf(p).st_mode & 07777, mode) << "the result";
      const RestoreOutcome o = RestoreOne(image.id());
      ASSERT_EQ(o.kind(), RestoreOutcome::RESTORED) << o.error();
      const struct stat st = StatOf(p);
      EXPECT_TRUE(ReadFileText(p) == original);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    }
  }

  // One file under two names is never replaced in place: the other name
  // would keep the original.
  void AFileWithTwoNamesIsNotSplit() {
    const std::string dir = Folder("hard-links");
    const std::string p = Put(dir, "jpeg/goexif-has-lens-info.jpg", "x.jpg");
    const std::string original = ReadFileText(p);
    ASSERT_EQ(::link(p.c_str(), (dir + "/second name.jpg").c_str()), 0);
    const CompressProgressResponse e = CompressOne(IncludeOne(p));
    EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(e.error(), "HARD_LINKS: the file has 2 hard links; replacing it would split them");
    EXPECT_TRUE(ReadFileText(p) == original);
    EXPECT_TRUE(ReadFileText(dir + "/second name.jpg") == original);
    EXPECT_EQ(StatOf(p).st_nlink, 2u);
    EXPECT_TRUE(BackupsOf(p).empty());
  }

  // A service run as root gives another user's picture to no one else.
  void AnotherUsersFileKeepsItsOwner() {
    if (::geteuid() != 0) {
      std::printf("row left out: giving a file to another user needs root\n");
      return;
    }
    const std::string p = Put(Folder("owner"), "jpeg/goexif-has-lens-info.jpg", "x.jpg");
    ASSERT_EQ(::chown(p.c_str(), 12345, 23456), 0);
    const TaskImageInfo image = IncludeOne(p);
    ASSERT_EQ(CompressOne(image).status(), CompressProgressResponse::SUCCESS);
    struct stat st = StatOf(p);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    ASSERT_EQ(RestoreOne(image.id()).kind(), RestoreOutcome::RESTORED);
    st = StatOf(p);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
};

TEST_F(FaultsWithTools, EachHasItsSoundOutcome) {
  RunRows({
      {"Restore overwrote the user's newer bytes", [this] { RestoreLeavesTheUsersNewerPicture(); }},
      {"An unrelated file in the output folder was replaced", [this] { AnotherPictureInTheOutputFolderStays(); }},
      {"Restore on a full disk corrupted the picture", [this] { ARestoreOnAFullDiskLeavesThePicture(); }},
      {"Two services ran on one cache folder", [this] { ASecondServiceOnTheCacheFolderRefuses(); }},
      {"One request stopped the service", [this] { NoRequestHeadStopsTheService(); }},
      {"A FIFO named x.jpg hung the service", [this] { AFifoNamedAsAPictureHoldsNothing(); }},
      {"A symbolic link served any file the service's user can read", [this] { ALinkNamedAsAPictureServesNothing(); }},
      {"Restore of an image with nothing to restore said nothing clear",
       [this] { RestoreOfNothingSaysNotCompressed(); }},
      {"An in-place result that would be larger", [this] { ALargerResultInPlaceIsNeverInstalled(); }},
      {"A linked picture failed as COMPRESS_LARGER", [this] { ALinkedPictureIsRefusedInWords(); }},
      {"A read-only folder left a backup behind", [this] { AReadOnlyFolderFailsWithoutABackup(); }},
      {"A zero-byte file failed without words", [this] { AnEmptyFileIsNoPicture(); }},
      {"Restore lost the original's time and mode", [this] { RestoreGivesBackTimeAndMode(); }},
      {"A file with two hard links was split", [this] { AFileWithTwoNamesIsNotSplit(); }},
      {"Compression as root took another user's file", [this] { AnotherUsersFileKeepsItsOwner(); }},
  });
}

// ---------------------------------------------------------------------------
// Fake tools that wait at a gate: the PNG pipeline (a quantiser that writes
// the input's first 40 bytes as its result, recompressors that leave it)
// and a JPEG encoder that fails. Each tool notes its name in `runs` first.

class FaultsInWork : public Replay {
 protected:
  static void SetUpTestSuite() {
    SetUpShared("in-work", [](const std::string& root) {
      const std::string note = R"sh(echo "${0##*/}" >> "$r/runs")sh"
                               "\n";
      const std::string wait = note + R"(touch "$r/started"
while [ ! -e "$r/gate" ]; do sleep 0.01; done
)";
      MakeTool(root, "pngquant-mod", wait + R"(out=${2#--output=}; head -c 40 "$1" > "$out")");
      MakeTool(root, "advpng", note + "exit 0");
      MakeTool(root, "advdef", note + "exit 0");
      MakeTool(root, "cjpeg-mod", note + "exit 1");
      return root + "/bin";
    });
  }
  static void TearDownTestSuite() { TearDownShared(); }

  // The outcome of compressing `image`, with `act` done while its tool
  // waits at the gate.
  static CompressProgressResponse CompressWhile(const TaskImageInfo& image, const CompressOptions& options,
                                                const std::function<void()>& act) {
    const std::string started = Root() + "/started", gate = Root() + "/gate";
    fs::remove(started);
    fs::remove(gate);
    auto events = TheApi().Subscribe();
    EXPECT_TRUE(events);
    if (!events) return {};
    EXPECT_TRUE(TheApi().Compress({image.id()}, options).ok());
    const bool began = WaitForFile(started, 60s);
    EXPECT_TRUE(began) << "the tool never started";
    if (began) act();
    Write(gate, "");
    auto outcomes = Api::Outcomes(*events, 1, 60s);
    EXPECT_TRUE(outcomes.contains(image.id())) << "no outcome";
    return outcomes[image.id()];
  }

 public:
  // What a user does to a picture while it is compressed in place stands:
  // a save through a new file and a rename, a write through an open handle
  // (keeping the time), a delete. The run is refused, the user's file is as
  // they left it, nothing of the run is left in the folder, and the
  // original is kept with the backups.
  void ASaveDuringTheRunStands() {
    util::UniqueFd editor;
    const std::string saved = "\x89PNG\r\n\x1a\n saved by the user meanwhile";
    const struct {
      const char* what;
      std::function<void(const std::string& p)> act;
      std::string error;
      std::function<std::optional<std::string>(const std::string& original)> left;  // nullopt: no file
      // How zem-cli lists the original: "stale" while its bytes are still at
      // the picture's path.
      const char* listed = "kept";
    } cases[] = {
        {"a save through a new file and a rename",
         [&](const std::string& p) {
           Write(p + ".tmp", saved);
           fs::rename(p + ".tmp", p);
         },
         kChangedInWork, [&](const std::string&) { return saved; }},
        {"a write through an open handle",
         [](const std::string& p) {
           const struct stat st = StatOf(p);
           std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(20);
           f << "EDIT";
           f.close();
           const timespec times[2] = {st.st_atim, st.st_mtim};
           ::utimensat(AT_FDCWD, p.c_str(), times, 0);
         },
         kChangedInWork, [](const std::string& original) { return std::string(original).replace(20, 4, "EDIT"); }},
        {"a delete", [](const std::string& p) { EXPECT_TRUE(fs::remove(p)); }, kGoneInWork,
         [](const std::string&) { return std::nullopt; }},
        // Its later writes would go to a file no longer at the name.
        {"an editor holding it open for writing, nothing written yet",
         [&](const std::string& p) { editor.reset(::open(p.c_str(), O_WRONLY | O_CLOEXEC)); }, kOpenInWork,
         [](const std::string& original) { return original; }, "stale"},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string dir = Folder("meanwhile" + std::to_string(n++));
      const std::string p = Put(dir, "png/sk-phantom.png", "x.png");
      const std::string original = ReadFileText(p);
      const TaskImageInfo image = IncludeOne(p);
      const CompressProgressResponse e = CompressWhile(image, {}, [&] { c.act(p); });
      editor.reset();
      EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
      EXPECT_EQ(e.error(), c.error);
      const std::optional<std::string> left = c.left(original);
      if (left) {
        EXPECT_EQ(ReadFileText(p), *left);
      } else {
        EXPECT_FALSE(fs::exists(p)) << "the deleted file came back";
      }
      EXPECT_EQ(RestoreOne(image.id()).kind(), RestoreOutcome::NOT_COMPRESSED);
      EXPECT_EQ(fs::exists(p), left.has_value());
      EXPECT_TRUE(Temporaries(dir).empty()) << ::testing::PrintToString(Temporaries(dir));
      ExpectListedOriginal(p, original, c.listed);
    }
  }

  // Into another folder, the picture's own folder is not changed at all
  // while the run lasts, nor after: the same names, inodes, sizes and times.
  void TheSourceFolderStaysAsItIs() {
    const std::string src = Folder("source"), out = Folder("source-out");
    const std::string p = Put(src, "png/sk-phantom.png", "x.png");
    const TaskImageInfo image = IncludeOne(p);
    const auto before = Snapshot(src);
    const CompressProgressResponse e =
        CompressWhile(image, Into(out), [&] { EXPECT_TRUE(Snapshot(src) == before) << "changed during the run"; });
    EXPECT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
    EXPECT_TRUE(Snapshot(src) == before) << "changed by the run";
    EXPECT_EQ(fs::file_size(out + "/x.png"), 40u);
  }

  // A folder renamed while one of its pictures is compressed in place took
  // the picture with it: nothing of the run is in the folder where it is
  // now, the picture there is untouched, and the original is listed with
  // the backups as kept.
  void AFolderRenamedDuringTheRunKeepsItsPicture() {
    const std::string base = Folder("renamed");
    const std::string p = Put(base + "/album", "png/sk-phantom.png", "x.png");
    const std::string original = ReadFileText(p);
    const TaskImageInfo image = IncludeOne(p);
    const CompressProgressResponse e =
        CompressWhile(image, {}, [&] { fs::rename(base + "/album", base + "/renamed"); });
    EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(e.error(), kGoneInWork);
    EXPECT_TRUE(Temporaries(base).empty()) << ::testing::PrintToString(Temporaries(base));
    EXPECT_EQ(Contents(base), (std::map<std::string, std::string>{{"renamed/x.png", original}}));
    ExpectListedOriginal(p, original, "kept");
  }

  // A small JPEG whose header claims 65000 x 65000 is refused in words by
  // its header, before any tool runs.
  void AHugeDeclaredPictureIsRefusedBeforeAnyTool() {
    const std::string dir = Folder("huge"), out = Folder("huge-out");
    const std::string huge = JpegClaiming(ReadFileText(CorpusDir() + "/jpeg/sk-rocket.jpg"), 65000, 65000);
    ASSERT_FALSE(huge.empty());
    Write(dir + "/x.jpg", huge);
    Write(Root() + "/gate", "");  // a tool that ran would not wait
    const std::string runs = ReadFileText(Root() + "/runs");
    const TaskImageInfo image = IncludeOne(dir + "/x.jpg");
    for (const CompressOptions& o : {Into(""), Into(out)}) {
      const CompressProgressResponse e = CompressOne(image, o);
      EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
      EXPECT_EQ(e.error(),
                "the picture is too large: 65000×65000 pixels, more than the 134 million this service decodes");
    }
    EXPECT_EQ(ReadFileText(Root() + "/runs"), runs) << "a tool ran";
    EXPECT_TRUE(ReadFileText(dir + "/x.jpg") == huge);
    EXPECT_TRUE(fs::is_empty(out));
    // The same picture with its true header reaches the encoder (which fails
    // here): the note above would have told.
    const std::string real = Put(dir, "jpeg/sk-rocket.jpg", "y.jpg");
    EXPECT_EQ(CompressOne(IncludeOne(real), Into(out)).status(), CompressProgressResponse::FAILED);
    EXPECT_EQ(ReadFileText(Root() + "/runs"), runs + "cjpeg-mod\n");
  }
};

TEST_F(FaultsInWork, EachHasItsSoundOutcome) {
  RunRows({
      {"A save made during compression was destroyed", [this] { ASaveDuringTheRunStands(); }},
      {"A run into another folder changed the source folder", [this] { TheSourceFolderStaysAsItIs(); }},
      {"A folder renamed during an in-place run", [this] { AFolderRenamedDuringTheRunKeepsItsPicture(); }},
      {"Tools ran without limits on a picture that claims to be huge",
       [this] { AHugeDeclaredPictureIsRefusedBeforeAnyTool(); }},
  });
}

// ---------------------------------------------------------------------------
// A service with few descriptors: the cap of connections is a few dozen.

// Idle connections made the service unreachable: with twice the cap of
// them open, a new one is still served, the longest-idle making room.
TEST(FaultsWithFewDescriptors, IdleConnectionsLeaveRoomForANewOne) {
  constexpr rlim_t kFiles = 320;
  const size_t cap = web::ConnectionCap(kFiles);
  ASSERT_LT(cap, 100u);
  ServiceProcess svc({.open_files = rlimit{kFiles, kFiles}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (size_t i = 0; i < 2 * cap; ++i) {
    auto c = std::make_unique<HttpConn>(svc.port());
    ASSERT_TRUE(c->Send(GetRequest("/info"))) << i;
    ASSERT_EQ(c->Read().status, 200) << "connection " << i << ", cap " << cap;
    idle.push_back(std::move(c));
  }
  for (size_t i = 0; i < cap; ++i) idle.push_back(std::make_unique<HttpConn>(svc.port()));  // silent ones
  EXPECT_EQ(HttpDo(svc.port(), GetRequest("/info")).body, R"({"ack":true})");
}

// ---------------------------------------------------------------------------
// zem-cli starting services of its own, each on a cache folder of the row's.
// Its tool folder: a quantiser whose first run writes a result at once and
// whose later runs wait at the gate, then fail without a result.

class FaultsThroughZemCli : public Replay {
 protected:
  static void SetUpTestSuite() {
    SetUpShared(
        "own",
        [](const std::string& root) {
          MakeTool(root, "pngquant-mod", R"(out=${2#--output=}
if mkdir "$r/first" 2>/dev/null; then head -c 40 "$1" > "$out"; exit 0; fi
touch "$r/started"
while [ ! -e "$r/gate" ]; do sleep 0.01; done
exit 1)");
          MakeTool(root, "advpng", "exit 0");
          MakeTool(root, "advdef", "exit 0");
          return root + "/bin";
        },
        false);
  }
  static void TearDownTestSuite() { TearDownShared(); }

  static std::set<std::string> BackupContents(const std::string& cache) {
    std::set<std::string> all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache + "/backup", ec)) {
      if (e.is_regular_file()) all.insert(ReadFileText(e.path().string()));
    }
    return all;
  }

  // Whether the process has ended (a zombie holds nothing any more).
  static bool Ended(pid_t pid) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(')');
    return stat.empty() || (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'Z');
  }

 public:
  // `zem-cli backups --prune-stale --yes` deleted the only copy of an
  // original: after a touch of the compressed file, after a later service
  // met the touched file again, after repeated in-place CompressSync of one
  // file. Each content the file held is still at its path or in a backup.
  void PruneStaleKeepsEveryOriginal() {
    // Compressed in place by zem-cli, then touched: the bytes of the result,
    // another time.
    auto compressAndTouch = [](const std::string& cache, const std::string& p, std::vector<std::string>* held) {
      ASSERT_EQ(CliOn(cache, ToolDir(), {"compress", p}).status, 0);
      const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
      held->push_back(ReadFileText(p));
    };
    const struct {
      const char* what;
      std::function<void(const std::string& cache, const std::string& p, std::vector<std::string>* held)> make;
    } cases[] = {
        {"a touch of the compressed file", compressAndTouch},
        {"a later service met the touched file again",
         [&](const std::string& cache, const std::string& p, std::vector<std::string>* held) {
           compressAndTouch(cache, p, held);
           CliRun again = CliOn(cache, ToolDir(), {"compress", p});
           ASSERT_EQ(again.status, 0) << again.out << again.err;
           held->push_back(ReadFileText(p));
         }},
        {"repeated in-place CompressSync of one file",
         [](const std::string& cache, const std::string& p, std::vector<std::string>* held) {
           ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", cache}});
           ASSERT_TRUE(svc.ready()) << svc.Why();
           Api api(svc.port());
           for (int i = 0; i < 3; ++i) {
             client::Status st = api.CompressSyncInPlace(p);
             ASSERT_TRUE(st.ok() || st.message == "COMPRESS_LARGER") << st.message;
             held->push_back(ReadFileText(p));
           }
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string cache = Root() + "/prune-cache" + std::to_string(n);
      const std::string p = Put(Folder("prune" + std::to_string(n++)), "jpeg/goexif-sample1.jpg", "photo.jpg");
      std::vector<std::string> held{ReadFileText(p)};
      c.make(cache, p, &held);
      if (held.size() == 1) continue;  // nothing was made (the failure says why)
      CliRun pruned = CliOn(cache, ToolDir(), {"backups", "--prune-stale", "--yes"});
      EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
      const std::set<std::string> kept = BackupContents(cache);
      const std::string now = ReadFileText(p);
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_TRUE(held[i] == now || kept.contains(held[i])) << "content #" << i << " is lost\n" << pruned.out;
      }
    }
  }

  // zem-cli and its service killed (SIGKILL) while one picture was done and
  // another in work: a restore afterwards puts every original back, the one
  // in work alone or the folder as a whole, and succeeds.
  void RestoreAfterAKilledRun() {
    const std::string cache = Root() + "/killed-cache";
    const std::string dir = Folder("killed");
    std::map<std::string, std::string> originals;
    for (const auto& [corpus, name] :
         {std::pair{"png/sk-phantom.png", "a.png"}, {"png/sk-green_palette.png", "b.png"}}) {
      const std::string p = Put(dir, corpus, name);
      originals[p] = ReadFileText(p);
    }
    CliProcess run({"--cache-dir", cache, "--bin-dir", s_->bin, "--json", "compress", dir}, s_->home);
    ASSERT_TRUE(WaitForFile(Root() + "/started", 60s)) << run.Out() << run.Err();
    ASSERT_TRUE(run.WaitForOutput("\"event\":\"compressed\"", 60s)) << run.Out() << run.Err();
    const std::string port = ReadFileText(cache + "/service.port");
    const size_t at = port.find("pid ");
    ASSERT_NE(at, std::string::npos) << port;
    const pid_t service = pid_t(std::stol(port.substr(at + 4)));
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    run.SignalGroup(SIGKILL);
    run.Wait(30s);
    for (int i = 0; i < 3000 && !Ended(service); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Ended(service));
    // The tool dies with its service; one that outlived it would end here.
    Write(Root() + "/gate", "");

    std::string done, inWork;
    for (const Json& j : JsonLines(run.Out())) {
      if (j["event"].str == "compressed") done = j["path"].str;
    }
    for (const auto& [p, bytes] : originals) {
      if (p != done) inWork = p;
    }
    ASSERT_FALSE(done.empty());
    EXPECT_FALSE(ReadFileText(done) == originals[done]) << "not compressed";
    EXPECT_TRUE(ReadFileText(inWork) == originals[inWork]) << "the picture in work changed";

    CliRun one = CliOn(cache, s_->bin, {"restore", inWork});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_TRUE(ReadFileText(inWork) == originals[inWork]);
    CliRun all = CliOn(cache, s_->bin, {"restore", dir});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    for (const auto& [p, bytes] : originals) EXPECT_TRUE(ReadFileText(p) == bytes) << p << " is not its original";
  }
};

TEST_F(FaultsThroughZemCli, EachHasItsSoundOutcome) {
  RunRows({
      {"Pruning stale backups deleted the only copy of an original", [this] { PruneStaleKeepsEveryOriginal(); }},
      {"Restore after a killed zem-cli compress run", [this] { RestoreAfterAKilledRun(); }},
  });
}

}  // namespace
}  // namespace zem::testing
