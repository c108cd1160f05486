// A soak of the real service: several clients at once, for a bounded time, in
// a seeded random mix of every call and route the front end uses, with
// hostile requests among them. Afterwards the service must still answer, be
// alive with no sanitizer report in its output, hold its memory, and every
// record a client kept must agree with the files on disk.
//
// ZEM_SOAK_SECONDS bounds the mix (60 by default); ZEM_SOAK_SEED replays the
// decisions of one run (the seed is printed). Timing differs from run to run,
// so a replay repeats the mix, not the interleaving. ZEM_SOAK_IMAGES=N adds
// a library of N images that stays included the whole time, and a client
// that works on it (see Librarian). The service's resident memory is
// sampled every minute (every twentieth of a shorter run) and printed as a
// curve; from 20 minutes on, its last half must grow less than 5 % (the
// mean over the last sixth against the mean over the sixth after the
// middle).
//
// The progress stream has one subscriber slot and the newest subscription
// wins; the clients take that slot on purpose, so events meant for the
// long-lived subscriber get lost now and then. An outcome missing from the
// stream is then read from the service's own log, which writes the same
// outcome (by path) before the event is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "support/process.h"
#include "support/service.h"
#include "task/compress.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int kClients = 4;
constexpr int kAlbumsPerClient = 2;
// Compressions a client keeps queued at once: the queue stays short, so the
// drain at the end is short too, however slow the build.
constexpr size_t kMaxPendingPerClient = 4;
// Every call gets this long. The service under TSan on a loaded two-core
// machine is slow, and a thumbnail waits for a running compression of its
// image; only a service that stopped answering runs out of this.
constexpr auto kCallTimeout = 120s;
// The queue is at most kClients * kMaxPendingPerClient images long.
constexpr auto kDrainTimeout = 300s;
constexpr size_t kLargestPicture = 24 << 10;
constexpr double kRssLimit = 1.5;

const char* const kSanitizerMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "runtime error:", "WARNING: ThreadSanitizer"};

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::optional<std::string> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountSanitizerReports(const std::string& text) {
  size_t n = 0;
  for (const char* mark : kSanitizerMarks) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// HTTP/1.1 with raw requests: the soak sends what client::Client never would
// (hostile requests, the text form, preflights) and judges the HTTP status
// and headers that the client turns into a gRPC status on purpose. Reads can
// be watched while they wait: their go-on check runs every 25 ms.

using Answer = HttpResponse;

class Wire : public HttpConn {
 public:
  explicit Wire(int port) : HttpConn(port, 25ms) {}
};

std::string Get(const std::string& path, const std::string& extra_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::string Post(const std::string& path, std::string_view body, std::string_view type = "application/grpc-web+proto",
                 const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + std::string(body);
}

std::string Call(const std::string& method, const google::protobuf::Message& m) {
  return Post("/Service/" + method, grpcweb::EncodeFrame(grpcweb::kDataFlag, m.SerializeAsString()));
}

// The frames of a gRPC-Web answer body, fed as it arrives.
class Frames {
 public:
  explicit Frames(bool text = false) : text_(text) {}
  // False once the bytes cannot be frames.
  bool Feed(std::string_view bytes) {
    std::string decoded;
    if (text_) {
      if (!b64_.Feed(bytes, &decoded)) {
        broken_ = true;
        return false;
      }
      bytes = decoded;
    }
    frames_.Feed(bytes);
    while (auto f = frames_.Next()) {
      if (f->is_trailers()) {
        trailers_ = true;
        for (auto& [k, v] : grpcweb::ParseTrailers(f->payload)) {
          if (k == "grpc-status") code_ = std::atoi(v.c_str());
          if (k == "grpc-message") message_ = grpcweb::PercentDecode(v);
        }
      } else {
        messages_.push_back(std::move(f->payload));
      }
    }
    return !broken_;
  }
  // Messages not taken yet.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(messages_);
    return out;
  }
  bool trailers() const { return trailers_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  bool text_;
  bool broken_ = false;
  grpcweb::Base64Reader b64_;
  grpcweb::FrameReader frames_{64u << 20};
  std::vector<std::string> messages_;
  bool trailers_ = false;
  int code_ = -1;
  std::string message_;
};

struct GrpcAnswer {
  Answer http;
  std::vector<std::string> messages;
  int code = -1;  // grpc-status; -1 without trailers
  std::string message;
  // A whole answer with its trailers.
  bool answered() const { return http.complete && http.status == 200 && code >= 0; }
};

GrpcAnswer ParseGrpc(Answer http, bool text = false) {
  GrpcAnswer g;
  Frames f(text);
  f.Feed(http.body);
  g.messages = f.Take();
  if (f.trailers()) {
    g.code = f.code() < 0 ? 0 : f.code();
    g.message = f.message();
  }
  g.http = std::move(http);
  return g;
}

// ---------------------------------------------------------------------------
// What the run found and what it did, shared by every thread.

class Findings {
 public:
  void Add(const std::string& what, const std::string& detail) {
    std::lock_guard l(mu_);
    Entry& e = entries_[what];
    if (e.count++ < 3) e.samples.push_back(detail);
  }
  bool empty() const {
    std::lock_guard l(mu_);
    return entries_.empty();
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& [what, e] : entries_) {
      out += what + " (" + std::to_string(e.count) + " time(s))\n";
      for (const std::string& s : e.samples) out += "    " + s + "\n";
    }
    return out;
  }

 private:
  struct Entry {
    size_t count = 0;
    std::vector<std::string> samples;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

enum Kind {
  kInfo,
  kInclude,
  kIncludeAgain,
  kIncludeCancel,
  kRemove,
  kCompress,
  kCompressSync,
  kRestore,
  kProgress,
  kTick,
  kThumbnail,
  kOriginal,
  kConditional,
  kRange,
  kCompressedGet,
  kMalformed,
  kLibraryInclude,
  kLibraryCompress,
  kLibraryRestore,
  kLibraryThumbnail,
  kLibraryRenew,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {"info",
                                            "include",
                                            "include-again",
                                            "include-cancel",
                                            "remove",
                                            "compress",
                                            "compress-sync",
                                            "restore",
                                            "progress-subscribe",
                                            "tick",
                                            "thumbnail",
                                            "original",
                                            "conditional",
                                            "range",
                                            "compressed",
                                            "malformed",
                                            "library-include",
                                            "library-compress",
                                            "library-restore",
                                            "library-thumbnail",
                                            "library-renew"};

struct Counters {
  std::array<std::atomic<uint64_t>, kKinds> served{};
  std::atomic<uint64_t> outcomes_from_events{0}, outcomes_from_log{0};
  // An original fetched while its compression ran, whose bytes were not the
  // original's: the in-place result was already installed but not yet
  // recorded. Printed, not failed; the checks after the drain are the rule.
  std::atomic<uint64_t> mid_compression_originals_differing{0};
  std::atomic<uint64_t> sync_declined{0};

  void Count(Kind k) { served[k].fetch_add(1, std::memory_order_relaxed); }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& c : served) n += c.load();
    return n;
  }
};

struct Outcome {
  bool success = false;
  int64_t size = -1;
  std::string error;
};

// The outcome events every subscriber of ours received, by image id.
class EventBook {
 public:
  void Add(const CompressProgressResponse& e) {
    if (e.status() == CompressProgressResponse::START) return;
    std::lock_guard l(mu_);
    outcomes_[e.id()].push_back({e.status() == CompressProgressResponse::SUCCESS, e.compressed_size(), e.error()});
  }
  // The outcome of the k-th compression (from 0) of image `id`, once known.
  // A client queues an image again only after its previous outcome, so a
  // lost event leaves the later indices short, never wrong.
  std::optional<Outcome> Nth(uint64_t id, size_t k) const {
    std::lock_guard l(mu_);
    auto it = outcomes_.find(id);
    if (it == outcomes_.end() || it->second.size() <= k) return std::nullopt;
    return it->second[k];
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::vector<Outcome>> outcomes_;
};

// The outcome lines of the service's log ("[task] compress >>> PATH SIZE",
// "[task] compress !!! PATH ERROR"), by path, read as the log grows.
class LogBook {
 public:
  explicit LogBook(const std::string& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LogBook() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogBook(const LogBook&) = delete;
  LogBook& operator=(const LogBook&) = delete;
  bool ok() const { return fd_ >= 0; }

  void Poll() {
    char buf[65536];
    ssize_t n;
    std::lock_guard l(mu_);
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = partial_.find('\n')) != std::string::npos) {
        Parse(std::string_view(partial_).substr(0, eol));
        partial_.erase(0, eol + 1);
      }
    }
  }
  std::optional<Outcome> Nth(const std::string& path, size_t k) const {
    std::lock_guard l(mu_);
    auto it = outcomes_.find(path);
    if (it == outcomes_.end() || it->second.size() <= k) return std::nullopt;
    return it->second[k];
  }

 private:
  void Parse(std::string_view line) {
    static constexpr std::string_view kMark = "[task] compress ";
    const size_t at = line.find(kMark);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + kMark.size());
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return;
    const std::string_view word = rest.substr(0, sp);
    if (word != ">>>" && word != "!!!" && word != "!!!!") return;
    rest = rest.substr(sp + 1);
    const size_t end = rest.find(' ');
    std::string path(rest.substr(0, end));
    std::string tail(end == std::string_view::npos ? "" : rest.substr(end + 1));
    Outcome o;
    o.success = word == ">>>";
    if (o.success) {
      o.size = std::strtoll(tail.c_str(), nullptr, 10);
    } else {
      o.error = tail;
    }
    outcomes_[path].push_back(std::move(o));
  }

  int fd_;
  mutable std::mutex mu_;
  std::string partial_;
  std::unordered_map<std::string, std::vector<Outcome>> outcomes_;
};

struct Shared {
  int port = 0;
  Findings findings;
  Counters counters;
  EventBook events;
  std::unique_ptr<LogBook> log;
  std::atomic<bool> stop{false};
  std::atomic<bool> service_down{false};
  // Bumped whenever the progress slot may have been taken from the monitor.
  std::atomic<uint64_t> progress_generation{0};
};

void AddEvents(Shared& sh, Frames& frames) {
  for (const std::string& m : frames.Take()) {
    CompressProgressResponse e;
    if (e.ParseFromString(m)) {
      sh.events.Add(e);
    } else {
      sh.findings.Add("a progress event that is not a message", std::to_string(m.size()) + " bytes");
    }
  }
}

// The long-lived progress subscriber. It subscribes again whenever a client
// may have taken the slot, and every few seconds in any case (a client's
// subscription can reach the service after the monitor's own). The old
// subscription is read on for a moment after the new one is sent, until the
// new one holds the slot.
class Monitor {
 public:
  explicit Monitor(Shared& sh) : sh_(sh), control_([this] { Run(); }) {}
  ~Monitor() {
    done_ = true;
    control_.join();
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  struct Subscription {
    std::atomic<bool> leave{false};
    std::thread reader;
  };

  std::unique_ptr<Subscription> Subscribe() {
    auto s = std::make_unique<Subscription>();
    s->reader = std::thread([this, raw = s.get()] { Read(*raw); });
    return s;
  }
  static void Leave(std::unique_ptr<Subscription>& s) {
    s->leave = true;
    s->reader.join();
  }

  void Read(Subscription& s) {
    Wire w(sh_.port);
    if (!w.Send(Call("CompressProgress", EmptyRequest()))) return;
    Frames frames;
    Answer a = w.Read(
        Clock::now() + 24h,
        [&](std::string_view bytes) {
          frames.Feed(bytes);
          AddEvents(sh_, frames);
          return true;
        },
        [&] { return !s.leave; });
    if (a.complete && !s.leave && !sh_.service_down) {
      sh_.findings.Add("the service ended a progress stream the client kept open",
                       "status " + std::to_string(a.status) + ", grpc-status " + std::to_string(frames.code()));
    }
  }

  void Run() {
    std::unique_ptr<Subscription> current = Subscribe();
    uint64_t gen = sh_.progress_generation.load();
    auto renew_at = Clock::now() + 3s;
    while (!done_) {
      std::this_thread::sleep_for(10ms);
      if (sh_.progress_generation.load() == gen && Clock::now() < renew_at) continue;
      gen = sh_.progress_generation.load();
      renew_at = Clock::now() + 3s;
      std::unique_ptr<Subscription> next = Subscribe();
      std::this_thread::sleep_for(300ms);
      Leave(current);
      current = std::move(next);
    }
    Leave(current);
  }

  Shared& sh_;
  std::atomic<bool> done_{false};
  std::thread control_;
};

// ---------------------------------------------------------------------------
// The pictures the clients copy.

struct Pool {
  std::map<std::string, std::vector<fs::path>> by_format;  // "jpg", "png", "gif"
  std::vector<fs::path> all;
};

Pool FindPool() {
  Pool pool;
  std::set<std::string> names;
  auto add = [&](const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext == ".jpeg") ext = ".jpg";
    if (ext != ".jpg" && ext != ".png" && ext != ".gif") return;
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size == 0 || size > kLargestPicture || !names.insert(p.filename().string()).second) return;
    pool.by_format[ext.substr(1)].push_back(p);
    pool.all.push_back(p);
  };
  std::vector<fs::path> found;
  for (const char* dir : {"jpeg", "png", "gif"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(CorpusDir()) / dir, ec)) found.push_back(e.path());
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(SourceDir()) / "tests/img/fixtures", ec))
    found.push_back(e.path());
  // Sorted, so a seed picks the same pictures on every machine with the same corpus.
  std::sort(found.begin(), found.end());
  for (const fs::path& p : found) add(p);
  return pool;
}

// ---------------------------------------------------------------------------
// A client: its own folders, its record of what it included and asked for,
// and a random mix of requests.

struct Pending {
  size_t k_id = 0;    // this image's k-th compression
  size_t k_path = 0;  // this path's k-th compression, over every record of it
  bool in_place = false;
  std::string result;  // where the result goes
};

struct Image {
  int album = 0;  // the index of its album
  uint64_t id = 0;
  std::string path;
  std::string original;  // the bytes the service must serve as the original
  bool compressed = false;
  bool in_place = false;
  std::string result;  // the result's path while compressed
  std::optional<Pending> pending;
  size_t requests = 0;
  bool lost = false;  // a call about it got no answer: its state is unknown
};

struct Album {
  fs::path dir, out;
  bool included = false;
  bool lost = false;
  std::vector<Image> images;
};

std::string Describe(const Image& im) {
  return "id " + std::to_string(im.id) + " " + im.path + (im.compressed ? " compressed to " + im.result : "");
}

class Client {
 public:
  Client(int index, uint64_t seed, const Pool& pool, const fs::path& root, Shared& sh)
      : index_(index), rng_(seed * 1000003u + static_cast<uint64_t>(index)), pool_(pool), sh_(sh) {
    home_ = root / ("client-" + std::to_string(index));
    for (int i = 0; i < kAlbumsPerClient; ++i) {
      Album a;
      a.dir = home_ / ("album-" + std::to_string(i));
      a.out = home_ / ("out-" + std::to_string(i));
      albums_.push_back(std::move(a));
    }
    syncIn_ = home_ / "sync-in";
    syncOut_ = home_ / "sync-out";
    cancel_ = home_ / "cancel";
    fs::create_directories(syncIn_);
    fs::create_directories(syncOut_);
    // Enough files that an include of this folder sends progress for a
    // while before it ends; links, so they cost no space.
    for (int sub = 0; sub < 3; ++sub) {
      const fs::path d = cancel_ / ("part-" + std::to_string(sub));
      fs::create_directories(d);
      for (int i = 0; i < 12; ++i) {
        const fs::path& src = pool_.all[static_cast<size_t>(i) % pool_.all.size()];
        const fs::path dst = d / (std::to_string(i) + "-" + src.filename().string());
        std::error_code ec;
        fs::create_hard_link(src, dst, ec);
        if (ec) fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      }
    }
  }

  void Run() {
    while (!sh_.stop) {
      Settle();
      Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(0, 10)));
    }
  }

  // Applies every outcome known by now; returns the compressions still pending.
  size_t Settle() {
    size_t pending = 0;
    for (Album& a : albums_) {
      for (Image& im : a.images) {
        if (im.pending && !TrySettle(im)) ++pending;
      }
    }
    return pending;
  }

  // After the drain: the records and the files on disk agree.
  void Verify() {
    for (Album& a : albums_) {
      if (!a.included || a.lost) continue;
      for (Image& im : a.images) {
        if (im.lost) continue;
        if (im.pending) {
          Find("no outcome for a queued compression after the drain", Describe(im));
          continue;
        }
        CheckSettled(im, "after the drain");
        // In place the result replaced the file, or took a name of its own
        // and the file went; otherwise the file is the original still.
        const std::optional<std::string> at_path = ReadBytes(im.path);
        if (im.compressed && im.in_place && im.result != im.path) {
          if (at_path) Find("an image compressed in place to another format still has its file", Describe(im));
        } else if (at_path != (im.compressed && im.in_place ? ReadBytes(im.result) : im.original)) {
          Find("the file at an image's path is not what its record says", Describe(im));
        }
      }
    }
  }

  const fs::path& home() const { return home_; }

 private:
  // -- randomness
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class V>
  auto& OneOf(V& v) {
    return v[static_cast<size_t>(Uniform(0, static_cast<int>(v.size()) - 1))];
  }

  void Find(const std::string& what, const std::string& detail) {
    sh_.findings.Add(what, "client " + std::to_string(index_) + ": " + detail);
  }

  // -- the kept-alive connection for calls and fetches
  Answer Exchange(const std::string& request, std::chrono::seconds timeout = kCallTimeout) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!wire_ || !wire_->ok()) wire_ = std::make_unique<Wire>(sh_.port);
      // A send refused on a kept-alive connection reached nothing: send again.
      if (!wire_->Send(request)) {
        wire_.reset();
        continue;
      }
      Answer a = wire_->Read(Clock::now() + timeout);
      if (!a.complete || a.Header("connection") == "close") wire_.reset();
      return a;
    }
    return {};
  }
  GrpcAnswer Unary(const std::string& method, const google::protobuf::Message& m) {
    return ParseGrpc(Exchange(Call(method, m)));
  }
  // A whole answer with grpc-status 0 and one message of type M.
  template <class M>
  std::optional<M> Expect(const std::string& method, const google::protobuf::Message& req, const std::string& what) {
    GrpcAnswer g = Unary(method, req);
    M resp;
    if (!g.answered()) {
      Find(method + " got no answer", what + ": status " + std::to_string(g.http.status));
    } else if (g.code != 0 || g.messages.size() != 1 || !resp.ParseFromString(g.messages[0])) {
      Find(method + " failed", what + ": grpc-status " + std::to_string(g.code) + " " + g.message);
    } else {
      return resp;
    }
    return std::nullopt;
  }

  // -- the record
  std::vector<Image*> Images(const std::function<bool(const Image&)>& keep) {
    std::vector<Image*> out;
    for (Album& a : albums_) {
      if (!a.included || a.lost) continue;
      for (Image& im : a.images)
        if (!im.lost && keep(im)) out.push_back(&im);
    }
    return out;
  }
  size_t PendingCount() {
    return Images([](const Image& im) { return im.pending.has_value(); }).size();
  }

  bool TrySettle(Image& im) {
    const Pending& p = *im.pending;
    std::optional<Outcome> ev = sh_.events.Nth(im.id, p.k_id);
    std::optional<Outcome> lg = sh_.log->Nth(im.path, p.k_path);
    if (!ev && !lg) return false;
    if (ev && lg && ev->success != lg->success) {
      Find("the progress event and the log disagree on an outcome", Describe(im));
    }
    (ev ? sh_.counters.outcomes_from_events : sh_.counters.outcomes_from_log).fetch_add(1);
    const Outcome o = ev ? *ev : *lg;
    if (o.success) {
      if (im.compressed) Find("success reported for an image already compressed", Describe(im));
      im.compressed = true;
      im.in_place = p.in_place;
      im.result = p.result;
      std::error_code ec;
      const auto size = fs::file_size(im.result, ec);
      if (ec || static_cast<int64_t>(size) != o.size) {
        Find("the reported size is not the size of the result on disk", Describe(im) + ": reported " +
                                                                            std::to_string(o.size) + ", on disk " +
                                                                            (ec ? ec.message() : std::to_string(size)));
      }
    } else if (!im.compressed && ReadBytes(im.path) != im.original) {
      Find("a failed compression left the image's file changed", Describe(im) + ": " + o.error);
    }
    im.pending.reset();
    return true;
  }

  // The original and the compressed picture the service serves for a
  // settled image are the ones its record and the disk say.
  void CheckSettled(const Image& im, const std::string& when) {
    Answer orig = Exchange(Get("/image/" + std::to_string(im.id) + "/original"));
    if (orig.status != 200 || orig.body != im.original) {
      Find("the original served is not the image's original " + when,
           Describe(im) + ": status " + std::to_string(orig.status) + ", " + std::to_string(orig.body.size()) +
               " bytes, want " + std::to_string(im.original.size()));
    }
    Answer comp = Exchange(Get("/image/" + std::to_string(im.id) + "/compressed"));
    if (im.compressed) {
      std::optional<std::string> disk = ReadBytes(im.result);
      if (!disk || comp.status != 200 || comp.body != *disk) {
        Find("the compressed picture served is not the result on disk " + when,
             Describe(im) + ": status " + std::to_string(comp.status) + (disk ? "" : ", no result file"));
      }
    } else if (comp.status != 404) {
      Find("an image not compressed has a compressed picture " + when,
           Describe(im) + ": status " + std::to_string(comp.status));
    }
  }

  // -- the mix
  void Step() {
    auto settled = Images([](const Image& im) { return !im.pending; });
    const bool any_included = !Images([](const Image&) { return true; }).empty();
    bool can_include = false, can_remove = false;
    for (const Album& a : albums_) {
      if (a.lost) continue;
      if (!a.included) can_include = true;
      if (a.included &&
          std::none_of(a.images.begin(), a.images.end(), [](const Image& im) { return im.pending || im.lost; }))
        can_remove = true;
    }
    const bool can_compress = !settled.empty() && PendingCount() < kMaxPendingPerClient;
    std::array<double, kKinds> w{};
    w[kInfo] = 1;
    w[kInclude] = can_include ? 6 : 0;
    w[kIncludeAgain] = any_included ? 2 : 0;
    w[kIncludeCancel] = 2;
    w[kRemove] = can_remove ? 2 : 0;
    w[kCompress] = can_compress ? 14 : 0;
    w[kCompressSync] = 4;
    w[kRestore] = settled.empty() ? 0 : 6;
    w[kProgress] = 3;
    w[kTick] = 1;
    w[kThumbnail] = any_included ? 6 : 1;
    w[kOriginal] = any_included ? 8 : 0;
    w[kCompressedGet] = any_included ? 5 : 0;
    w[kMalformed] = 6;
    std::discrete_distribution<int> pick(w.begin(), w.end());
    switch (static_cast<Kind>(pick(rng_))) {
      case kInfo:
        return InfoCheck();
      case kInclude:
        return Include();
      case kIncludeAgain:
        return IncludeAgain();
      case kIncludeCancel:
        return IncludeCancel();
      case kRemove:
        return Remove();
      case kCompress:
        return Compress(settled);
      case kCompressSync:
        return CompressSync();
      case kRestore:
        return Restore(settled);
      case kProgress:
        return ProgressChurn();
      case kTick:
        return TickOnce();
      case kThumbnail:
        return Thumbnail();
      case kOriginal:
      case kConditional:
      case kRange:
        return Original();
      case kCompressedGet:
        return Compressed();
      case kMalformed:
        return Malformed();
      case kLibraryInclude:
      case kLibraryCompress:
      case kLibraryRestore:
      case kLibraryThumbnail:
      case kLibraryRenew:  // the librarian's
      case kKinds:
        break;
    }
  }

  void InfoCheck() {
    Answer a = Exchange(Get("/info"));
    if (a.status != 200 || a.body != R"({"ack":true})") {
      Find("/info did not answer", "status " + std::to_string(a.status) + " body " + a.body);
    }
    sh_.counters.Count(kInfo);
  }

  // Fresh copies of some pictures of each format; the album's folder and its
  // output folder lose whatever they held.
  void ResetAlbum(Album& a) {
    std::error_code ec;
    fs::remove_all(a.dir, ec);
    fs::remove_all(a.out, ec);
    fs::create_directories(a.dir);
    fs::create_directories(a.out);
    for (auto& [format, files] : pool_.by_format) {
      std::vector<fs::path> pick = files;
      std::shuffle(pick.begin(), pick.end(), rng_);
      for (size_t i = 0; i < std::min<size_t>(2, pick.size()); ++i)
        fs::copy_file(pick[i], a.dir / pick[i].filename(), fs::copy_options::overwrite_existing);
    }
    a.images.clear();
  }

  // An Include to its end: the final message, or nullopt.
  std::optional<IncludeProgressResponse> IncludeCall(const std::string& dir, const std::string& what) {
    IncludeRequest req;
    req.add_paths(dir);
    GrpcAnswer g = Unary("Include", req);
    if (!g.answered() || g.code != 0 || g.messages.empty()) {
      Find("Include did not end well", what + ": status " + std::to_string(g.http.status) + " grpc-status " +
                                           std::to_string(g.code) + " " + g.message);
      return std::nullopt;
    }
    IncludeProgressResponse last;
    if (!last.ParseFromString(g.messages.back()) || !last.done()) {
      Find("Include's last message is not the final one", what);
      return std::nullopt;
    }
    return last;
  }

  void Include() {
    std::vector<Album*> candidates;
    for (Album& a : albums_)
      if (!a.included && !a.lost) candidates.push_back(&a);
    Album& a = *OneOf(candidates);
    const int album = static_cast<int>(&a - albums_.data());
    ResetAlbum(a);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(a.dir)) files.insert(e.path().string());
    sh_.counters.Count(kInclude);
    std::optional<IncludeProgressResponse> done = IncludeCall(a.dir.string(), "include " + a.dir.string());
    if (!done) {
      a.lost = true;
      return;
    }
    a.included = true;
    std::set<std::string> listed;
    for (const TaskImageInfo& info : done->images()) {
      listed.insert(info.path());
      Image im;
      im.album = album;
      im.id = info.id();
      im.path = info.path();
      im.original = ReadBytes(im.path).value_or("");
      if (info.original_size() != static_cast<int64_t>(im.original.size()) || !files.contains(im.path)) {
        Find("Include listed an image that is not the file on disk", im.path);
        continue;
      }
      a.images.push_back(std::move(im));
    }
    if (listed != files) {
      Find("Include of a fresh folder did not list exactly its pictures",
           a.dir.string() + ": " + std::to_string(listed.size()) + " listed, " + std::to_string(files.size()) +
               " on disk");
    }
  }

  // An included folder, maybe while compressions run in it: the temporary
  // files of those runs are not images, so nothing is new.
  void IncludeAgain() {
    std::vector<Album*> candidates;
    for (Album& a : albums_)
      if (a.included && !a.lost) candidates.push_back(&a);
    Album& a = *OneOf(candidates);
    sh_.counters.Count(kIncludeAgain);
    std::optional<IncludeProgressResponse> done = IncludeCall(a.dir.string(), "include again " + a.dir.string());
    if (done && done->images_size() != 0) {
      Find("a second include of a folder listed new images", done->images(0).path());
    }
  }

  // The client goes away before, or while, the include answers.
  void IncludeCancel() {
    IncludeRequest req;
    req.add_paths(cancel_.string());
    Wire w(sh_.port);
    w.Send(Call("Include", req));
    const int how = Uniform(0, 2);
    if (how == 1) {
      w.Read(Clock::now() + kCallTimeout, [](std::string_view) { return false; });
    } else if (how == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(1, 80)));
    }
    sh_.counters.Count(kIncludeCancel);
  }

  void Remove() {
    std::vector<Album*> candidates;
    for (Album& a : albums_) {
      if (a.included && !a.lost &&
          std::none_of(a.images.begin(), a.images.end(), [](const Image& im) { return im.pending || im.lost; }))
        candidates.push_back(&a);
    }
    Album& a = *OneOf(candidates);
    IdsRequest req;
    for (const Image& im : a.images) req.add_ids(im.id);
    sh_.counters.Count(kRemove);
    if (!Expect<SuccessResponse>("Remove", req, a.dir.string())) {
      a.lost = true;
      return;
    }
    a.included = false;
    for (const Image& im : a.images) removed_.push_back(im.id);
    if (!a.images.empty()) {
      const Image& im = OneOf(a.images);
      Answer r = Exchange(Get("/image/" + std::to_string(im.id) + "/original"));
      if (r.status != 404) Find("a removed image is still served", Describe(im) + ": " + std::to_string(r.status));
    }
    a.images.clear();
  }

  void Compress(std::vector<Image*> settled) {
    std::shuffle(settled.begin(), settled.end(), rng_);
    const size_t room = kMaxPendingPerClient - PendingCount();
    settled.resize(std::min<size_t>({settled.size(), room, static_cast<size_t>(Uniform(1, 3))}));
    // Every request of a front end: in place (no folder, or the image's own
    // folder spelt another way), to an output folder, to WebP either way, to
    // a byte budget either way.
    const int mode = Uniform(0, 5);
    const bool to_folder = mode == 2 || (mode >= 3 && Chance(0.5));
    CompressOptions opt;
    if (mode == 3) opt.set_format("webp_lossy");
    if (mode == 4) opt.set_format("webp_lossless");
    if (mode == 5) {
      opt.set_targetsize(static_cast<uint64_t>(static_cast<double>(settled[0]->original.size()) *
                                               std::uniform_real_distribution<double>(0.5, 0.95)(rng_)));
      if (Chance(0.3)) opt.set_format("webp_lossy");  // a byte budget keeps the input's format
    }
    // One output folder per request: the images' album's.
    const Album* home = &albums_[static_cast<size_t>(settled[0]->album)];
    if (to_folder) {
      opt.set_output_dir(home->out.string());
    } else if (mode == 1) {
      opt.set_output_dir(home->dir.string() + "/.");
    }
    CompressRequest req;
    *req.mutable_options() = opt;
    std::string what = opt.ShortDebugString();
    for (Image* im : settled) {
      if (im->album != settled[0]->album) continue;
      req.add_ids(im->id);
      Pending p;
      p.k_id = im->requests++;
      p.k_path = pathRequests_[im->path]++;
      p.in_place = !to_folder;
      const fs::path base = fs::path(im->path).filename();
      p.result = to_folder ? (home->out / base).string() : im->path;
      if ((opt.format() == "webp_lossy" || opt.format() == "webp_lossless") && opt.targetsize() == 0)
        p.result += ".webp";
      im->pending = p;
      what += " " + std::to_string(im->id);
    }
    sh_.counters.Count(kCompress);
    std::optional<SuccessResponse> ok = Expect<SuccessResponse>("Compress", req, what);
    if (!ok || !ok->success()) {
      for (Image* im : settled)
        if (im->pending) im->lost = true;
    }
  }

  void CompressSync() {
    const fs::path& src = OneOf(pool_.all);
    const fs::path in = syncIn_ / src.filename();
    fs::copy_file(src, in, fs::copy_options::overwrite_existing);
    const bool in_place = Chance(0.5);
    CompressSyncRequest req;
    req.set_path(in.string());
    req.mutable_options()->set_output_dir((in_place ? syncIn_ : syncOut_).string());
    if (Chance(0.3)) req.mutable_options()->set_targetsize(fs::file_size(in) * 3 / 4);
    sh_.counters.Count(kCompressSync);
    GrpcAnswer g = Unary("CompressSync", req);
    if (!g.answered()) {
      Find("CompressSync got no answer", req.ShortDebugString());
      return;
    }
    if (g.code != 0) {  // a picture the tools refuse, a budget out of reach
      sh_.counters.sync_declined.fetch_add(1);
      return;
    }
    CompressSyncResponse resp;
    const fs::path want = (in_place ? syncIn_ : syncOut_) / src.filename();
    std::string ext = src.extension().string().substr(1);
    if (ext == "jpeg") ext = "jpg";
    std::error_code ec;
    if (g.messages.size() != 1 || !resp.ParseFromString(g.messages[0]) ||
        resp.status() != CompressSyncResponse::SUCCESS || resp.compressed_path() != want.string() ||
        resp.type() != ext || static_cast<int64_t>(fs::file_size(want, ec)) != resp.compressed_size() || ec) {
      Find("CompressSync's answer does not match the file it wrote",
           req.ShortDebugString() + " -> " + resp.ShortDebugString());
    }
  }

  void Restore(std::vector<Image*> settled) {
    std::shuffle(settled.begin(), settled.end(), rng_);
    std::stable_partition(settled.begin(), settled.end(), [](const Image* im) { return im->compressed; });
    settled.resize(std::min<size_t>(settled.size(), static_cast<size_t>(Uniform(1, 3))));
    IdsRequest req;
    for (const Image* im : settled) req.add_ids(im->id);
    if (!removed_.empty() && Chance(0.3)) req.add_ids(OneOf(removed_));  // unknown now: skipped
    sh_.counters.Count(kRestore);
    if (!Expect<SuccessResponse>("Restore", req, req.ShortDebugString())) {
      for (Image* im : settled) im->lost = true;
      return;
    }
    for (Image* im : settled) {
      if (!im->compressed) continue;
      im->compressed = false;
      if (ReadBytes(im->path) != im->original) Find("a restore did not put the original back", Describe(*im));
      if (im->result != im->path && fs::exists(im->result))
        Find("a restore left the result behind", Describe(*im) + " " + im->result);
    }
  }

  // A second subscriber takes the slot, reads a little, and leaves abruptly
  // (at times right after asking). Before it leaves it tells the monitor to
  // take the slot back, and reads on while the monitor does.
  void ProgressChurn() {
    Wire w(sh_.port);
    w.Send(Call("CompressProgress", EmptyRequest()));
    if (Chance(0.8)) {
      Frames frames;
      const int want = Uniform(1, 4);
      int got = 0;
      auto hand_back_at = Clock::now() + std::chrono::milliseconds(Uniform(50, 1500));
      bool handed_back = false;
      auto hand_back = [&] {
        sh_.progress_generation.fetch_add(1);
        handed_back = true;
        hand_back_at = Clock::now();
      };
      w.Read(
          Clock::now() + kCallTimeout,
          [&](std::string_view bytes) {
            frames.Feed(bytes);
            for (const std::string& m : frames.Take()) {
              CompressProgressResponse e;
              if (e.ParseFromString(m)) sh_.events.Add(e);
              ++got;
            }
            if (got >= want && !handed_back) hand_back();
            return true;
          },
          [&] {
            if (!handed_back && Clock::now() >= hand_back_at) hand_back();
            return !sh_.stop && Clock::now() < hand_back_at + 300ms;
          });
    }
    w.Close();
    sh_.progress_generation.fetch_add(1);
    sh_.counters.Count(kProgress);
  }

  void TickOnce() {
    Wire w(sh_.port);
    w.Send(Call("SubscribeTick", EmptyRequest()));
    Frames frames;
    bool ticked = false;
    Answer a = w.Read(Clock::now() + 30s, [&](std::string_view bytes) {
      frames.Feed(bytes);
      for (const std::string& m : frames.Take()) {
        Tick t;
        ticked = ticked || (t.ParseFromString(m) && t.timestamp() > 0);
      }
      return !ticked;
    });
    if (!ticked && !sh_.stop) Find("SubscribeTick sent no tick", "status " + std::to_string(a.status));
    sh_.counters.Count(kTick);
  }

  void Thumbnail() {
    auto all = Images([](const Image&) { return true; });
    if (all.empty() || (!removed_.empty() && Chance(0.1))) {
      if (removed_.empty()) return InfoCheck();
      const uint64_t id = OneOf(removed_);
      Answer a = Exchange(Get("/image/" + std::to_string(id) + "/thumbnail"));
      if (a.status != 404) Find("a removed image has a thumbnail", std::to_string(id));
      sh_.counters.Count(kThumbnail);
      return;
    }
    const Image& im = *OneOf(all);
    Answer a = Exchange(Get("/image/" + std::to_string(im.id) + "/thumbnail"));
    if (a.status != 200 || a.body.empty() || a.Header("content-type").rfind("image/", 0) != 0) {
      Find("a thumbnail was not served",
           Describe(im) + ": status " + std::to_string(a.status) + " type " + a.Header("content-type"));
    }
    sh_.counters.Count(kThumbnail);
  }

  void Original() {
    auto all = Images([](const Image&) { return true; });
    Image& im = *OneOf(all);
    const std::string url = "/image/" + std::to_string(im.id) + "/original";
    Answer a = Exchange(Get(url));
    sh_.counters.Count(kOriginal);
    if (im.pending) {
      // A compression of it may run: the file can be away under its
      // temporary name, or already replaced by the result.
      if (a.status != 200 && a.status != 404) Find("an original in work answered oddly", std::to_string(a.status));
      if (a.status == 200 && a.body != im.original) sh_.counters.mid_compression_originals_differing.fetch_add(1);
      return;
    }
    if (a.status != 200 || a.body != im.original) {
      Find("the original served is not the image's original",
           Describe(im) + ": status " + std::to_string(a.status) + ", " + std::to_string(a.body.size()) + " bytes");
      return;
    }
    const std::string& o = im.original;
    switch (Uniform(0, 3)) {
      case 0: {  // unchanged since the time it gave
        Answer c = Exchange(Get(url, "If-Modified-Since: " + a.Header("last-modified") + "\r\n"));
        if (c.status != 304) Find("a conditional request of an unchanged original", std::to_string(c.status));
        sh_.counters.Count(kConditional);
        break;
      }
      case 1: {  // the first bytes
        const size_t n = std::min<size_t>(o.size(), static_cast<size_t>(Uniform(1, 64)));
        Answer r = Exchange(Get(url, "Range: bytes=0-" + std::to_string(n - 1) + "\r\n"));
        if (r.status != 206 || r.body != o.substr(0, n)) Find("a range of an original", std::to_string(r.status));
        sh_.counters.Count(kRange);
        break;
      }
      case 2: {  // the last bytes
        const size_t n = std::min<size_t>(o.size(), static_cast<size_t>(Uniform(1, 64)));
        Answer r = Exchange(Get(url, "Range: bytes=-" + std::to_string(n) + "\r\n"));
        if (r.status != 206 || r.body != o.substr(o.size() - n))
          Find("a suffix range of an original", r.Header("content-range"));
        sh_.counters.Count(kRange);
        break;
      }
      default: {  // past the end
        Answer r = Exchange(Get(url, "Range: bytes=" + std::to_string(o.size() + 10) + "-\r\n"));
        if (r.status != 416) Find("a range past the end of an original", std::to_string(r.status));
        sh_.counters.Count(kRange);
        break;
      }
    }
  }

  void Compressed() {
    auto all = Images([](const Image&) { return true; });
    Image& im = *OneOf(all);
    sh_.counters.Count(kCompressedGet);
    if (!im.pending) return CheckSettled(im, "during the run");
    Answer a = Exchange(Get("/image/" + std::to_string(im.id) + "/compressed"));
    if (a.status != 200 && a.status != 404)
      Find("a compressed picture in work answered oddly", std::to_string(a.status));
  }

  // Requests no front end sends. Each has a connection of its own, as some
  // end it.
  void Malformed() {
    struct Case {
      const char* name;
      std::string request;
      bool text;
      int grpc_status;  // -1: an HTTP answer is checked instead
      int http_status;  // 0: no answer is awaited (the client leaves)
    };
    const std::string restore_frame = grpcweb::EncodeFrame(grpcweb::kDataFlag, "");
    const std::vector<Case> cases = {
        {"body cut mid-frame", Post("/Service/CompressSync", "\x00\x00\x00\x00\x64"s + "abc"), false, 13, 200},
        {"invalid base64", Post("/Service/Restore", "AAAA$$$$", "application/grpc-web-text"), true, 13, 200},
        {"unknown method", Post("/Service/Nope", restore_frame), false, 12, 200},
        {"frame over 4 MiB", Post("/Service/Restore", "\x00\x00\x40\x00\x01"s + "abc"), false, 8, 200},
        {"not a protobuf message", Post("/Service/Restore", grpcweb::EncodeFrame(grpcweb::kDataFlag, "\xff\xff\xff"s)),
         false, 13, 200},
        {"image id abc", Get("/image/abc/original"), false, -1, 404},
        {"image id -1", Get("/image/-1/thumbnail"), false, -1, 404},
        {"image id past 64 bits", Get("/image/99999999999999999999/compressed"), false, -1, 404},
        {"unknown image type", Get("/image/1/nope"), false, -1, 404},
        {"header section over the limit", "", false, -1, 431},  // made below when picked
        {"headers cut off", "POST /Service/Restore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty", false, -1, 0},
        {"body cut off",
         "POST /Service/Restore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\n"
         "Content-Length: 100\r\n\r\n\x00\x00\x00"s,
         false, -1, 0},
    };
    // The over-long header costs a megabyte a time: seldom.
    size_t i = static_cast<size_t>(Uniform(0, static_cast<int>(cases.size()) - 1));
    if (cases[i].http_status == 431 && !Chance(0.2)) i = 0;
    const Case& c = cases[i];
    sh_.counters.Count(kMalformed);
    Wire w(sh_.port);
    const bool sent = w.Send(c.http_status != 431 ? c.request
                                                  : "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                                                        std::string((1 << 20) + 1024, 'a') + "\r\n\r\n");
    if (c.http_status == 0) return;  // the client leaves half-way
    Answer a = w.Read(Clock::now() + kCallTimeout);
    if (c.http_status == 431 && (!sent || !a.complete)) return;  // the refusal may be lost to the reset
    if (c.grpc_status >= 0) {
      GrpcAnswer g = ParseGrpc(a, c.text);
      if (!g.answered() || g.code != c.grpc_status)
        Find(std::string("a malformed request: ") + c.name,
             "status " + std::to_string(a.status) + " grpc-status " + std::to_string(g.code) + " " + g.message);
    } else if (a.status != c.http_status) {
      Find(std::string("a malformed request: ") + c.name, "status " + std::to_string(a.status));
    }
  }

  int index_;
  std::mt19937_64 rng_;
  const Pool& pool_;
  Shared& sh_;
  fs::path home_, syncIn_, syncOut_, cancel_;
  std::vector<Album> albums_;
  std::vector<uint64_t> removed_;
  std::map<std::string, size_t> pathRequests_;
  std::unique_ptr<Wire> wire_;
};

// A library of many images that stays included for the whole soak, and the
// one client that works on it: it includes the library again (nothing is
// new), queues a slice of one folder for compression into that folder's own
// output folder, restores a slice, fetches thumbnails and originals, and
// now and then removes the whole library and includes it anew, which turns
// every record over. The images are hard links to one small picture per
// folder: compressing into an output folder never writes the input.
class Librarian {
 public:
  static constexpr int kFolders = 100;
  static constexpr size_t kSlice = 20;

  Librarian(uint64_t seed, Shared& sh, const fs::path& root, size_t images, const fs::path& picture)
      : rng_(seed * 7919u + 17u), sh_(sh), root_(root / "library"), images_(images) {
    const size_t per = (images + kFolders - 1) / kFolders;
    size_t made = 0;
    for (int d = 0; d < kFolders && made < images; ++d) {
      char name[16];
      std::snprintf(name, sizeof name, "d%03d", d);
      const fs::path dir = root_ / "in" / name;
      fs::create_directories(dir);
      fs::create_directories(root_ / "out" / name);
      const fs::path first = dir / "IMG_0000000.jpg";
      fs::copy_file(picture, first, fs::copy_options::overwrite_existing);
      ++made;
      for (size_t i = 1; i < per && made < images; ++i, ++made) {
        char file[32];
        std::snprintf(file, sizeof file, "IMG_%07zu.jpg", i);
        fs::create_hard_link(first, dir / file);
      }
    }
  }

  // The first inclusion; false when it failed (a finding says why).
  bool Start() { return IncludeAll(); }

  void Run() {
    while (!sh_.stop) {
      Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(50, 250)));
    }
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void Find(const std::string& what, const std::string& detail) { sh_.findings.Add(what, "librarian: " + detail); }

  GrpcAnswer Unary(const std::string& method, const google::protobuf::Message& m) {
    Wire w(sh_.port);
    if (!w.Send(Call(method, m))) return {};
    return ParseGrpc(w.Read(Clock::now() + kCallTimeout));
  }

  bool IncludeAll() {
    IncludeRequest req;
    req.add_paths((root_ / "in").string());
    GrpcAnswer g = Unary("Include", req);
    IncludeProgressResponse last;
    if (!g.answered() || g.code != 0 || g.messages.empty() || !last.ParseFromString(g.messages.back()) ||
        !last.done()) {
      Find("the library's inclusion did not end well", "grpc-status " + std::to_string(g.code));
      return false;
    }
    if (ids_.empty()) {
      if (static_cast<size_t>(last.images_size()) != images_) {
        Find("the library's inclusion did not list every image",
             std::to_string(last.images_size()) + " of " + std::to_string(images_) + Unlisted(last));
      }
      for (const TaskImageInfo& info : last.images()) ids_.push_back(info.id());
    } else if (last.images_size() != 0) {
      Find("a second inclusion of the library listed new images",
           std::to_string(last.images_size()) + ", the first " + last.images(0).path());
    }
    return true;
  }

  // Which pictures of the library an inclusion left out (a few of them), so
  // that the service's log can be searched for them.
  std::string Unlisted(const IncludeProgressResponse& last) const {
    std::set<std::string> listed;
    for (const TaskImageInfo& info : last.images()) listed.insert(info.path());
    std::string out;
    int shown = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "in")) {
      if (!e.is_regular_file() || listed.contains(e.path().string())) continue;
      out += (shown == 0 ? "; left out: " : ", ") + e.path().string();
      if (++shown == 3) break;
    }
    return out;
  }

  // A slice of one folder's ids (the ids of a folder are consecutive).
  std::vector<uint64_t> Slice() {
    const size_t per = (ids_.size() + kFolders - 1) / kFolders;
    const size_t folder = static_cast<size_t>(Uniform(0, kFolders - 1));
    const size_t from = std::min(ids_.size(), folder * per + static_cast<size_t>(Uniform(0, 50)));
    const size_t to = std::min({ids_.size(), from + kSlice, (folder + 1) * per});
    return {ids_.begin() + static_cast<long>(from), ids_.begin() + static_cast<long>(to)};
  }

  void Step() {
    if (ids_.empty()) {
      IncludeAll();
      return;
    }
    const int pick = Uniform(0, 199);
    if (pick < 70) {
      const std::vector<uint64_t> slice = Slice();
      if (slice.empty()) return;
      CompressRequest req;
      for (uint64_t id : slice) req.add_ids(id);
      // One output folder per library folder: same-named images of two
      // folders never meet in one.
      const uint64_t folderOf = (slice.front() - ids_.front()) / ((ids_.size() + kFolders - 1) / kFolders);
      char name[16];
      std::snprintf(name, sizeof name, "d%03zu", static_cast<size_t>(folderOf));
      req.mutable_options()->set_output_dir((root_ / "out" / name).string());
      sh_.counters.Count(kLibraryCompress);
      if (GrpcAnswer g = Unary("Compress", req); !g.answered() || g.code != 0) {
        Find("Compress of a library slice failed", "grpc-status " + std::to_string(g.code));
      }
    } else if (pick < 110) {
      IdsRequest req;
      for (uint64_t id : Slice()) req.add_ids(id);
      sh_.counters.Count(kLibraryRestore);
      if (GrpcAnswer g = Unary("Restore", req); !g.answered() || g.code != 0) {
        Find("Restore of a library slice failed", "grpc-status " + std::to_string(g.code));
      }
    } else if (pick < 190) {
      const uint64_t id = ids_[static_cast<size_t>(Uniform(0, static_cast<int>(ids_.size()) - 1))];
      const bool thumbnail = pick < 150;
      Wire w(sh_.port);
      w.Send(Get("/image/" + std::to_string(id) + (thumbnail ? "/thumbnail" : "/original")));
      Answer a = w.Read(Clock::now() + kCallTimeout);
      if (a.status != 200) Find("a library image was not served", std::to_string(id) + ": " + std::to_string(a.status));
      sh_.counters.Count(kLibraryThumbnail);
    } else if (pick < 198) {
      sh_.counters.Count(kLibraryInclude);
      IncludeAll();
    } else {
      // The whole library goes, and comes back under new ids.
      IdsRequest req;
      for (uint64_t id : ids_) req.add_ids(id);
      sh_.counters.Count(kLibraryRenew);
      if (GrpcAnswer g = Unary("Remove", req); !g.answered() || g.code != 0) {
        Find("Remove of the library failed", "grpc-status " + std::to_string(g.code));
        return;
      }
      ids_.clear();
      IncludeAll();
    }
  }

  std::mt19937_64 rng_;
  Shared& sh_;
  fs::path root_;
  size_t images_;
  std::vector<uint64_t> ids_;
};

// Files a compression run leaves only while it runs.
void FindTemporaryFiles(const fs::path& home, Findings& findings) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (task::looksTemporary(name) || (name.size() >= 4 && name.ends_with(".out")))
      findings.Add("a temporary file left in a client's folder", it->path().string());
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define ZEM_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_SOAK_ASAN 1
#endif
#endif

// ASan keeps freed memory in a quarantine of 256 MB before it reuses it, so
// the service's resident memory climbs until that is full (some 45 s into
// this mix) whatever the service does. The service gets a small quarantine
// instead, so the figure follows what the service holds; a quarantine size
// in the caller's ASAN_OPTIONS comes later in the text and still wins.
// Returns a note for the printed figures.
std::string BoundAsanQuarantine() {
#ifdef ZEM_SOAK_ASAN
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string v = "quarantine_size_mb=16";
  if (old != nullptr && *old != '\0') v += ":" + std::string(old);
  ::setenv("ASAN_OPTIONS", v.c_str(), 1);
  return " (ASan quarantine 16 MB unless ASAN_OPTIONS sets one)";
#else
  return "";
#endif
}

double EnvSeconds() {
  const std::string v = EnvOr("ZEM_SOAK_SECONDS", "60");
  const double s = std::strtod(v.c_str(), nullptr);
  return s > 0 ? s : 60;
}

size_t EnvImages() { return static_cast<size_t>(std::strtoull(EnvOr("ZEM_SOAK_IMAGES", "0").c_str(), nullptr, 10)); }

// Resident memory must level off: over the last half of a long mix it grows
// less than this.
constexpr double kRssLastHalfLimit = 1.05;
constexpr double kLevelOffAfter = 20 * 60;

uint64_t EnvSeed() {
  const std::string v = EnvOr("ZEM_SOAK_SEED", "");
  if (!v.empty()) return std::strtoull(v.c_str(), nullptr, 10);
  return (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

TEST(Soak, ServiceHoldsUpUnderMixedLoad) {
  const double seconds = EnvSeconds();
  const uint64_t seed = EnvSeed();
  std::printf("soak: seed %" PRIu64 " (ZEM_SOAK_SEED=%" PRIu64 " replays this mix), %.0f s, %d clients\n", seed, seed,
              seconds, kClients);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));

  const Pool pool = FindPool();
  ASSERT_FALSE(pool.all.empty()) << "no picture under " << CorpusDir() << " or tests/img/fixtures";
  ASSERT_TRUE(fs::exists(ToolDir())) << ToolDir();

  const fs::path root = fs::temp_directory_path() / ("zem-soak-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "cache");
  const std::string rss_note = BoundAsanQuarantine();
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();

  Shared sh;
  sh.port = svc.port();
  // The service's standard output is a file of ours; the log is read from it.
  std::error_code ec;
  const fs::path out_file = fs::read_symlink("/proc/" + std::to_string(svc.pid()) + "/fd/1", ec);
  sh.log = std::make_unique<LogBook>(out_file.string());
  ASSERT_TRUE(sh.log->ok()) << "cannot read the service's output " << out_file;

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(i, seed, pool, root, sh));
  const size_t library_images = EnvImages();
  std::unique_ptr<Librarian> librarian;
  if (library_images > 0) {
    const auto t = Clock::now();
    librarian = std::make_unique<Librarian>(seed, sh, root, library_images, pool.by_format.at("jpg").front());
    ASSERT_TRUE(librarian->Start()) << sh.findings.Text();
    std::printf("soak: a library of %zu images made and included in %.1f s; rss %ld kB\n", library_images, Since(t),
                RssKiB(svc.pid()));
    std::fflush(stdout);
  }

  const double sample_at = seconds >= 180 ? 60 : seconds / 3;
  const double curve_every = seconds >= 1200 ? 60 : seconds / 20;
  std::vector<std::pair<double, long>> curve;  // (seconds into the mix, kB)
  long rss_sample = -1, rss_end = -1;
  double mix_seconds = 0, drain_seconds = 0;
  const auto t0 = Clock::now();
  {
    Monitor monitor(sh);
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&c] { c->Run(); });
    if (librarian) threads.emplace_back([&librarian] { librarian->Run(); });
    while (Since(t0) < seconds) {
      std::this_thread::sleep_for(100ms);
      sh.log->Poll();
      if (rss_sample < 0 && Since(t0) >= sample_at) rss_sample = RssKiB(svc.pid());
      if (Since(t0) >= curve_every * static_cast<double>(curve.size() + 1)) {
        curve.emplace_back(Since(t0), RssKiB(svc.pid()));
        std::printf("soak.rss_curve %.0f %ld\n", curve.back().first, curve.back().second);
        std::fflush(stdout);
      }
      if (svc.Wait(0ms) >= 0) {
        sh.service_down = true;
        sh.findings.Add("the service ended during the run", "status " + std::to_string(svc.Wait(0ms)));
        break;
      }
    }
    sh.stop = true;
    for (auto& t : threads) t.join();
    mix_seconds = Since(t0);

    // The drain: every queued compression reaches its outcome.
    const auto t1 = Clock::now();
    sh.progress_generation.fetch_add(1);
    size_t pending = 0;
    while (!sh.service_down) {
      sh.log->Poll();
      pending = 0;
      for (auto& c : clients) pending += c->Settle();
      if (pending == 0 || Since(t1) > std::chrono::duration<double>(kDrainTimeout).count()) break;
      std::this_thread::sleep_for(200ms);
    }
    drain_seconds = Since(t1);
    if (pending != 0) sh.findings.Add("the queue did not drain", std::to_string(pending) + " compressions pending");
  }

  if (!sh.service_down) {
    for (auto& c : clients) c->Verify();
    Wire w(sh.port);
    w.Send(Get("/info"));
    const Answer info = w.Read(Clock::now() + kCallTimeout);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, R"({"ack":true})");
    rss_end = RssKiB(svc.pid());
  }
  for (auto& c : clients) FindTemporaryFiles(c->home(), sh.findings);

  const bool alive = svc.Wait(0ms) < 0;
  const size_t reports_before_stop = CountSanitizerReports(svc.Stdout() + svc.Stderr());
  const Counters& n = sh.counters;
  std::printf("soak: mix %.1f s, drain %.1f s\n", mix_seconds, drain_seconds);
  std::printf("soak: %" PRIu64 " requests:", n.Total());
  for (int k = 0; k < kKinds; ++k)
    std::printf(" %s %" PRIu64 "%s", kKindNames[k], n.served[k].load(), k + 1 < kKinds ? "," : "\n");
  std::printf("soak: outcomes %" PRIu64 " from the progress stream, %" PRIu64
              " from the log only; CompressSync declined %" PRIu64
              "; originals served mid-compression that differed %" PRIu64 "\n",
              n.outcomes_from_events.load(), n.outcomes_from_log.load(), n.sync_declined.load(),
              n.mid_compression_originals_differing.load());
  const double ratio = rss_sample > 0 && rss_end > 0 ? static_cast<double>(rss_end) / rss_sample : 0;
  std::printf("soak: rss %ld kB at %.0f s, %ld kB at the end, ratio %.2f (limit %.2f)%s\n", rss_sample, sample_at,
              rss_end, ratio, kRssLimit, rss_note.c_str());
  std::printf("soak: sanitizer reports %zu\n", reports_before_stop);
  // The growth over the last half of the mix. The memory swings with the
  // library's turnover, so each end of that half is the median of the
  // samples of a sixth of the mix: the one after its middle, and the last
  // one. A median, because the heap is handed back to the system after a
  // whole library is removed: the few low samples that follow say nothing of
  // a leak, and a mean lets them move the reference.
  double last_half = 0;
  {
    auto median = [&](double from, double to) {
      std::vector<double> in;
      for (const auto& [t, kb] : curve) {
        if (t > from && t <= to) in.push_back(static_cast<double>(kb));
      }
      if (in.empty()) return 0.0;
      std::sort(in.begin(), in.end());
      const size_t m = in.size() / 2;
      return in.size() % 2 != 0 ? in[m] : (in[m - 1] + in[m]) / 2;
    };
    const double sixth = mix_seconds / 6;
    const double after_middle = median(mix_seconds / 2, mix_seconds / 2 + sixth);
    const double at_end = median(mix_seconds - sixth, mix_seconds + 1);
    if (after_middle > 0 && at_end > 0) {
      last_half = at_end / after_middle;
      std::printf("soak: rss median %.0f kB after the middle, %.0f kB over the last sixth: last half grew %.1f %%\n",
                  after_middle, at_end, (last_half - 1) * 100);
    }
  }
  // For bench/soak.sh: one figure a line.
  std::printf("soak.seed %" PRIu64 "\nsoak.mix_s %.1f\nsoak.drain_s %.1f\nsoak.requests %" PRIu64
              "\nsoak.rss_sample_at_s %.0f\nsoak.rss_sample_kb %ld\nsoak.rss_end_kb %ld\nsoak.rss_ratio "
              "%.2f\nsoak.sanitizer_reports %zu\n",
              seed, mix_seconds, drain_seconds, n.Total(), sample_at, rss_sample, rss_end, ratio, reports_before_stop);
  std::printf("soak.library_images %zu\nsoak.rss_last_half %.3f\n", library_images, last_half);
  std::fflush(stdout);

  EXPECT_TRUE(alive) << "the service ended during the soak";
  EXPECT_EQ(reports_before_stop, 0u) << svc.Stderr();
  EXPECT_TRUE(sh.findings.empty()) << "seed " << seed << "\n" << sh.findings.Text();
  EXPECT_GT(rss_sample, 0);
  EXPECT_GT(rss_end, 0);
  EXPECT_LE(ratio, kRssLimit) << "resident memory grew from " << rss_sample << " kB to " << rss_end << " kB";
  if (mix_seconds >= kLevelOffAfter) {
    EXPECT_LT(last_half, kRssLastHalfLimit) << "resident memory did not level off over the last half of the mix";
  }

  // The end: SIGTERM (the service has no handler of its own), SIGKILL after
  // a while; a report at exit fails as well.
  svc.Kill(SIGTERM);
  int status = svc.Wait(30s);
  if (status < 0) {
    svc.Kill(SIGKILL);
    status = svc.Wait(30s);
    ADD_FAILURE() << "the service did not end on SIGTERM";
  }
  if (alive) {
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "exit status " << status;
  }
  const std::string output = svc.Stdout() + svc.Stderr();
  EXPECT_EQ(CountSanitizerReports(output), 0u) << svc.Stderr();

  if (!HasFailure()) {
    fs::remove_all(root, ec);
  } else {
    std::ofstream(root / "service.log") << output;
    std::printf("soak: the clients' folders and the service's output (service.log) are kept in %s\n", root.c_str());
  }
}

}  // namespace
}  // namespace zem::testing
