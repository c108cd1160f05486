// The originals across restarts, through the real service and tools: a
// service stopped (SIGTERM or SIGKILL) after compressing in place, and a new
// one on the same cache folder; one service per cache folder; a path too
// long for a name made from it; a damaged index; a restore refused for a file
// the user changed; and a disk that fills up under a compression or a
// restore.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "app/printf.h"
#include "library.pb.h"
#include "support/api.h"
#include "support/service.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/task_image.h"
#include "util/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "no corpus or tool folder";
    std::string tmpl = (fs::temp_directory_path() / "zem-restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    cache_ = root_ + "/cache";
  }
  void TearDown() override {
    svc_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void Start() {
    svc_.reset();
    svc_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", cache_}});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
    api_ = std::make_unique<Api>(svc_->port());
  }
  void Stop(int sig) {
    svc_->Kill(sig);
    EXPECT_GE(svc_->Wait(10s), 0) << "the service did not end";
  }

  // Includes `paths`, compresses in place, and returns the outcomes by path.
  std::map<std::string, CompressProgressResponse> CompressInPlace(const std::vector<std::string>& paths) {
    return CompressInPlaceWith(*api_, paths);
  }
  static std::map<std::string, CompressProgressResponse> CompressInPlaceWith(Api& api,
                                                                             const std::vector<std::string>& paths) {
    auto events = api.Subscribe();
    EXPECT_TRUE(events);
    const std::vector<TaskImageInfo> images = api.Include(paths);
    EXPECT_TRUE(api.Compress(Api::Ids(images)).ok());
    std::map<std::string, CompressProgressResponse> by_path;
    if (!events) return by_path;
    auto outcomes = Api::Outcomes(*events, images.size(), 300s);
    for (const TaskImageInfo& i : images) by_path[i.path()] = outcomes[i.id()];
    return by_path;
  }

  std::string Get(uint64_t id, const std::string& type) {
    HttpResponse r = HttpDo(svc_->port(), GetRequest("/image/" + std::to_string(id) + "/" + type), 30s);
    return r.status == 200 ? r.body : "<" + std::to_string(r.status) + ">";
  }

  // Every record of the service's listing (the page reloads from it).
  std::map<std::string, zem::library::ImageRecord> Listing() {
    std::map<std::string, zem::library::ImageRecord> by_path;
    client::Status st;
    auto stream = api_->client().Stream("/zem.library.Library/List", zem::library::ListRequest(), 10s, &st);
    EXPECT_TRUE(stream) << st.message;
    if (!stream) return by_path;
    zem::library::ListResponse m;
    while (stream->Read(&m, client::Clock::now() + 10s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) by_path[r.path()] = r;
    }
    return by_path;
  }

  void Restore(const std::vector<uint64_t>& ids) {
    IdsRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    SuccessResponse ok;
    EXPECT_TRUE(api_->client().Unary("/Service/Restore", req, &ok, 60s).ok());
  }

  // The Library's restore: what came of each id.
  std::vector<zem::library::RestoreOutcome> LibraryRestore(const std::vector<uint64_t>& ids) {
    zem::library::RestoreRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    zem::library::RestoreResponse resp;
    client::Status st = api_->client().Unary("/zem.library.Library/Restore", req, &resp, 60s);
    EXPECT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(resp.outcomes_size(), int(ids.size()));
    return {resp.outcomes().begin(), resp.outcomes().end()};
  }

  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_, cache_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<Api> api_;
};

// A new service finds every picture the old one compressed in place as
// compressed, serves its original, and restores it byte for byte.
TEST_F(Restart, CompressedInPlaceComeBackAfterTermAndKill) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string dir = root_ + "/in" + std::to_string(sig);
    auto originals = CopyCorpusFiles(dir, {"jpeg/goexif-sample1.jpg", "png/sk-coffee.png", "gif/tk-earth.gif"});
    Start();
    auto outcomes = CompressInPlace({dir});
    ASSERT_EQ(outcomes.size(), originals.size());
    for (const auto& [p, e] : outcomes) ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << p << e.error();
    Stop(sig);

    Start();
    const std::vector<TaskImageInfo> images = api_->Include({dir});
    ASSERT_EQ(images.size(), originals.size());
    for (const TaskImageInfo& i : images) {
      SCOPED_TRACE(i.path());
      const std::string& original = originals[i.path()];
      EXPECT_EQ(i.original_size(), int64_t(original.size()));
      EXPECT_EQ(i.compressed_size(), int64_t(fs::file_size(i.path())));
      EXPECT_EQ(i.compressed_size(), outcomes[i.path()].compressed_size());
      EXPECT_TRUE(Get(i.id(), "original") == original) << "\"original\" is not the original";
      EXPECT_TRUE(Get(i.id(), "compressed") == ReadFileText(i.path()));
    }
    // The listing a page reloads from shows them compressed, originals kept.
    auto listed = Listing();
    ASSERT_EQ(listed.size(), originals.size());
    for (const auto& [p, r] : listed) {
      SCOPED_TRACE(p);
      EXPECT_TRUE(r.compressed());
      EXPECT_TRUE(r.backed_up());
      EXPECT_EQ(r.compressed_size(), outcomes[p].compressed_size());
      EXPECT_EQ(r.original_size(), int64_t(originals[p].size()));
      EXPECT_EQ(r.state(), zem::library::ImageRecord::IDLE);
    }
    // Compressing them again changes nothing.
    auto again = api_->Subscribe();
    ASSERT_TRUE(api_->Compress(Api::Ids(images)).ok());
    for (const auto& [id, e] : Api::Outcomes(*again, images.size(), 60s)) {
      EXPECT_EQ(e.error(), "ALREADY_COMPRESSED") << id;
    }
    Restore(Api::Ids(images));
    for (const auto& [p, original] : originals) EXPECT_TRUE(ReadFileText(p) == original) << p;
    EXPECT_TRUE(Files(cache_ + "/backup").empty());
    Stop(SIGKILL);
  }
}

// The Library's restore says what came of each image: a picture saved over
// its result after the compression stays as the user saved it, with its
// original in the backup, while the contract's Restore still answers
// success; once the user's file is moved away, the original goes back.
TEST_F(Restart, LibraryRestoreRefusesAFileChangedSinceItsCompression) {
  const std::string dir = root_ + "/in";
  auto originals = CopyCorpusFiles(dir, {"jpeg/goexif-sample1.jpg", "png/sk-coffee.png"});
  const std::string kept = dir + "/goexif-sample1.jpg", edited = dir + "/sk-coffee.png";
  Start();
  auto outcomes = CompressInPlace({dir});
  for (const auto& [p, e] : outcomes) ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << p << e.error();
  const std::string saved = "the user's own picture, saved over the result";
  {
    std::ofstream out(edited + ".saving", std::ios::binary);
    out << saved;
  }
  fs::rename(edited + ".saving", edited);
  const uint64_t keptId = outcomes[kept].id(), editedId = outcomes[edited].id();

  // The contract's answer stays what it was.
  Restore({editedId});
  EXPECT_EQ(ReadFileText(edited), saved);
  auto done = LibraryRestore({keptId, editedId, keptId + editedId + 1000});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].kind(), zem::library::RestoreOutcome::RESTORED) << done[0].error();
  EXPECT_EQ(done[0].id(), keptId);
  EXPECT_EQ(done[1].kind(), zem::library::RestoreOutcome::FILE_CHANGED);
  EXPECT_EQ(done[1].error(), "the file has changed since it was compressed");
  EXPECT_EQ(done[2].kind(), zem::library::RestoreOutcome::NOT_FOUND);
  EXPECT_TRUE(ReadFileText(kept) == originals[kept]);
  EXPECT_EQ(ReadFileText(edited), saved);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + task::cacheNameOf(edited)) == originals[edited]);
  auto listed = Listing();
  EXPECT_FALSE(listed[kept].compressed());
  EXPECT_TRUE(listed[edited].compressed());
  EXPECT_TRUE(listed[edited].backed_up());
  EXPECT_TRUE(Get(editedId, "original") == originals[edited]);

  fs::rename(edited, root_ + "/saved.png");
  done = LibraryRestore({editedId, keptId});
  EXPECT_EQ(done[0].kind(), zem::library::RestoreOutcome::RESTORED) << done[0].error();
  EXPECT_EQ(done[1].kind(), zem::library::RestoreOutcome::NOT_COMPRESSED);
  EXPECT_TRUE(ReadFileText(edited) == originals[edited]);
  EXPECT_TRUE(Files(cache_ + "/backup").empty());
}

// Results sent to an output folder come back after a restart as results in
// place do: Include says compressed, a Compress again is ALREADY_COMPRESSED,
// the listing says where each result is, and Restore deletes the result and
// touches no original. A result changed after the restart is refused and
// stays as it is; one changed before it is no result of this image.
TEST_F(Restart, ResultsInAnOutputFolderComeBackAfterARestart) {
  const std::string dir = root_ + "/in", out = root_ + "/out";
  auto originals = CopyCorpusFiles(dir, {"jpeg/goexif-sample1.jpg", "png/sk-coffee.png", "gif/tk-earth.gif"});
  const std::string restored = dir + "/goexif-sample1.jpg", refused = dir + "/sk-coffee.png",
                    before = dir + "/tk-earth.gif";
  fs::create_directories(out);
  Start();
  auto events = api_->Subscribe();
  ASSERT_TRUE(events);
  std::vector<TaskImageInfo> images = api_->Include({dir});
  CompressOptions options;
  options.set_output_dir(out);
  ASSERT_TRUE(api_->Compress(Api::Ids(images), options).ok());
  std::map<std::string, int64_t> sizes;
  for (const auto& [id, e] : Api::Outcomes(*events, images.size(), 300s)) {
    ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
    for (const TaskImageInfo& i : images) {
      if (i.id() == id) sizes[i.path()] = e.compressed_size();
    }
  }
  Stop(SIGKILL);
  const std::string userFile = "the user's own picture, saved over the result";
  { std::ofstream(out + "/tk-earth.gif", std::ios::binary | std::ios::trunc) << userFile; }

  Start();
  images = api_->Include({dir});
  ASSERT_EQ(images.size(), 3u);
  std::map<std::string, uint64_t> id;
  for (const TaskImageInfo& i : images) {
    SCOPED_TRACE(i.path());
    id[i.path()] = i.id();
    EXPECT_EQ(i.original_size(), int64_t(originals[i.path()].size()));
    EXPECT_EQ(i.compressed_size(), i.path() == before ? 0 : sizes[i.path()]);
  }
  auto listed = Listing();
  for (const std::string& p : {restored, refused}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(listed[p].compressed());
    EXPECT_FALSE(listed[p].backed_up());
    EXPECT_EQ(listed[p].result_path(), out + "/" + fs::path(p).filename().string());
    EXPECT_TRUE(Get(id[p], "compressed") == ReadFileText(listed[p].result_path()));
    EXPECT_TRUE(Get(id[p], "original") == originals[p]);
  }
  EXPECT_FALSE(listed[before].compressed());
  EXPECT_EQ(listed[before].result_path(), "");
  auto again = api_->Subscribe();
  ASSERT_TRUE(api_->Compress({id[restored], id[refused]}, options).ok());
  for (const auto& [i, e] : Api::Outcomes(*again, 2, 60s)) EXPECT_EQ(e.error(), "ALREADY_COMPRESSED") << i;

  const std::string edited = ReadFileText(out + "/sk-coffee.png") + "edited";
  { std::ofstream(out + "/sk-coffee.png", std::ios::binary | std::ios::trunc) << edited; }
  auto done = LibraryRestore({id[restored], id[refused], id[before]});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].kind(), zem::library::RestoreOutcome::RESTORED) << done[0].error();
  EXPECT_EQ(done[1].kind(), zem::library::RestoreOutcome::FILE_CHANGED) << done[1].error();
  EXPECT_EQ(done[2].kind(), zem::library::RestoreOutcome::NOT_COMPRESSED) << done[2].error();
  EXPECT_FALSE(fs::exists(out + "/goexif-sample1.jpg"));
  EXPECT_TRUE(ReadFileText(out + "/sk-coffee.png") == edited);
  EXPECT_EQ(ReadFileText(out + "/tk-earth.gif"), userFile);
  for (const auto& [p, original] : originals) EXPECT_TRUE(ReadFileText(p) == original) << p;
  listed = Listing();
  EXPECT_FALSE(listed[restored].compressed());
  EXPECT_TRUE(listed[refused].compressed());
  // The backups' catalogue holds no backup, and reports none gone.
  EXPECT_TRUE(Files(cache_ + "/backup").empty());
  EXPECT_EQ(svc_->Stdout().find("is gone"), std::string::npos) << svc_->Stdout();

  // Once more: the restored image is new, and so is the refused one, whose
  // file in the output folder is the user's now, left as it is.
  Stop(SIGTERM);
  Start();
  const std::vector<TaskImageInfo> last = api_->Include({dir});
  EXPECT_EQ(last.size(), 3u);
  for (const TaskImageInfo& i : last) EXPECT_EQ(i.compressed_size(), 0) << i.path();
  EXPECT_TRUE(ReadFileText(out + "/sk-coffee.png") == edited);
}

// A path of 300 bytes in nested folders: its backup and its thumbnail get
// the fixed-length name, and it comes back after a restart.
TEST_F(Restart, APathOf300BytesIsBackedUpThumbnailedAndRestored) {
  std::string dir = root_ + "/in";
  while (dir.size() + std::string("/goexif-sample1.jpg").size() < 300) dir += "/holiday-photos-of-the-summer";
  dir.resize(300 - std::string("/goexif-sample1.jpg").size());
  auto originals = CopyCorpusFiles(dir, {"jpeg/goexif-sample1.jpg"});
  const std::string p = originals.begin()->first;
  ASSERT_EQ(p.size(), 300u);
  Start();
  auto outcomes = CompressInPlace({p});
  ASSERT_EQ(outcomes[p].status(), CompressProgressResponse::SUCCESS) << outcomes[p].error();
  const std::vector<std::string> backups = Files(cache_ + "/backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0], task::cacheNameOf(p));
  EXPECT_EQ(backups[0].size(), 33u);
  // The thumbnail is made from the original, not the fallback picture.
  const std::string thumb = Get(outcomes[p].id(), "thumbnail");
  ASSERT_GT(thumb.size(), 24u);
  const uint32_t width =
      uint8_t(thumb[16]) << 24 | uint8_t(thumb[17]) << 16 | uint8_t(thumb[18]) << 8 | uint8_t(thumb[19]);
  EXPECT_NE(width, 205u) << "the fallback picture was served";
  EXPECT_EQ(Files(cache_ + "/thumbnail"), std::vector<std::string>{task::cacheNameOf(p)});
  Stop(SIGKILL);

  Start();
  const std::vector<TaskImageInfo> images = api_->Include({root_ + "/in"});
  ASSERT_EQ(images.size(), 1u);
  EXPECT_GT(images[0].compressed_size(), 0);
  EXPECT_TRUE(Get(images[0].id(), "original") == originals[p]);
  Restore(Api::Ids(images));
  EXPECT_TRUE(ReadFileText(p) == originals[p]);
}

// A damaged index never costs a backup: lines it cannot read are reported
// and kept, an entry whose backup is gone is reported and not used, and the
// service goes on.
TEST_F(Restart, ADamagedIndexLosesNothing) {
  const std::string dir = root_ + "/in";
  auto originals = CopyCorpusFiles(dir, {"jpeg/goexif-sample1.jpg", "png/sk-coffee.png", "gif/tk-earth.gif"});
  const std::string kept = dir + "/goexif-sample1.jpg", gone = dir + "/sk-coffee.png", cut = dir + "/tk-earth.gif";
  Start();
  // One at a time, so the last record of the index is that of `cut`.
  for (const std::string& p : {kept, gone, cut}) {
    auto outcomes = CompressInPlace({p});
    ASSERT_EQ(outcomes[p].status(), CompressProgressResponse::SUCCESS);
  }
  Stop(SIGTERM);
  const std::string index = cache_ + "/index/backups";
  fs::remove(cache_ + "/backup/" + task::cacheNameOf(gone));
  fs::resize_file(index, fs::file_size(index) - 10);  // the last record cut short
  { std::ofstream(index, std::ios::app) << "\n\x01\x02 not a record\n"; }

  Start();
  const std::string log = svc_->Stdout();
  EXPECT_NE(log.find("cannot be read; it is left as it is"), std::string::npos) << log;
  EXPECT_NE(log.find("the backup " + task::cacheNameOf(gone) + " of " + gone + " is gone"), std::string::npos) << log;
  const std::vector<TaskImageInfo> images = api_->Include({dir});
  ASSERT_EQ(images.size(), 3u);
  for (const TaskImageInfo& i : images) {
    EXPECT_EQ(i.compressed_size() > 0, i.path() == kept) << i.path();
  }
  // The backup whose entry was cut stays, with the original in it.
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + task::cacheNameOf(cut)) == originals[cut]);
  Restore(Api::Ids(images));
  EXPECT_TRUE(ReadFileText(kept) == originals[kept]);
  Stop(SIGKILL);

  // An index that is nothing but garbage.
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 4096; ++i) out.put(char((i * 7919) & 0xff));
  }
  Start();
  EXPECT_NE(svc_->Stdout().find("is not the index header"), std::string::npos) << svc_->Stdout();
  EXPECT_EQ(api_->Include({dir}).size(), 3u);
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + task::cacheNameOf(cut)) == originals[cut]);
  HttpResponse info = HttpDo(svc_->port(), GetRequest("/info"));
  EXPECT_EQ(info.body, R"({"ack":true})");
}

// One service per cache folder, under any spelling of its path: a second one
// stops at once and names the first, which serves on. The lock goes with the
// first when it is killed, and the next one finds what it compressed.
TEST_F(Restart, OneServicePerCacheFolder) {
  const std::string a = root_ + "/a";
  const auto originals = CopyCorpusFiles(a, {"jpeg/goexif-sample1.jpg", "png/sk-coffee.png"});
  Start();
  const std::string first =
      Format("is in use by the zem service at http://127.0.0.1:%d/ (pid %d)", svc_->port(), svc_->pid());
  fs::create_directory_symlink(cache_, root_ + "/link");
  fs::create_directories(root_ + "/elsewhere");
  const struct {
    std::string cacheDir;
    std::string cwd;
  } spellings[] = {
      {cache_ + "/", ""}, {root_ + "/./a/../cache", ""},      {root_ + "/link", ""},
      {"cache", root_},   {"../link/", root_ + "/elsewhere"},
  };
  for (const auto& c : spellings) {
    ServiceProcess second({.args = {"-binDir", ToolDir(), "-cacheDir", c.cacheDir}, .wait_ready = false, .cwd = c.cwd});
    EXPECT_EQ(second.Wait(30s), 1) << c.cacheDir << "\n" << second.Stdout();
    const std::string out = second.Stdout();
    EXPECT_NE(out.find("FATAL"), std::string::npos) << out;
    EXPECT_NE(out.find("the cache folder " + c.cacheDir + " " + first), std::string::npos) << out;
    EXPECT_EQ(out.find("Server Starting"), std::string::npos) << "it went on to start: " << out;
  }
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/cache"));

  // The first serves on.
  for (const auto& [p, e] : CompressInPlace({a})) {
    EXPECT_EQ(e.status(), CompressProgressResponse::SUCCESS) << p << e.error();
  }
  Stop(SIGKILL);

  svc_ = std::make_unique<ServiceProcess>(
      ServiceProcess::Options{.args = {"-binDir", ToolDir(), "-cacheDir", root_ + "/link"}});
  ASSERT_TRUE(svc_->ready()) << svc_->Why();
  api_ = std::make_unique<Api>(svc_->port());
  EXPECT_EQ(ReadFileText(cache_ + "/service.port"), Format("port %d\npid %d\n", svc_->port(), svc_->pid()));
  const std::vector<TaskImageInfo> images = api_->Include({a});
  ASSERT_EQ(images.size(), originals.size());
  for (const TaskImageInfo& i : images) EXPECT_GT(i.compressed_size(), 0) << i.path();
  Restore(Api::Ids(images));
  for (const auto& [p, original] : originals) EXPECT_TRUE(ReadFileText(p) == original) << p;
}

// The pictures and the cache on a small file system that fills up: the
// compression fails with the disk's error, the original stays as it was, and
// no file is left half written under a backup's name or a temporary one.
class FullDisk : public Restart {
 protected:
  void SetUp() override {
    Restart::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    mnt_ = root_ + "/small";
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=3m,mode=0755") != 0) {
      mnt_.clear();
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    cache_ = mnt_ + "/cache";
  }
  void TearDown() override {
    svc_.reset();
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
    Restart::TearDown();
  }
  // Fills the file system so that `free` bytes are left.
  void LeaveFree(int64_t free) {
    fs::remove(mnt_ + "/filler");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt_.c_str(), &st), 0);
    const int64_t avail = int64_t(st.f_bavail) * int64_t(st.f_bsize);
    ASSERT_GT(avail, free);
    std::ofstream out(mnt_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int64_t left = avail - free; left > 0; left -= 4096) out.write(block.data(), std::min<int64_t>(left, 4096));
  }
  std::string mnt_;
};

TEST_F(FullDisk, NothingHalfWrittenAndTheOriginalStays) {
  const std::string dir = mnt_ + "/in";
  auto originals = CopyCorpusFiles(dir, {"jpeg/sk-hubble_deep_field.jpg"});
  const auto& [p, original] = *originals.begin();
  Start();
  struct Case {
    const char* what;
    int64_t free;
  } cases[] = {
      {"no room for the backup", int64_t(original.size()) / 2},
      {"room for the backup, not for the result", int64_t(original.size()) + 24 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_ + "/backup");
    LeaveFree(c.free);
    auto outcomes = CompressInPlace({p});
    const CompressProgressResponse& e = outcomes[p];
    std::printf("%s: %s %s\n", c.what, CompressProgressResponse::Status_Name(e.status()).c_str(), e.error().c_str());
    EXPECT_EQ(e.status(), CompressProgressResponse::FAILED);
    EXPECT_NE(util::MakeUtf8Valid(e.error()).find("o space left on device"), std::string::npos) << e.error();
    EXPECT_TRUE(ReadFileText(p) == original) << "the original changed";
    EXPECT_EQ(Files(dir), std::vector<std::string>{fs::path(p).filename().string()});
    // A backup is whole or absent; nothing under a temporary name.
    for (const std::string& name : Files(cache_ + "/backup")) {
      EXPECT_FALSE(task::looksTemporary(name)) << name;
      EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + name) == original) << "a partial backup " << name;
    }
    EXPECT_TRUE(Files(cache_ + "/journal").empty());
    // The picture is a new image for the next try.
    fs::remove(mnt_ + "/filler");
    Stop(SIGKILL);
    Start();
  }
}

// No room beside the picture for the original's copy: the restore fails
// with the disk's error and writes nothing over the picture, which stays
// the whole result with its backup; with room again the original goes back.
TEST_F(FullDisk, ARestoreWithoutRoomLeavesThePictureAsItWas) {
  const std::string dir = mnt_ + "/in";
  auto originals = CopyCorpusFiles(dir, {"jpeg/sk-hubble_deep_field.jpg"});
  const auto& [p, original] = *originals.begin();
  Start();
  auto outcomes = CompressInPlace({p});
  ASSERT_EQ(outcomes[p].status(), CompressProgressResponse::SUCCESS) << outcomes[p].error();
  const uint64_t id = outcomes[p].id();
  const std::string result = ReadFileText(p);
  LeaveFree(int64_t(original.size()) / 2);

  auto done = LibraryRestore({id});
  ASSERT_EQ(done.size(), 1u);
  std::printf("restore without room: %s\n", done[0].error().c_str());
  EXPECT_EQ(done[0].kind(), zem::library::RestoreOutcome::FAILED);
  EXPECT_NE(done[0].error().find("o space left on device"), std::string::npos) << done[0].error();
  EXPECT_TRUE(ReadFileText(p) == result) << "the picture changed";
  EXPECT_EQ(Files(dir), std::vector<std::string>{fs::path(p).filename().string()});
  EXPECT_TRUE(ReadFileText(cache_ + "/backup/" + task::cacheNameOf(p)) == original);
  EXPECT_TRUE(Listing()[p].compressed());
  EXPECT_TRUE(Files(cache_ + "/journal").empty());

  fs::remove(mnt_ + "/filler");
  done = LibraryRestore({id});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].kind(), zem::library::RestoreOutcome::RESTORED) << done[0].error();
  EXPECT_TRUE(ReadFileText(p) == original);
  EXPECT_TRUE(Files(cache_ + "/backup").empty());
}

}  // namespace
}  // namespace zem::testing
