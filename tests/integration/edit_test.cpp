// A person who keeps working on their pictures while the service compresses
// them: while a library of real photos is compressed again and again, in
// place and into output folders, a second actor saves pictures through a
// new file and a rename, writes through a handle it opened a moment before,
// deletes, renames whole folders, touches, restores through the Library and
// prunes through zem-cli. At the end, with the service stopped:
// - every byte the user wrote is at its path, or the path holds a whole
//   result and `zem-cli backups` lists the user's bytes as its original;
// - every original the service took off a path (the user later saved over
//   or deleted its result) is still listed by `zem-cli backups`;
// - no name of the service's own is left in the user's folders, and a
//   folder the user renamed away does not come back;
// - every backup on disk has its entry in the index.
//
// The user's saves and deletes exchange their file with the picture's
// (RENAME_EXCHANGE), so that what they took off the name can be looked at:
// when it is not what the user last wrote there, the service had put a
// result in its place, and the user's bytes must be in a backup.
//
// ZEM_EDIT_SEEDS runs that many seeds (2 by default), ZEM_EDIT_SEED replays
// one, ZEM_EDIT_ACTIONS sets the user's actions per seed (300 by default),
// and ZEM_EDIT_KILLS kills the service that many times per seed at random
// moments, restarting it each time (0 by default).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "cli/cli_process.h"
#include "cli/json_value.h"
#include "img/decode.h"
#include "library.pb.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/service.h"
#include "task/backup_index.h"
#include "task/compress.h"
#include "util/hash.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the user saves: real pictures of each format. A JPEG gets a comment
// that makes every save's bytes its own.
const char* const kJpegs[] = {
    "jpeg/goexif-has-lens-info.jpg", "jpeg/imaging-orientation_1.jpg", "jpeg/imaging-orientation_6.jpg",
    "jpeg/goexif-sample1.jpg",       "jpeg/imaging-branches.jpg",      "jpeg/goexif-f3-exif.jpg",
};
const char* const kPngs[] = {"png/sk-bw_text.png", "png/sk-phantom.png", "png/sk-moon.png", "png/sk-color.png"};
const char* const kGifs[] = {"gif/go-video-001.gif", "gif/tk-earthris.gif"};

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(0, std::atoi(v)) : fallback;
}

// A whole picture: it decodes (JPEG, PNG, GIF), or its RIFF size covers the
// file exactly (WebP, which we do not decode).
bool Whole(const std::string& bytes, const std::string& path) {
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) {
    const uint32_t riff =
        uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8 | uint8_t(bytes[6]) << 16 | uint32_t(uint8_t(bytes[7])) << 24;
    return riff + 8 == bytes.size();
  }
  return img::openImage(path).ok();
}

std::string Short(const std::string& bytes) {
  util::ContentHash h;
  h.Update(bytes);
  return std::to_string(bytes.size()) + " bytes, " + h.HexDigest().substr(0, 12);
}

// One picture of the user's as the user knows it.
struct UserFile {
  std::optional<std::string> bytes;  // what the user last wrote; none once deleted
  bool in_place = true;              // compressed in place, else into output folders
  std::vector<std::string> former;   // the paths it had before folder renames
  std::set<std::string> history;     // every version the user wrote there
  // Deleted, then a restore asked for it that was cut short (the service
  // was stopped or killed): its original may come back, now or at the next
  // start, as the user asked.
  bool restoreAsked = false;
};

// Bytes the service took off a path, to be found in a backup of the path.
struct Displaced {
  std::vector<std::string> paths;  // the path then, with its former paths
  std::string bytes;
};

class EditHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod") || !fs::exists(CliBinary())) {
      GTEST_SKIP() << "no corpus, tool folder or zem-cli";
    }
    for (const char* r : kJpegs) jpegs_.push_back(ReadFileText(CorpusDir() + "/" + r));
    for (const char* r : kPngs) pngs_.push_back(ReadFileText(CorpusDir() + "/" + r));
    for (const char* r : kGifs) gifs_.push_back(ReadFileText(CorpusDir() + "/" + r));
  }

  // One seed's whole run, with its checks.
  void RunSeed(uint64_t seed, int actions, int kills) {
    std::printf("seed %llu (ZEM_EDIT_SEED replays it)\n", static_cast<unsigned long long>(seed));
    rng_.seed(seed);
    std::string tmpl = (fs::temp_directory_path() / "zem-edit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    cache_ = root_ + "/cache";
    lib_ = root_ + "/library";
    files_.clear();
    displaced_.clear();
    renamedAway_.clear();
    counts_.clear();
    outFolders_ = 0;
    folders_ = {{lib_ + "/a", true}, {lib_ + "/b", true}, {lib_ + "/c", false}};
    int n = 0;
    for (const auto& [dir, in_place] : folders_) {
      fs::create_directories(dir);
      for (int i = 0; i < 6; ++i, ++n) {
        const char* ext = n % 3 == 0 ? ".png" : n % 5 == 1 ? ".gif" : ".jpg";
        const std::string p = dir + "/p" + std::to_string(n) + ext;
        const std::string bytes = NewBytes(p);
        WriteNew(p, bytes);
        files_[p] = {bytes, in_place, {}, {bytes}};
      }
    }
    Start();

    // The user acts until both the actions and the kills are through.
    std::atomic<bool> editing{true}, killing{kills > 0};
    int acted = 0;
    std::thread user([&] {
      for (; (acted < actions || killing) && !HasFailure(); ++acted) Act();
      editing = false;
    });
    int killed = 0;
    for (int round = 0; editing || round < 2; ++round) {
      // Every other round is killed; the others end with a prune now and then.
      const bool kill = killed < kills && round % 2 == 1;
      CompressRound(kill);
      if (kill) {
        killing = ++killed < kills;
        Start();
      } else if (round % 3 == 2) {
        Prune();
      }
      if (HasFailure()) break;
    }
    killing = false;
    user.join();
    actions = acted;
    // The last round runs without the user: the queue is through, and a
    // clean stop leaves what the checks look at.
    CompressRound(false);
    {
      std::lock_guard l(apiMu_);
      svc_->Kill(SIGTERM);
      svc_->Wait(30s);
      KeepLog();
      svc_.reset();
    }
    Check();
    std::printf(
        "actions %d (saves %d, handle writes %d, deletes %d, touches %d, folder renames %d, restores %d, prunes %d), "
        "kills %d; files %zu, bytes lost %zu, originals unreachable %zu, service names left %zu\n",
        actions, counts_["save"], counts_["write"], counts_["delete"], counts_["touch"], counts_["rename"],
        counts_["restore"], counts_["prune"], killed, files_.size(), bytesLost_, unreachable_, namesLeft_);
    totalActions_ += actions;
    if (!HasFailure())
      fs::remove_all(root_);
    else
      std::printf("files kept in %s\n", root_.c_str());
  }

  void Start() {
    {
      // A new service numbers its images anew.
      std::lock_guard m(mu_);
      ids_.clear();
    }
    std::lock_guard l(apiMu_);
    KeepLog();
    svc_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", cache_}});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
  }

  // What the service that runs now printed goes to the run's log, which a
  // failed run keeps, beside the user's own.
  void KeepLog() {
    if (!svc_) return;
    std::ofstream(root_ + "/service.log", std::ios::app) << svc_->Stdout() << svc_->Stderr();
  }
  void Trace(const std::string& what) {
    std::ofstream(root_ + "/user.log", std::ios::app)
        << std::fixed << std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()
        << " " << what << "\n";
  }

  // Includes every folder as it is named now and queues them all: in place,
  // or into a new output folder (a result never replaces a file, so each
  // round gets its own). Waits for every outcome; with `kill`, kills the
  // service at a random moment instead.
  void CompressRound(bool kill) {
    std::vector<std::string> in_place, to_folder;
    {
      std::lock_guard l(mu_);
      for (const auto& [dir, ip] : folders_) (ip ? in_place : to_folder).push_back(dir);
    }
    Api api(svc_->port());
    auto events = api.Subscribe();
    ASSERT_TRUE(events);
    api.Include(in_place);
    api.Include(to_folder);
    // Every image the service holds under the folders' names now, those of
    // earlier rounds too: a picture saved anew is compressed again.
    std::vector<uint64_t> a, b;
    {
      std::map<uint64_t, std::string> listed = List(api);
      std::lock_guard l(mu_);
      ids_ = listed;
      std::string ids;
      for (const auto& [id, p] : listed) ids += " " + std::to_string(id) + "=" + p;
      Trace("round:" + ids);
      for (const auto& [id, p] : listed) {
        for (const auto& [dir, ip] : folders_) {
          if (p.starts_with(dir + "/")) (ip ? a : b).push_back(id);
        }
      }
    }
    // An empty list would queue every image, in place.
    CompressOptions options;
    if (!a.empty()) api.Compress(a, options);
    const std::string out = root_ + "/out" + std::to_string(++outFolders_);
    fs::create_directories(out);
    options.set_output_dir(out);
    if (rng() % 3 == 0) options.set_format("webp_lossy");
    if (!b.empty()) api.Compress(b, options);
    if (kill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      svc_->Kill(SIGKILL);
      svc_->Wait(10s);
      return;
    }
    WaitQuiet(api, *events, a.size() + b.size());
  }

  // Until `count` outcomes came, or nothing is queued or in work any more:
  // a restore takes a queued image off the queue, and then it has none.
  static void WaitQuiet(Api& api, client::ServerStream& events, size_t count) {
    size_t got = 0;
    const auto deadline = client::Clock::now() + 180s;
    CompressProgressResponse e;
    while (got < count && client::Clock::now() < deadline) {
      const auto next = events.Read(&e, client::Clock::now() + 500ms);
      if (next == client::ServerStream::Next::End) return;
      if (next == client::ServerStream::Next::Message) {
        if (e.status() != CompressProgressResponse::START) ++got;
      } else if (!Busy(api)) {
        return;
      }
    }
    EXPECT_GE(got, count) << "the queue was not through in three minutes";
  }

  static std::map<uint64_t, std::string> List(Api& api) {
    client::Status st;
    std::map<uint64_t, std::string> paths;
    auto listing = api.client().Stream("/zem.library.Library/List", library::ListRequest(), 10s, &st);
    if (!listing) return paths;
    library::ListResponse m;
    while (listing->Read(&m, client::Clock::now() + 10s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) paths[r.id()] = r.path();
    }
    return paths;
  }

  static bool Busy(Api& api) {
    client::Status st;
    auto listing = api.client().Stream("/zem.library.Library/List", library::ListRequest(), 10s, &st);
    if (!listing) return false;
    library::ListResponse m;
    bool busy = false;
    while (listing->Read(&m, client::Clock::now() + 10s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) busy = busy || r.state() != library::ImageRecord::IDLE;
    }
    return busy;
  }

  uint64_t rng() {
    std::lock_guard l(rngMu_);
    return rng_();
  }

  // New bytes for the picture at `p`, of its format.
  std::string NewBytes(const std::string& p) {
    const std::vector<std::string>& pool = p.ends_with(".png") ? pngs_ : p.ends_with(".gif") ? gifs_ : jpegs_;
    std::string bytes = pool[rng() % pool.size()];
    if (p.ends_with(".jpg")) {
      const std::string text = "edit " + std::to_string(++saves_);
      const size_t len = text.size() + 2;
      bytes.insert(2, std::string{char(0xff), char(0xfe), char(len >> 8), char(len & 0xff)} + text);
    }
    return bytes;
  }

  static void WriteNew(const std::string& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
  }

  // The user takes a file off `p` (`with` in its place, or nothing): what
  // came off is looked at; anything but the user's last bytes was a result
  // of the service's, and those bytes must now be in a backup.
  void TakeOff(const std::string& p, UserFile& f, const std::optional<std::string>& with) {
    const std::string aside = fs::path(p).parent_path().string() + "/.edit-aside";
    if (with) {
      WriteNew(aside, *with);
      if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, p.c_str(), RENAME_EXCHANGE) != 0) {
        ASSERT_EQ(errno, ENOENT) << p;
        ASSERT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE), 0) << p;
        ASSERT_FALSE(f.bytes) << p << " vanished: the user had not deleted it";
        return;
      }
    } else if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      ASSERT_EQ(errno, ENOENT) << p;
      ASSERT_FALSE(f.bytes) << p << " vanished: the user had not deleted it";
      return;
    }
    const std::string was = ReadFileText(aside);
    ::unlink(aside.c_str());
    Trace((with ? "save " : "delete ") + p + ": took off " + Short(was) + (with ? ", put " + Short(*with) : ""));
    if (!f.bytes) {
      if (!(f.restoreAsked && f.history.count(was))) {
        ADD_FAILURE() << p << " came back after the user deleted it (" << Short(was) << ")";
        ++bytesLost_;
      }
      return;
    }
    if (was == *f.bytes) return;
    if (!f.in_place) {
      ADD_FAILURE() << p << " was written, though it is compressed into output folders only";
      bytesLost_ += f.bytes->size();
      return;
    }
    Displaced d{f.former, *f.bytes};
    d.paths.push_back(p);
    displaced_.push_back(std::move(d));
  }

  // The user wrote `bytes` at `f`'s path. Bytes the service took off the path
  // are at the path again, as the user's own file: a backup of them may be
  // pruned now, as any backup whose original is at its path.
  void Wrote(const std::string& p, UserFile& f, const std::string& bytes) {
    f.bytes = bytes;
    f.history.insert(bytes);
    f.restoreAsked = false;
    std::erase_if(displaced_, [&](const Displaced& d) {
      return d.bytes == bytes && (d.paths.back() == p || std::count(f.former.begin(), f.former.end(), d.paths.back()));
    });
  }

  // One action of the user's, at a random moment.
  void Act() {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    const uint64_t roll = rng() % 100;
    std::unique_lock l(mu_);
    auto it = std::next(files_.begin(), long(rng() % files_.size()));
    const std::string p = it->first;
    UserFile& f = it->second;
    if (roll < 30) {  // save through a new file and a rename
      ++counts_["save"];
      const std::string bytes = NewBytes(p);
      TakeOff(p, f, bytes);
      Wrote(p, f, bytes);
    } else if (roll < 50) {  // write through a handle opened a moment before
      if (!f.bytes) return;
      ++counts_["write"];
      const int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ADD_FAILURE() << p << ": " << std::strerror(errno) << ", though the user had not deleted it";
        return;
      }
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
      l.lock();
      const std::string bytes = NewBytes(p);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
      struct stat mine {
      }, there{};
      ::fstat(fd, &mine);
      ::close(fd);
      // What was at the name when the handle was opened may have been the
      // service's result: the user edits that then, as any program would.
      if (::stat(p.c_str(), &there) != 0 || there.st_ino != mine.st_ino || mine.st_nlink == 0) {
        ADD_FAILURE() << "a write through a handle on " << p << " went to a file no longer at its name";
        bytesLost_ += bytes.size();
      }
      Trace("handle write " + p + ": " + Short(bytes));
      Wrote(p, f, bytes);
    } else if (roll < 60) {
      ++counts_["delete"];
      TakeOff(p, f, std::nullopt);
      f.bytes.reset();
    } else if (roll < 72) {
      if (!f.bytes) return;
      ++counts_["touch"];
      ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
    } else if (roll < 77) {
      ++counts_["rename"];
      RenameAFolder();
    } else {
      ++counts_["restore"];
      RestoreSome();
    }
  }

  // zem-cli prunes only while no service runs on the cache folder: the
  // service is stopped for it, as a user would, and started again.
  void Prune() {
    {
      std::lock_guard l(apiMu_);
      svc_->Kill(SIGTERM);
      EXPECT_GE(svc_->Wait(30s), 0) << "the service did not stop";
    }
    CliRun r =
        RunCli({"--cache-dir", cache_, "--bin-dir", ToolDir(), "backups", "--prune-stale", "--yes"}, root_, 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    {
      std::lock_guard l(mu_);
      ++counts_["prune"];
    }
    Start();
  }

  void RenameAFolder() {
    auto& [dir, in_place] = folders_[rng() % folders_.size()];
    // The library's own name and a new number: a name that grew with every
    // rename would outgrow the file system's limit in a long run.
    const std::string to = dir.substr(0, dir.find('-', lib_.size())) + "-r" + std::to_string(++renames_);
    if (fs::exists(to)) return;
    ASSERT_EQ(::rename(dir.c_str(), to.c_str()), 0) << dir;
    Trace("rename " + dir + " " + to);
    renamedAway_.insert(dir);
    renamedAway_.erase(to);
    std::map<std::string, UserFile> moved;
    for (auto node = files_.begin(); node != files_.end();) {
      if (node->first.starts_with(dir + "/")) {
        UserFile f = std::move(node->second);
        f.former.push_back(node->first);
        moved[to + node->first.substr(dir.size())] = std::move(f);
        node = files_.erase(node);
      } else {
        ++node;
      }
    }
    files_.merge(moved);
    dir = to;
  }

  // A few of the images of the last include, through the Library. A
  // picture the user deleted comes back as its original: the user asked
  // for it.
  void RestoreSome() {
    if (ids_.empty()) return;
    library::RestoreRequest req;
    for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
      req.add_ids(std::next(ids_.begin(), long(rng() % ids_.size()))->first);
    }
    std::unique_lock l(apiMu_);
    if (!svc_) return;
    const int port = svc_->port();
    l.unlock();
    Api api(port);
    library::RestoreResponse resp;
    if (!api.client().Unary("/zem.library.Library/Restore", req, &resp, 60s).ok()) {
      // Stopped or killed meanwhile: what it did is not known.
      for (uint64_t id : req.ids()) {
        auto f = files_.find(ids_[id]);
        if (f != files_.end() && !f->second.bytes) f->second.restoreAsked = true;
      }
      Trace("restore cut short");
      return;
    }
    for (const library::RestoreOutcome& o : resp.outcomes()) {
      Trace("restore " + std::to_string(o.id()) + " " + ids_[o.id()] + ": " +
            library::RestoreOutcome::Kind_Name(o.kind()) + " " + o.error());
      if (o.kind() != library::RestoreOutcome::RESTORED) continue;
      auto f = files_.find(ids_[o.id()]);
      if (f != files_.end() && !f->second.bytes && fs::exists(f->first)) {
        Wrote(f->first, f->second, ReadFileText(f->first));
      }
    }
  }

  // What `zem-cli backups` lists: each backup's bytes under its path.
  std::multimap<std::string, std::string> Listed() {
    CliRun r = RunCli({"--json", "--cache-dir", cache_, "--bin-dir", ToolDir(), "backups"}, root_, 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::multimap<std::string, std::string> listed;
    for (Json& j : JsonLines(r.out)) {
      if (j["event"].str != "backup") continue;
      listed.emplace(j["path"].str, ReadFileText(cache_ + "/backup/" + j["backup"].str));
    }
    return listed;
  }

  static bool HasBackup(const std::multimap<std::string, std::string>& listed, const std::vector<std::string>& paths,
                        const std::string& bytes) {
    for (const std::string& p : paths) {
      for (auto [b, e] = listed.equal_range(p); b != e; ++b) {
        if (b->second == bytes) return true;
      }
    }
    return false;
  }

  void Check() {
    const std::multimap<std::string, std::string> listed = Listed();
    for (const auto& [p, f] : files_) {
      std::vector<std::string> paths = f.former;
      paths.push_back(p);
      if (!f.bytes) {
        const bool back = fs::exists(fs::symlink_status(p));
        EXPECT_FALSE(back && !(f.restoreAsked && f.history.count(ReadFileText(p))))
            << p << " came back after the user deleted it";
        continue;
      }
      if (!fs::exists(p)) {
        ADD_FAILURE() << p << " is gone, though the user had not deleted it";
        bytesLost_ += f.bytes->size();
        continue;
      }
      const std::string now = ReadFileText(p);
      if (now == *f.bytes) continue;
      if (!f.in_place) {
        ADD_FAILURE() << p << " was written, though it is compressed into output folders only";
        bytesLost_ += f.bytes->size();
      } else if (!Whole(now, p)) {
        ADD_FAILURE() << p << " holds no whole picture (" << Short(now) << ")";
        bytesLost_ += f.bytes->size();
      } else if (!HasBackup(listed, paths, *f.bytes)) {
        ADD_FAILURE() << p << " holds a result, and no backup listed for it holds what the user wrote ("
                      << Short(*f.bytes) << ")";
        bytesLost_ += f.bytes->size();
      }
    }
    for (const Displaced& d : displaced_) {
      if (!HasBackup(listed, d.paths, d.bytes)) {
        ADD_FAILURE() << "the original of " << d.paths.back() << " (" << Short(d.bytes)
                      << "), which the user saved over or deleted in its compressed form, is listed by no backup";
        ++unreachable_;
      }
    }
    for (const std::string& gone : renamedAway_) {
      EXPECT_FALSE(fs::exists(gone)) << gone << " came back after the user renamed it";
    }
    std::vector<std::string> users = {lib_};
    for (int i = 1; i <= outFolders_; ++i) users.push_back(root_ + "/out" + std::to_string(i));
    for (const std::string& top : users)
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string name = e.path().filename().string();
        if (task::looksTemporary(name) || name.ends_with(".out") || name.ends_with(".part")) {
          ADD_FAILURE() << "left behind: " << e.path();
          ++namesLeft_;
        }
      }
    task::BackupIndex index(cache_ + "/index");
    auto locked = index.Lock();
    ASSERT_FALSE(locked.err) << locked.err.text();
    std::set<std::string> known;
    for (const task::BackupEntry* e : locked.value->state().All()) {
      known.insert(e->name);
      if (!e->keptResult.empty()) known.insert(e->keptResult);
    }
    if (fs::exists(cache_ + "/backup")) {
      for (const auto& e : fs::directory_iterator(cache_ + "/backup")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(known.count(name)) << "the backup " << name << " has no entry";
      }
    }
  }

  std::vector<std::string> jpegs_, pngs_, gifs_;
  std::string root_, cache_, lib_;
  std::mutex mu_;                                      // the user's model, shared with the compressing rounds
  std::vector<std::pair<std::string, bool>> folders_;  // the library's folders now, and whether in place
  std::map<std::string, UserFile> files_;
  std::vector<Displaced> displaced_;
  std::set<std::string> renamedAway_;
  std::map<uint64_t, std::string> ids_;  // the last include's images, by id
  std::map<std::string, int> counts_;
  int saves_ = 0;
  int renames_ = 0;
  int outFolders_ = 0;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
  std::mutex apiMu_;
  std::unique_ptr<ServiceProcess> svc_;  // replaced after a kill, under apiMu_
  size_t bytesLost_ = 0, unreachable_ = 0, namesLeft_ = 0;
  int totalActions_ = 0;
};

TEST_F(EditHarness, NothingTheUserWroteIsLost) {
  const int actions = Env("ZEM_EDIT_ACTIONS", 300);
  const int kills = Env("ZEM_EDIT_KILLS", 0);
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("ZEM_EDIT_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    std::random_device rd;
    for (int i = 0, n = std::max(1, Env("ZEM_EDIT_SEEDS", 2)); i < n; ++i) seeds.push_back(rd());
  }
  for (uint64_t seed : seeds) {
    RunSeed(seed, actions, kills);
    if (HasFailure()) break;
  }
  std::printf("seeds %zu, actions %d: bytes lost %zu, originals unreachable %zu, service names left %zu\n",
              seeds.size(), totalActions_, bytesLost_, unreachable_, namesLeft_);
}

}  // namespace
}  // namespace zem::testing
