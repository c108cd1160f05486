#include "cli/run.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "app/printf.h"
#include "cli/backups.h"
#include "cli/interrupt.h"
#include "cli/render.h"
#include "cli/service.h"
#include "cli/tally.h"
#include "client/client.h"
#include "library.pb.h"
#include "rpc.pb.h"
#include "task/task_image.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/service_lock.h"

namespace zem::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An inclusion sends progress every 50 ms while it runs, even while it waits
// for the task manager: this long a silence means the service is stuck.
constexpr auto kIncludeSilence = std::chrono::seconds(60);
// How often the progress bar is redrawn while nothing else happens.
constexpr auto kRedraw = milliseconds(100);
// How often plain and JSON output look at the child and at Ctrl-C.
constexpr auto kPlainPoll = milliseconds(250);
// After a Ctrl-C, how long a quiet service must stay quiet before it is
// stopped (see Watch).
constexpr auto kLateStart = std::chrono::seconds(2);

// Results of two images must not land on the same file.
constexpr std::string_view kOutputTaken = "same output path as another image";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    int n = std::atoi(c);
    if (n > 0) return n;
  }
  return 80;
}

// Standard output in one of three forms: a live terminal line, plain lines,
// or JSON lines.
class Screen {
 public:
  enum class Mode { Terminal, Plain, Json };
  explicit Screen(Mode m) : mode_(m) {}
  Mode mode() const { return mode_; }

  void Line(const std::string& text) {
    ClearLive();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void Live(const std::string& text) {
    if (mode_ != Mode::Terminal) return;
    std::string s = "\r" + text + "\x1b[K";
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    live_ = true;
  }
  void ClearLive() {
    if (!live_) return;
    std::fputs("\r\x1b[K", stdout);
    std::fflush(stdout);
    live_ = false;
  }
  // Ends the live line where it stands, keeping its last state on screen.
  void KeepLive() {
    if (!live_) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    live_ = false;
  }

 private:
  Mode mode_;
  bool live_ = false;
};

void Complain(Screen& screen, const std::string& text) {
  screen.ClearLive();
  std::fprintf(stderr, "zem-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

class CompressRun {
 public:
  CompressRun(const Invocation& inv, Screen& screen) : inv_(inv), args_(inv.compress), screen_(screen) {}
  int Run();

 private:
  int Prepare();
  int Connect();
  int Include(std::vector<TaskImageInfo>* images);
  void Plan(const std::vector<TaskImageInfo>& images, std::vector<uint64_t>* queue);
  int Watch();
  void Withdraw();
  client::Status Queue(const std::vector<uint64_t>& ids, std::string* refused);
  void FetchLooks();
  void Recheck();
  int Finish(bool interrupted);
  void Show(const ImageState& s);
  void DrawBar();
  bool Cancelled() const { return Interrupts() > interruptsAllowed_; }

  const Invocation& inv_;
  const CompressArgs& args_;
  Screen& screen_;
  Clock::time_point t0_ = Clock::now();
  Clock::time_point queuedAt_ = Clock::now();
  Clock::time_point lastDraw_{};
  int interruptsAllowed_ = 0;

  ::CompressOptions options_;
  std::vector<std::string> paths_;
  std::unique_ptr<ChildService> child_;
  std::unique_ptr<client::Client> client_;
  std::string shared_;  // the address of a service not started here
  std::unique_ptr<client::ServerStream> events_;
  Tally tally_;
};

int CompressRun::Prepare() {
  for (const std::string& p : args_.paths) {
    std::string abs = AbsoluteClean(p);
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) {
      Complain(screen_, Format("no such file or folder: %s", p));
      return kExitUsage;
    }
    paths_.push_back(abs);
  }
  if (!args_.out.empty()) {
    std::string out = AbsoluteClean(args_.out);
    if (Error e = util::MkdirAll(out)) {
      Complain(screen_, Format("cannot create the output folder %s: %s", args_.out, e.text()));
      return kExitUsage;
    }
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Complain(screen_, Format("the output folder %s is not a folder", args_.out));
      return kExitUsage;
    }
    options_.set_output_dir(out);
  }
  options_.set_format(args_.format);
  options_.set_targetsize(args_.target_size);
  options_.set_targetwidth(args_.width);
  options_.set_targetheight(args_.height);
  return 0;
}

int CompressRun::Connect() {
  std::string why;
  const int rc = ConnectService(
      inv_.global, [this] { return Cancelled(); }, &child_, &client_, &shared_, &why);
  if (rc != 0) Complain(screen_, why);
  return rc;
}

int CompressRun::Include(std::vector<TaskImageInfo>* images) {
  std::string why;
  const int rc = IncludePaths(
      *client_, paths_, [this] { return Cancelled(); },
      [this](const IncludeProgressResponse& msg) {
        if (screen_.mode() == Screen::Mode::Json)
          screen_.Line(JsonIncludeProgress(msg.included(), msg.sample_name()));
        else
          screen_.Live(IncludeLine(msg.included(), msg.sample_name(), TerminalColumns()));
      },
      images, &why);
  if (rc != 0 && !why.empty()) Complain(screen_, why);
  return rc;
}

void CompressRun::Plan(const std::vector<TaskImageInfo>& images, std::vector<uint64_t>* queue) {
  std::map<std::string, uint64_t> outputs;
  std::vector<const ImageState*> listed;
  for (const TaskImageInfo& img : images) {
    bool in_place = task::isReplacingIn(img.path(), &options_, "/");
    std::string out = task::outputPathOf(img.path(), &options_, in_place);
    // An image the service took as compressed already (an earlier run's
    // result) comes back ALREADY_COMPRESSED: skipped, not failed. Its file
    // holds that result after a run in place, and still the original when
    // the result went to another folder: its size before this run is the
    // file's own.
    int64_t adopted = img.compressed_size();
    struct stat st {};
    if (adopted > 0 && ::lstat(img.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      adopted = st.st_size;
    }
    tally_.Add(img.id(), img.path(), img.original_size(), out, adopted);
    listed.push_back(tally_.Find(img.id()));
    if (!outputs.emplace(out, img.id()).second) continue;
    queue->push_back(img.id());
  }
  if (screen_.mode() == Screen::Mode::Json) {
    screen_.Line(JsonIncluded(listed));
  } else {
    screen_.ClearLive();
    screen_.Line(Format("Included %d image%s.", images.size(), images.size() == 1 ? "" : "s"));
  }
  if (images.empty() && !shared_.empty()) {
    // A running service lists an image only the first time it is included.
    Complain(screen_, "no new images found: the service at " + shared_ +
                          " takes each image once, and does not compress the ones it already holds again");
  }
  // The ones left out: their result would overwrite another image's.
  for (const TaskImageInfo& img : images) {
    if (outputs[tally_.Find(img.id())->output] != img.id()) {
      tally_.FailUnqueued(img.id(), std::string(kOutputTaken));
      Show(*tally_.Find(img.id()));
    }
  }
}

void CompressRun::Show(const ImageState& s) {
  switch (screen_.mode()) {
    case Screen::Mode::Json:
      screen_.Line(JsonImageEvent(s));
      break;
    case Screen::Mode::Plain:
      if (s.ended()) screen_.Line(ImageLine(s, tally_.ended(), tally_.total()));
      break;
    case Screen::Mode::Terminal:
      // Failures stay on screen above the bar; the rest shows in the bar.
      if (s.phase == ImageState::Phase::Failed) screen_.Line(ImageLine(s, tally_.ended(), tally_.total()));
      DrawBar();
      break;
  }
}

void CompressRun::DrawBar() {
  if (screen_.mode() != Screen::Mode::Terminal) return;
  BarView v;
  v.done = tally_.ended();
  v.total = tally_.total();
  v.bytes_before = tally_.ended_before();
  v.bytes_after = tally_.ended_after();
  if (const ImageState* s = tally_.InWork()) v.in_work = path::Base(s->path);
  v.elapsed = Seconds(Clock::now() - queuedAt_);
  screen_.Live(ProgressLine(v, TerminalColumns()));
  lastDraw_ = Clock::now();
}

// The events until every image has its outcome. The first Ctrl-C takes the
// images that have not started back from the queue, so they stay as they
// were, and waits for those in work: stopping the service in the middle of a
// compression could leave an image under its temporary name. A second Ctrl-C
// stops at once.
int CompressRun::Watch() {
  CompressProgressResponse ev;
  bool winding = false;
  // While winding down and quiet: when to stop listening (max: not quiet).
  constexpr Clock::time_point kNotQuiet = Clock::time_point::max();
  Clock::time_point quiet_until = kNotQuiet;
  for (;;) {
    if (tally_.Settled()) {
      if (!winding) break;
      // The service takes the next image off its queue before a worker is
      // free for it, so taking the queue back can miss that one: it starts
      // as soon as the work in hand ends. Listen a while for such a start
      // before the service is stopped.
      if (quiet_until == kNotQuiet) {
        quiet_until = Clock::now() + kLateStart;
      } else if (Clock::now() >= quiet_until) {
        break;
      }
    } else {
      quiet_until = kNotQuiet;
    }
    if (Cancelled()) {
      if (winding) {
        Complain(screen_, "stopping at once");
        break;
      }
      winding = true;
      interruptsAllowed_ = 1;
      Withdraw();
      continue;
    }
    auto deadline = Clock::now() + (screen_.mode() == Screen::Mode::Terminal ? kRedraw : kPlainPoll);
    if (quiet_until < deadline) deadline = quiet_until;
    auto next = events_->Read(&ev, deadline);
    if (next == client::ServerStream::Next::Timeout) {
      int status = 0;
      if (child_ && child_->Exited(&status)) {
        std::string tail = child_->OutputTail();
        Complain(screen_, Format("the service ended with exit status %d during the compression%s%s", status,
                                 tail.empty() ? "" : "; its output:\n", tail));
        Finish(winding);
        return kExitService;
      }
      if (Clock::now() - lastDraw_ >= kRedraw) DrawBar();
      continue;
    }
    if (next == client::ServerStream::Next::End) {
      if (Cancelled()) continue;
      Complain(screen_, "the progress stream of the service ended: " + events_->status().message);
      Finish(winding);
      return kExitService;
    }
    const ImageState* s = nullptr;
    switch (ev.status()) {
      case CompressProgressResponse::START:
        s = tally_.Start(ev.id());
        break;
      case CompressProgressResponse::SUCCESS:
        s = tally_.Success(ev.id(), ev.compressed_size());
        break;
      case CompressProgressResponse::FAILED:
        s = tally_.Failure(ev.id(), ev.error());
        break;
      default:
        break;
    }
    if (s) Show(*s);
  }
  if (!winding) return 0;
  Recheck();
  Finish(true);
  return kExitInterrupted;
}

// A success that reached us after the images were taken back may belong to
// an image that was restored right after it was compressed: the service
// knows which results it still holds.
void CompressRun::Recheck() {
  for (uint64_t id : tally_.CompressedAfterWithdrawal()) {
    Result<client::HttpAnswer> r =
        client_->Get(Format("/image/%d/compressed", id), kCommandTimeout, "Range: bytes=0-0\r\n");
    if (r.ok() && r.value.status == 404) tally_.Undo(id);
  }
}

// Never an empty list: the service reads that as every image it holds. The
// fixed settings go through the contract's Compress, a look through the
// listing service's.
client::Status CompressRun::Queue(const std::vector<uint64_t>& ids, std::string* refused) {
  if (args_.look == Look::Standard) {
    CompressRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    *req.mutable_options() = options_;
    SuccessResponse resp;
    return client_->Unary("/Service/Compress", req, &resp, kCommandTimeout);
  }
  library::CompressToLookRequest req;
  for (uint64_t id : ids) req.add_ids(id);
  *req.mutable_options() = options_;
  switch (args_.look) {
    case Look::High:
      req.mutable_look()->set_named(library::Look::HIGH);
      break;
    case Look::Balanced:
      req.mutable_look()->set_named(library::Look::BALANCED);
      break;
    case Look::Small:
      req.mutable_look()->set_named(library::Look::SMALL);
      break;
    default:
      req.mutable_look()->set_distance(args_.look_distance);
  }
  library::CompressToLookResponse resp;
  client::Status st = client_->Unary("/zem.library.Library/Compress", req, &resp, kCommandTimeout);
  if (st.ok()) *refused = resp.error();
  return st;
}

// The distances the results reached, from the service's listing. A listing
// that fails leaves the summary without them; the results are what count.
void CompressRun::FetchLooks() {
  client::Status st;
  auto stream = client_->Stream("/zem.library.Library/List", library::ListRequest(), kCommandTimeout, &st);
  if (!stream) return;
  library::ListResponse m;
  while (stream->Read(&m, Clock::now() + kCommandTimeout) == client::ServerStream::Next::Message) {
    for (const library::ImageRecord& r : m.images()) {
      if (r.compressed()) tally_.SetLook(r.id(), r.look());
    }
  }
}

void CompressRun::Withdraw() {
  screen_.ClearLive();
  std::vector<uint64_t> waiting = tally_.WithdrawWaiting();
  uint64_t running = tally_.Running();
  std::fprintf(stderr,
               "zem-cli: interrupted: %zu queued image%s left as they were; waiting for the %llu in work to finish "
               "(Ctrl-C again stops at once, which can leave an image in work under a temporary name)\n",
               waiting.size(), waiting.size() == 1 ? "" : "s", static_cast<unsigned long long>(running));
  std::fflush(stderr);
  if (waiting.empty()) return;
  // Restoring takes an image off the queue; one in work is waited for and
  // then put back as it was. The service restores one id after the other
  // while its workers go on taking images from the front of the queue, so
  // the last queued go first: the queue empties before any wait.
  IdsRequest req;
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) req.add_ids(*it);
  SuccessResponse resp;
  client::Status st = client_->Unary("/Service/Restore", req, &resp, kRestoreTimeout);
  if (!st.ok() && !Cancelled()) {
    Complain(screen_, "the queued images could not be taken back: " + st.message);
  }
}

int CompressRun::Finish(bool interrupted) {
  Summary sum = tally_.Summarize(Seconds(Clock::now() - t0_));
  if (screen_.mode() == Screen::Mode::Json) {
    // Every image has its last word: the ones taken back say so.
    for (uint64_t id : tally_.Withdrawn()) screen_.Line(JsonImageEvent(*tally_.Find(id)));
    screen_.Line(JsonSummary(sum, interrupted));
  } else {
    DrawBar();
    screen_.KeepLive();
    std::string table = SummaryTable(sum);
    std::fwrite(table.data(), 1, table.size(), stdout);
    std::fflush(stdout);
  }
  return sum.ExitStatus();
}

int CompressRun::Run() {
  if (int rc = Prepare()) return rc;
  if (int rc = Connect()) return rc;

  // The subscription goes out before the inclusion starts, and so well
  // before any image is queued: the service takes it on a connection of its
  // own as soon as it arrives, and gives no other sign that it holds it.
  client::Status st;
  EmptyRequest empty;
  events_ = client_->Stream("/Service/CompressProgress", empty, kCommandTimeout, &st);
  // In place at the service before anything is queued, so that no outcome
  // of this run's work goes to nobody.
  if (events_ && !events_->WaitOpen(Clock::now() + kCommandTimeout)) {
    st = events_->status().ok() ? client::Status{grpcweb::kDeadlineExceeded, "context deadline exceeded"}
                                : events_->status();
    events_.reset();
  }
  if (!events_) {
    Complain(screen_, "cannot subscribe to the progress of the service: " + st.message);
    return Cancelled() ? kExitInterrupted : kExitService;
  }

  std::vector<TaskImageInfo> images;
  if (int rc = Include(&images)) return rc;
  std::vector<uint64_t> queue;
  Plan(images, &queue);
  if (Cancelled()) {
    Finish(true);
    return kExitInterrupted;
  }

  if (!queue.empty()) {
    queuedAt_ = Clock::now();
    // The answer is quick; a first Ctrl-C meanwhile is seen by Watch, once
    // it is known what the service has taken.
    interruptsAllowed_ = 1;
    std::string refused;
    st = Queue(queue, &refused);
    interruptsAllowed_ = 0;
    if (!st.ok()) {
      Complain(screen_, "cannot queue the images: " + st.message);
      return Cancelled() ? kExitInterrupted : kExitService;
    }
    if (!refused.empty()) {
      Complain(screen_, "the service refused the look: " + refused);
      return kExitUsage;
    }
    DrawBar();
    if (int rc = Watch()) return rc;
    if (args_.look != Look::Standard) FetchLooks();
  }
  events_->Cancel();
  return Finish(false);
}

}  // namespace

std::string AbsoluteClean(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return path::Clean(ec ? p : abs.string());
}

std::string CacheDirOf(const GlobalOptions& g) {
  return g.cache_dir.empty() ? DefaultCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"))
                             : AbsoluteClean(g.cache_dir);
}

// What a service started here runs with: the binary and the tool folder
// that belong to this zem-cli (or the ones the options name), and the cache
// folder, created private to the user since the originals go there. Every
// launcher uses these, so originals backed up through one are found by the
// others.
int OwnServiceOptions(const GlobalOptions& g, ChildService::Options* o, std::string* why) {
  Layout layout = LayoutBeside(SelfPath());
  o->binary = g.service.empty() ? layout.service : g.service;
  o->bin_dir = AbsoluteClean(g.bin_dir.empty() ? layout.bin_dir : g.bin_dir);
  o->cache_dir = CacheDirOf(g);
  o->port = g.port;
  if (o->cache_dir.empty()) {
    *why = "no cache folder: set HOME or XDG_CACHE_HOME, or give --cache-dir";
    return kExitUsage;
  }
  if (Error e = util::MkdirAll(o->cache_dir, 0700)) {
    *why = Format("cannot create the cache folder %s: %s", o->cache_dir, e.text());
    return kExitService;
  }
  struct stat st {};
  if (::stat(o->bin_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = Format("the tool folder %s is missing (give --bin-dir, or build the toolbin target)", o->bin_dir);
    return kExitService;
  }
  return 0;
}

namespace {

void Note(const std::string& text) {
  std::fprintf(stderr, "zem-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

// The service that runs on the cache folder, if one does: `client` is set
// when it was reached. Returns 0, or the exit status to end with and in `why`
// what went wrong.
int ReachOnCache(const std::string& cache, const client::CancelCheck& cancel, std::unique_ptr<client::Client>* client,
                 std::string* shared, std::string* why) {
  std::optional<util::CacheHolder> holder;
  auto waiting = [&](const util::CacheHolder& h) {
    Note(Format("%s holds the cache folder %s: waiting for it to answer", util::DescribeHolder(h), cache));
  };
  if (Error e = ReachCacheHolder(cache, kStartTimeout, cancel, waiting, &holder)) {
    *why = e.text();
    return cancel() ? kExitInterrupted : kExitService;
  }
  if (!holder) return 0;
  *client = std::make_unique<client::Client>("127.0.0.1", holder->port);
  (*client)->SetCancel(cancel);
  *shared = Format("http://127.0.0.1:%d", holder->port);
  Note(Format("working through %s, which runs on the cache folder %s (and stays running)",
              util::DescribeHolder(*holder), cache));
  return 0;
}

}  // namespace

int ConnectService(const GlobalOptions& g, const client::CancelCheck& cancel, std::unique_ptr<ChildService>* child,
                   std::unique_ptr<client::Client>* client, std::string* shared, std::string* why) {
  shared->clear();
  if (!g.url.empty()) {
    std::string host;
    int port = 0;
    client::ParseHttpUrl(g.url, &host, &port);
    *client = std::make_unique<client::Client>(host, port);
    (*client)->SetCancel(cancel);
    // A service that is running answers at once; nothing is retried.
    Result<client::HttpAnswer> r = (*client)->Get("/info", kReachTimeout);
    if (!r.ok() || r.value.status != 200 || r.value.body != R"({"ack":true})") {
      std::string what = r.err.Is(client::Conn::Timeout())
                             ? Format("no answer to GET /info within %d s",
                                      std::chrono::duration_cast<std::chrono::seconds>(kReachTimeout).count())
                         : !r.ok() ? r.err.text()
                                   : Format("GET /info answered %d: not the zem service", r.value.status);
      *why = Format("cannot reach the service at %s: %s", g.url, what);
      return cancel() ? kExitInterrupted : kExitService;
    }
    *shared = g.url;
    return 0;
  }
  // One service per cache folder: a second one would take the pictures the
  // first holds for its own and compress them again.
  const std::string cache = CacheDirOf(g);
  if (!cache.empty()) {
    if (int rc = ReachOnCache(cache, cancel, client, shared, why)) return rc;
    if (*client) return 0;
  }
  ChildService::Options o;
  if (int rc = OwnServiceOptions(g, &o, why)) return rc;
  o.log_path = g.service_log.empty() ? "" : AbsoluteClean(g.service_log);
  *child = std::make_unique<ChildService>();
  if (Error e = StartService(o, child->get(), cancel)) {
    child->reset();
    // Another service may have taken the cache folder after the look: the
    // one started here then refused, and that one is used.
    if (!cancel()) {
      if (int rc = ReachOnCache(cache, cancel, client, shared, why)) return rc;
      if (*client) return 0;
    }
    *why = Format("the service could not be started: %s", e.text());
    return cancel() ? kExitInterrupted : kExitService;
  }
  *client = std::make_unique<client::Client>("127.0.0.1", (*child)->port());
  (*client)->SetCancel(cancel);
  return 0;
}

int IncludePaths(client::Client& client, const std::vector<std::string>& paths, const client::CancelCheck& cancel,
                 const std::function<void(const IncludeProgressResponse&)>& progress,
                 std::vector<TaskImageInfo>* images, std::string* why) {
  IncludeRequest req;
  for (const std::string& p : paths) req.add_paths(p);
  client::Status st;
  auto stream = client.Stream("/Service/Include", req, kCommandTimeout, &st);
  if (!stream) {
    *why = "cannot include: " + st.message;
    return cancel() ? kExitInterrupted : kExitService;
  }
  IncludeProgressResponse msg;
  auto last = Clock::now();
  for (;;) {
    auto next = stream->Read(&msg, Clock::now() + kRedraw);
    if (next == client::ServerStream::Next::Timeout) {
      if (cancel()) return kExitInterrupted;
      if (Clock::now() - last > kIncludeSilence) {
        *why = "the service stopped answering during the inclusion";
        return kExitService;
      }
      continue;
    }
    if (next == client::ServerStream::Next::End) {
      if (cancel()) return kExitInterrupted;
      *why = "the inclusion failed: " + stream->status().message;
      return kExitService;
    }
    last = Clock::now();
    if (msg.done()) {
      images->assign(msg.images().begin(), msg.images().end());
      break;
    }
    if (progress) progress(msg);
  }
  // Read the trailers, so the call ends cleanly on both sides.
  stream->Read(&msg, Clock::now() + milliseconds(1000));
  return 0;
}

int RunServe(const Invocation& inv) {
  Screen screen(Screen::Mode::Plain);
  const GlobalOptions& g = inv.global;
  if (!g.service_log.empty()) {
    Complain(screen, "--service-log does not apply to serve: the service's log is on standard output");
    return kExitUsage;
  }
  // Before the port: the same command again finds the port taken too, and
  // the service already there is what it wants to know of.
  const std::string cache = CacheDirOf(g);
  if (!cache.empty()) {
    Result<std::optional<util::CacheHolder>> holder = util::FindCacheHolder(cache);
    if (holder.err) {
      Complain(screen, Format("cannot look at the cache folder %s: %s", cache, holder.err.text()));
      return kExitService;
    }
    if (holder.value) {
      Complain(screen, Format("zem is already running for the cache folder %s: %s. Open that one, or stop it "
                              "before starting another (one service per cache folder)",
                              cache, util::DescribeHolder(*holder.value)));
      return kExitService;
    }
  }
  ChildService::Options o;
  std::string why;
  if (int rc = OwnServiceOptions(g, &o, &why)) {
    Complain(screen, why);
    return rc;
  }
  o.port = g.port != 0 ? g.port : kServePort;
  o.foreground = true;
  if (PortTaken(o.port)) {
    Complain(screen, Format("port %d on 127.0.0.1 is already in use: stop what listens there (another zem "
                            "perhaps), or give another port with --port N",
                            o.port));
    return kExitService;
  }
  ChildService child;
  auto cancel = [] { return Interrupts() > 0; };
  if (Error e = StartService(o, &child, cancel)) {
    if (Interrupts() > 0) return kExitInterrupted;
    Complain(screen, Format("the service could not be started: %s", e.text()));
    return kExitService;
  }
  screen.Line(Format("zem serves on 127.0.0.1:%d (tool folder %s, cache folder %s); Ctrl-C stops it", o.port, o.bin_dir,
                     o.cache_dir));
  screen.Line(Format("open http://127.0.0.1:%d/", o.port));
  for (;;) {
    int status = 0;
    if (child.Exited(&status)) {
      if (Interrupts() > 0) return 0;
      Complain(screen, Format("the service ended with exit status %d", status));
      return status == 0 ? 0 : kExitService;
    }
    if (Interrupts() > 0) {
      child.Stop();
      return 0;
    }
    std::this_thread::sleep_for(kPlainPoll);
  }
}

int RunCompress(const Invocation& inv) {
  Screen::Mode mode = inv.global.json                ? Screen::Mode::Json
                      : ::isatty(STDOUT_FILENO) != 0 ? Screen::Mode::Terminal
                                                     : Screen::Mode::Plain;
  Screen screen(mode);
  CompressRun run(inv, screen);
  return run.Run();
}

int Main(const std::vector<std::string>& args) {
  ParseResult parsed = ParseArgs(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "zem-cli: %s\nRun 'zem-cli %s--help' for usage.\n", parsed.error.c_str(),
                 parsed.command.empty() ? "" : (parsed.command + " ").c_str());
    return kExitUsage;
  }
  const Invocation& inv = parsed.inv;
  if (inv.command == Command::Help) {
    std::string text = HelpOf(inv.help_topic);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (inv.command == Command::Backups) return RunBackups(inv);
  InstallInterruptHandlers();
  if (inv.command == Command::Restore) return RunRestore(inv);
  return inv.command == Command::Serve ? RunServe(inv) : RunCompress(inv);
}

}  // namespace zem::cli
