// Kills the real service with SIGKILL at random moments while it compresses
// copies of real pictures in place and into an output folder (at the fixed
// settings, to WebP, and to a look, whose search encodes several times),
// starts it again, and checks every file: each picture's path holds its
// original bytes or a complete result (and then a backup holds the
// original), nothing is left under a temporary name, and what went to the
// output folder is whole.
//
// The moments come from four sources, so that the kills land everywhere:
// a random delay after the queue was filled, the tools' copy of a picture
// being made in the work folder (a tool is about to run), a finished result
// arriving beside a picture under its temporary name (the last steps are
// under way), and the backup index being written (the entry that must come
// before a result takes a picture's place). After each restart every backup
// on disk must be reachable from the index.
//
// A second harness kills restores the same way: at a random delay, when an
// original's copy is begun beside its picture, and when it is placed there
// whole, just before it takes the picture's place.
//
// ZEM_KILLS sets the number of kills (at least 100 by default; half of it
// for the restores), ZEM_KILL_SEED replays a run.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "app/settings.h"
#include "client/client.h"
#include "img/decode.h"
#include "library.pb.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/service.h"
#include "task/backup_catalogue.h"
#include "task/backup_index.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/task_image.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small real pictures of every format and pipeline: the runs are short, so
// the renames around them make up a fair share of the time.
const char* const kSources[] = {
    "jpeg/goexif-has-lens-info.jpg",
    "jpeg/imaging-orientation_1.jpg",
    "png/sk-bw_text.png",
    "png/sk-phantom.png",
    "gif/go-video-001.gif",
    "gif/tk-earthris.gif",
};

struct Picture {
  std::string path;
  std::string original;
  bool in_place;
};

enum class Moment { Random, ToolRunning, Finishing, IndexWrite };
constexpr int kMoments = 4;

const char* MomentName(Moment m) {
  switch (m) {
    case Moment::Random:
      return "random delay";
    case Moment::ToolRunning:
      return "the tools' copy made";
    case Moment::Finishing:
      return "a result placed beside its picture";
    case Moment::IndexWrite:
      return "the backup index written";
  }
  return "";
}

// Whether a file is a whole picture: it decodes (JPEG, PNG, GIF), or its
// RIFF size covers exactly the file (WebP, which we do not decode).
bool Whole(const std::string& path, std::string* why) {
  const std::string bytes = ReadFileText(path);
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) {
    const uint32_t riff =
        uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8 | uint8_t(bytes[6]) << 16 | uint32_t(uint8_t(bytes[7])) << 24;
    if (riff + 8 == bytes.size()) return true;
    *why = "a WebP file cut short";
    return false;
  }
  Result<img::Picture> pic = img::openImage(path);
  if (pic.err) *why = pic.err.text();
  return pic.ok();
}

class KillHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "no corpus or tool folder";
    std::string tmpl = (fs::temp_directory_path() / "zem-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    cache_ = root_ + "/cache";
    const char* seed = std::getenv("ZEM_KILL_SEED");
    seed_ = seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    rng_.seed(seed_);
    std::printf("seed %llu (ZEM_KILL_SEED replays it)\n", static_cast<unsigned long long>(seed_));
  }
  void TearDown() override {
    svc_.reset();
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
    if (HasFailure()) std::printf("files kept in %s\n", root_.c_str());
  }

  void Start() {
    svc_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", cache_}});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
    api_ = std::make_unique<Api>(svc_->port());
  }

  // Fresh copies of the sources: half compressed in place, half into `out`.
  void NewRound(int round) {
    const std::string base = root_ + "/round" + std::to_string(round);
    inPlaceDir_ = base + "/in-place";
    toFolderDir_ = base + "/to-folder";
    roundDir_ = base;
    NewOutputFolder();
    for (const auto& d : {inPlaceDir_, toFolderDir_}) fs::create_directories(d);
    pictures_.clear();
    for (const char* rel : kSources) {
      const std::string name = fs::path(rel).filename().string();
      for (bool in_place : {true, false}) {
        const std::string p = (in_place ? inPlaceDir_ : toFolderDir_) + "/" + name;
        fs::copy_file(CorpusDir() + "/" + rel, p);
        pictures_.push_back({p, ReadFileText(p), in_place});
      }
    }
  }

  // Results never replace a file, and a restarted service does not know the
  // results of the killed one in another folder: every kill gets a folder of
  // its own, so that the pictures compressed into one are compressed again.
  void NewOutputFolder() {
    outDir_ = roundDir_ + "/out" + std::to_string(++outFolders_);
    fs::create_directories(outDir_);
  }

  // Queues every picture of the round: in place in the round's mode, the
  // others into the output folder. The mode "look" keeps the format and asks
  // the listing service for the Balanced look, whose search tries several
  // encodes. During a kill run the service may die before the calls are
  // through; then `must_succeed` is false.
  size_t QueueAll(const std::string& format, bool must_succeed) {
    const std::vector<uint64_t> a = Api::Ids(api_->Include({inPlaceDir_}));
    const std::vector<uint64_t> b = Api::Ids(api_->Include({toFolderDir_}));
    const bool look = format == "look";
    CompressOptions options;
    options.set_format(look ? "" : format);
    auto queue = [&](const std::vector<uint64_t>& ids) {
      if (!look) return api_->Compress(ids, options).ok();
      library::CompressToLookRequest req;
      for (uint64_t id : ids) req.add_ids(id);
      *req.mutable_options() = options;
      req.mutable_look()->set_named(library::Look::BALANCED);
      library::CompressToLookResponse resp;
      return api_->client().Unary("/zem.library.Library/Compress", req, &resp, 30s).ok() && resp.error().empty();
    };
    const bool first = queue(a);
    options.set_output_dir(outDir_);
    const bool second = queue(b);
    if (must_succeed) {
      EXPECT_TRUE(first && second);
      EXPECT_EQ(a.size() + b.size(), pictures_.size());
    }
    return a.size() + b.size();
  }

  std::chrono::duration<double> RunToTheEnd(const std::string& format) {
    auto events = api_->Subscribe();
    EXPECT_TRUE(events);
    const auto t0 = std::chrono::steady_clock::now();
    const size_t queued = QueueAll(format, true);
    if (events) {
      EXPECT_EQ(Api::Outcomes(*events, queued, 120s).size(), queued);
    }
    return std::chrono::steady_clock::now() - t0;
  }

  // A thread that kills the service after a random share (0 to 1.1) of
  // `whole`, or once `stop` is set.
  std::thread KillAfterRandomDelay(std::chrono::duration<double> whole, std::atomic<bool>& stop) {
    const auto delay =
        std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1.1)(rng_) * whole.count());
    return std::thread([this, &stop, delay] {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
      svc_->Kill(SIGKILL);
    });
  }

  // A thread that kills the service at the `nth` inotify event of `fd` that
  // `match` accepts (with the event's name), or, once `stop` is set, idle.
  std::thread KillAtEvent(int fd, int nth, std::function<bool(const inotify_event&, const std::string&)> match,
                          std::atomic<bool>& stop) {
    return std::thread([this, fd, nth, match = std::move(match), &stop] {
      int seen = 0;
      alignas(inotify_event) char buf[8192];
      while (!stop) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (match(*ev, ev->len ? ev->name : "") && ++seen == nth) {
            svc_->Kill(SIGKILL);
            return;
          }
        }
      }
      svc_->Kill(SIGKILL);  // the work ended first: kill it idle
    });
  }

  // Kills the service at the chosen moment of a run of the whole queue.
  void KillDuring(Moment moment, const std::string& format, std::chrono::duration<double> full_run) {
    NewOutputFolder();
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (const auto& d : {inPlaceDir_, toFolderDir_, outDir_}) {
      ::inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    fs::create_directories(cache_ + "/index");
    const int index_wd = ::inotify_add_watch(fd, (cache_ + "/index").c_str(), IN_MODIFY | IN_MOVED_TO);
    fs::create_directories(cache_ + "/work");
    const int work_wd = ::inotify_add_watch(fd, (cache_ + "/work").c_str(), IN_CREATE);
    std::atomic<bool> stop{false};
    std::thread killer;
    if (moment == Moment::Random) {
      killer = KillAfterRandomDelay(full_run, stop);
    } else {
      // The n-th matching event, n spread over the run's pictures.
      // Only the pictures compressed in place write index entries.
      const int events = moment == Moment::IndexWrite ? int(pictures_.size()) / 2 : int(pictures_.size());
      const int nth = std::uniform_int_distribution<int>(1, events)(rng_);
      killer = KillAtEvent(
          fd, nth,
          [=](const inotify_event& ev, const std::string& name) {
            // A run's tools start on a copy made in the work folder; its
            // last steps begin when the result arrives beside the picture.
            if (moment == Moment::IndexWrite) return ev.wd == index_wd && name == "backups";
            if (moment == Moment::ToolRunning) {
              return ev.wd == work_wd && task::looksTemporary(name) && !name.ends_with(".out");
            }
            return ev.wd != index_wd && ev.wd != work_wd && task::looksTemporary(name) && name.ends_with(".out") &&
                   (ev.mask & IN_MOVED_TO) != 0;
          },
          stop);
    }
    auto events = api_->Subscribe();
    ASSERT_TRUE(events);
    const size_t queued = QueueAll(format, false);
    // Until the service is dead, or the whole queue is through (the moment
    // never came: it is killed idle then).
    size_t outcomes = 0;
    const auto deadline = std::chrono::steady_clock::now() + full_run * 3 + 30s;
    CompressProgressResponse e;
    while (outcomes < queued && std::chrono::steady_clock::now() < deadline) {
      const auto next = events->Read(&e, client::Clock::now() + 20ms);
      if (next == client::ServerStream::Next::End) break;
      if (next == client::ServerStream::Next::Message && e.status() != CompressProgressResponse::START) ++outcomes;
    }
    if (outcomes >= queued) ++idleKills_;
    stop = true;
    killer.join();
    ::close(fd);
    svc_->Kill(SIGKILL);
    svc_->Wait(10s);
  }

  // What a restore in place writes beside a picture: the original's copy
  // begun (".part"), and whole under the name that takes the picture's
  // place (".out").
  enum class RestoreMoment { Random, CopyBegun, CopyPlaced };
  static constexpr int kRestoreMoments = 3;
  static const char* RestoreMomentName(RestoreMoment m) {
    switch (m) {
      case RestoreMoment::Random:
        return "random delay";
      case RestoreMoment::CopyBegun:
        return "an original's copy begun";
      case RestoreMoment::CopyPlaced:
        return "an original's copy placed beside its picture";
    }
    return "";
  }

  // The Library's restore of every picture of the round the service holds;
  // false when the call did not end well (the service was killed).
  bool RestoreAll(std::chrono::seconds deadline) {
    // A started service takes the pictures up (those still compressed in
    // place come back compressed); the listing has every record's id.
    api_->Include({inPlaceDir_, toFolderDir_});
    zem::library::RestoreRequest req;
    client::Status st;
    auto listing = api_->client().Stream("/zem.library.Library/List", zem::library::ListRequest(), 10s, &st);
    if (!listing) return false;
    zem::library::ListResponse m;
    while (listing->Read(&m, client::Clock::now() + 10s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) {
        if (r.path().starts_with(roundDir_ + "/")) req.add_ids(r.id());
      }
    }
    zem::library::RestoreResponse resp;
    return api_->client().Unary("/zem.library.Library/Restore", req, &resp, deadline).ok();
  }

  // Puts back, without the service, the newest backup of each picture of the
  // round whose file is still its result, as zem-cli restore does.
  void RestoreWithoutService() {
    app::MutableSettings().CacheDir = cache_;
    auto index = task::backupIndex()->Lock();
    ASSERT_FALSE(index.err) << index.err.text();
    const std::string roots[] = {inPlaceDir_};
    const task::BackupListing l = task::ListBackups(*index.value, roots);
    std::set<std::string> seen;
    for (const task::ListedBackup& b : l.backups) {
      if (!seen.insert(b.path).second || b.state != task::BackupState::Current) continue;
      Error err = task::RestoreBackup(*index.value, b, false);
      EXPECT_FALSE(err) << b.path << ": " << err.text();
    }
  }

  // Kills the service at the chosen moment of a restore of the round.
  void KillDuringRestore(RestoreMoment moment, std::chrono::duration<double> full_restore) {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ::inotify_add_watch(fd, inPlaceDir_.c_str(), IN_CREATE | IN_MOVED_TO);
    std::atomic<bool> stop{false};
    std::thread killer;
    if (moment == RestoreMoment::Random) {
      killer = KillAfterRandomDelay(full_restore, stop);
    } else {
      const int nth = std::uniform_int_distribution<int>(1, int(pictures_.size()) / 2)(rng_);
      killer = KillAtEvent(
          fd, nth,
          [=](const inotify_event& ev, const std::string& name) {
            if (!task::looksTemporary(name)) return false;
            if (moment == RestoreMoment::CopyBegun) return name.ends_with(".part") && (ev.mask & IN_CREATE) != 0;
            return name.ends_with(".out") && (ev.mask & IN_MOVED_TO) != 0;
          },
          stop);
    }
    if (RestoreAll(60s)) ++idleKills_;
    stop = true;
    killer.join();
    ::close(fd);
    svc_->Kill(SIGKILL);
    svc_->Wait(10s);
  }

  // Every file of the round against what it may be.
  void Check(const std::string& context) {
    const std::string backups = cache_ + "/backup";
    for (const auto& dir : {inPlaceDir_, toFolderDir_, outDir_}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(task::looksTemporary(name) || name.ends_with(".out")) << context << ": left behind " << e.path();
      }
    }
    CheckIndex(context);
    for (const Picture& pic : pictures_) {
      ++filesChecked_;
      const int failures_before = FailureCount();
      CheckPicture(pic, context, backups);
      if (FailureCount() > failures_before) ++filesLost_;
    }
  }

  // Every backup on disk has its entry: none is left that only a look into
  // the folder would find.
  void CheckIndex(const std::string& context) {
    task::BackupIndex index(cache_ + "/index");
    std::vector<std::string> problems;
    index.OnProblem = [&](const std::string& p) { problems.push_back(p); };
    auto locked = index.Lock();
    ASSERT_FALSE(locked.err) << locked.err.text();
    for (const auto& e : fs::directory_iterator(cache_ + "/backup")) {
      const std::string name = e.path().filename().string();
      ++backupsChecked_;
      EXPECT_NE(locked.value->state().Find(name), nullptr) << context << ": the backup " << name << " has no entry";
    }
    for (const std::string& p : problems) std::printf("%s: %s\n", context.c_str(), p.c_str());
  }

  static int FailureCount() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  void CheckPicture(const Picture& pic, const std::string& context, const std::string& backups) {
    const std::string name = fs::path(pic.path).filename().string();
    std::string why;
    if (!pic.in_place) {
      EXPECT_EQ(ReadFileText(pic.path), pic.original) << context << ": " << pic.path << " changed";
      for (const std::string& out : {outDir_ + "/" + name, outDir_ + "/" + name + ".webp"}) {
        if (fs::exists(out)) {
          EXPECT_TRUE(Whole(out, &why)) << context << ": " << out << ": " << why;
        }
      }
      return;
    }
    // In place: the original, or a whole result with the original in a
    // backup (a backup an earlier run kept aside counts too).
    const std::string webp = pic.path + ".webp";
    const bool here = fs::exists(pic.path);
    const bool original_here = here && ReadFileText(pic.path) == pic.original;
    if (original_here) {
      if (fs::exists(webp)) {
        EXPECT_TRUE(Whole(webp, &why)) << context << ": " << webp << ": " << why;
      }
      return;
    }
    const std::string result = here ? pic.path : webp;
    ASSERT_TRUE(fs::exists(result)) << context << ": " << pic.path << " is gone, and no result in its place";
    EXPECT_TRUE(Whole(result, &why)) << context << ": " << result << ": " << why;
    bool backed_up = false;
    const std::string stem = task::cacheNameOf(pic.path);
    for (const auto& b : fs::directory_iterator(backups)) {
      const std::string bn = b.path().filename().string();
      if ((bn == stem || bn.starts_with(stem + ".")) && ReadFileText(b.path()) == pic.original) backed_up = true;
    }
    EXPECT_TRUE(backed_up) << context << ": " << result << " replaced the original, which no backup holds";
  }

  std::string root_, cache_, roundDir_, inPlaceDir_, toFolderDir_, outDir_;
  int outFolders_ = 0;
  std::vector<Picture> pictures_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<Api> api_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  size_t filesChecked_ = 0;
  size_t filesLost_ = 0;  // pictures with any check failed
  size_t backupsChecked_ = 0;
  int idleKills_ = 0;
};

TEST_F(KillHarness, NoPictureLostToAKill) {
  const char* env = std::getenv("ZEM_KILLS");
  const int kills_wanted = env ? std::max(1, std::atoi(env)) : 100;
  const std::string formats[] = {"", "webp_lossy", "look"};

  // One whole run first: the pipelines work, and how long a run takes.
  Start();
  NewRound(0);
  const auto full_run = RunToTheEnd("");
  std::printf("one whole run of %zu pictures: %.2f s\n", pictures_.size(), full_run.count());
  Check("after a run without kills");

  int kills = 0;
  std::map<Moment, int> by_moment;
  for (int round = 1; kills < kills_wanted && !HasFailure(); ++round) {
    NewRound(round);
    // Several kills on the same files: after each restart the pictures are
    // included and queued again, as a user would after a crash.
    for (int k = 0; k < 4 && kills < kills_wanted && !HasFailure(); ++k) {
      const Moment moment = static_cast<Moment>(kills % kMoments);
      const std::string& format = formats[round % 3];
      KillDuring(moment, format, full_run);
      ++kills;
      ++by_moment[moment];
      Start();  // puts back what the killed run had moved away
      Check("round " + std::to_string(round) + ", kill " + std::to_string(kills) + " (" + MomentName(moment) +
            ", format '" + format + "')");
    }
  }
  std::printf(
      "kills %d (random delay %d, tool running %d, finishing %d, index written %d; %d after the queue was through), "
      "files checked %zu, lost %zu, backups checked against the index %zu\n",
      kills, by_moment[Moment::Random], by_moment[Moment::ToolRunning], by_moment[Moment::Finishing],
      by_moment[Moment::IndexWrite], idleKills_, filesChecked_, filesLost_, backupsChecked_);
  EXPECT_GE(kills, kills_wanted);
  // The last start recovered before serving; it answers.
  HttpResponse r = HttpDo(svc_->port(), GetRequest("/info"));
  EXPECT_EQ(r.body, R"({"ack":true})");
}

// The same for restores: killed while it copies originals back and puts
// them in place, each picture is its original or its whole result with the
// original in a backup, nothing is left under a temporary name, and a last
// restore puts every original back.
TEST_F(KillHarness, NoPictureLostToAKilledRestore) {
  const char* env = std::getenv("ZEM_KILLS");
  const int kills_wanted = env ? std::max(1, std::atoi(env) / 2) : 48;
  Start();
  NewRound(0);
  RunToTheEnd("");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RestoreAll(60s));
  const std::chrono::duration<double> full_restore = std::chrono::steady_clock::now() - t0;
  std::printf("one whole restore of %zu pictures: %.3f s\n", pictures_.size(), full_restore.count());
  for (const Picture& pic : pictures_) EXPECT_TRUE(ReadFileText(pic.path) == pic.original) << pic.path;

  int kills = 0;
  std::map<RestoreMoment, int> by_moment;
  for (int round = 1; kills < kills_wanted && !HasFailure(); ++round) {
    NewRound(round);
    // A restarted service does not find a conversion in place whose
    // original's name is free (the walk sees no picture there): a WebP round
    // has one kill, after which zem-cli's way puts those back.
    const bool webp = round % 2 == 0;
    const std::string format = webp ? "webp_lossy" : "";
    for (int k = 0; k < (webp ? 1 : 3) && kills < kills_wanted && !HasFailure(); ++k) {
      // Compressed again, as a user would: those the killed restore put back
      // are compressed anew, the others are already.
      RunToTheEnd(format);
      const auto moment = static_cast<RestoreMoment>(kills % kRestoreMoments);
      KillDuringRestore(moment, full_restore);
      ++kills;
      ++by_moment[moment];
      Start();
      Check("round " + std::to_string(round) + ", kill " + std::to_string(kills) + " (" + RestoreMomentName(moment) +
            ", format '" + format + "')");
    }
    ASSERT_TRUE(RestoreAll(60s));
    if (webp) RestoreWithoutService();
    for (const Picture& pic : pictures_) {
      if (!pic.in_place) continue;
      EXPECT_TRUE(ReadFileText(pic.path) == pic.original)
          << "round " << round << ": " << pic.path << " is not its original";
      EXPECT_FALSE(fs::exists(pic.path + ".webp")) << pic.path;
    }
  }
  std::printf("restore kills %d (random delay %d, copy begun %d, copy placed %d; %d after the restore was through)\n",
              kills, by_moment[RestoreMoment::Random], by_moment[RestoreMoment::CopyBegun],
              by_moment[RestoreMoment::CopyPlaced], idleKills_);
  EXPECT_GE(kills, kills_wanted);
}

}  // namespace
}  // namespace zem::testing
