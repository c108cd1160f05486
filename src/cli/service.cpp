#include "cli/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/printf.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/spawn.h"

extern char** environ;

namespace zem::cli {
namespace {

// The part of the service's output kept for messages.
constexpr size_t kTailBytes = 8 << 10;
// Between two GET /info tries.
constexpr auto kReadyPoll = std::chrono::milliseconds(20);
// Starts on a free port that is taken before the child binds it are tried
// again this many times.
constexpr int kPortAttempts = 3;

int ExitStatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The service's own answer to GET /info.
bool Acknowledged(const Result<client::HttpAnswer>& r) {
  return r.ok() && r.value.status == 200 && r.value.body == R"({"ack":true})";
}

}  // namespace

std::string DefaultCacheDir(const char* xdg_cache_home, const char* home) {
  if (xdg_cache_home && path::IsAbs(xdg_cache_home)) return path::Join({xdg_cache_home, "zem"});
  if (home && *home) return path::Join({home, ".cache", "zem"});
  return "";
}

Layout LayoutBeside(const std::string& cli_path, const std::function<bool(const std::string&)>& is_dir) {
  std::string dir = path::Dir(cli_path);
  std::string installed = path::Join({path::Dir(dir), "lib", "zem", "tools"});
  return {path::Join({dir, "zem"}), is_dir(installed) ? installed : path::Join({path::Dir(dir), "toolbin"})};
}

Layout LayoutBeside(const std::string& cli_path) {
  return LayoutBeside(cli_path, [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
}

std::string SelfPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The service binds with SO_REUSEADDR too, so a port that only lingers in
  // TIME_WAIT counts as free here as it does there.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  ::close(fd);
  return taken;
}

ChildService::~ChildService() { Stop(); }

Error ChildService::Start(const Options& o) {
  if (::access(o.binary.c_str(), X_OK) != 0) {
    return Error::New(Format("cannot start the service %s: %s", o.binary, util::ErrnoText(errno)));
  }
  port_ = o.port;
  exited_ = false;
  status_ = -1;
  stopDrain_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tail_.clear();
  }
  std::vector<std::string> args{o.binary,    "-port",    std::to_string(o.port), "-binDir", o.bin_dir,
                                "-cacheDir", o.cache_dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ownGroup_ = !o.foreground;
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
  if (!o.log_path.empty()) {
    logFd_ = ::open(o.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (logFd_ < 0) {
      return Error::New(Format("cannot open the service log %s: %s", o.log_path, util::ErrnoText(errno)));
    }
    // Which service, with which folders, wrote what follows.
    std::string head =
        Format("zem-cli: starting %s -port %d -binDir %s -cacheDir %s\n", o.binary, o.port, o.bin_dir, o.cache_dir);
    (void)!::write(logFd_, head.data(), head.size());
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New("pipe: " + util::ErrnoText(errno));
  util::UniqueFd outR(util::AboveStandard(out[0])), outW(util::AboveStandard(out[1]));
  if (!outR.valid() || !outW.valid()) return Error::New("pipe: " + util::ErrnoText(EMFILE));
  util::UniqueFd devnull(util::AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  util::ChildSetup child;
  child.program = argv[0];
  child.argv = argv.data();
  child.in = devnull.get();
  if (!o.foreground) {
    child.out = outW.get();
    child.err = outW.get();
  }
  child.ownGroup = ownGroup_;
  child.deathSignal = SIGTERM;
  const util::Spawned spawned = util::Spawn(child);
  if (spawned.pid < 0) {
    // Nothing runs to write to the log.
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
    if (spawned.forkFailed) return Error::New("fork: " + util::ErrnoText(spawned.errnum));
    return Error::New(Format("cannot start the service %s: %s", o.binary, util::ErrnoText(spawned.errnum)));
  }
  outW.reset();
  devnull.reset();
  pid_ = spawned.pid;
  drain_ = std::thread([this, fd = outR.release()] { Drain(fd); });
  return {};
}

void ChildService::Drain(int fd) {
  char buf[4096];
  for (;;) {
    // A process the service started may hold the pipe open after the
    // service has ended; once the child is reaped, quiet means done.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (stopDrain_) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (logFd_ >= 0) {
      // The log is a convenience: a full disk must not stop the drain.
      (void)!::write(logFd_, buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(mu_);
    tail_.append(buf, static_cast<size_t>(n));
    if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
  ::close(fd);
}

std::string ChildService::OutputTail() {
  if (Exited()) {
    // What it wrote last may still sit in the pipe.
    stopDrain_ = true;
    if (drain_.joinable()) drain_.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string t = tail_.size() > kTailBytes ? tail_.substr(tail_.size() - kTailBytes) : tail_;
  // Only whole lines, without the logger's colour escapes.
  if (tail_.size() > kTailBytes) {
    size_t nl = t.find('\n');
    if (nl != std::string::npos) t.erase(0, nl + 1);
  }
  std::string clean;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\x1b' && i + 1 < t.size() && t[i + 1] == '[') {
      size_t m = t.find('m', i);
      if (m != std::string::npos && m - i < 12) {
        i = m;
        continue;
      }
    }
    clean += t[i];
  }
  return clean;
}

bool ChildService::Exited(int* status) {
  if (pid_ <= 0) return true;
  if (!exited_) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      exited_ = true;
      status_ = ExitStatusOf(st);
    } else if (r < 0) {
      exited_ = true;  // not our child any more
    }
  }
  if (exited_ && status) *status = status_;
  return exited_;
}

void ChildService::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!Exited()) {
    // The whole group: the tool processes the service runs end with it. In
    // the foreground the service shares zem-cli's group, and its tools end
    // with it by their own parent-death signal.
    const pid_t target = ownGroup_ ? -pid_ : pid_;
    ::kill(target, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!Exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Exited()) {
      ::kill(target, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      status_ = ExitStatusOf(st);
    }
  }
  stopDrain_ = true;
  if (drain_.joinable()) drain_.join();
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
  pid_ = -1;
}

Error WaitReady(client::Client& client, ChildService* child, std::chrono::milliseconds timeout,
                const client::CancelCheck& cancel) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no answer";
  for (;;) {
    int status = 0;
    if (child && child->Exited(&status)) {
      std::string tail = child->OutputTail();
      return Error::New(Format("the service ended with exit status %d before it was ready%s%s", status,
                               tail.empty() ? "" : "; its output:\n", tail));
    }
    if (cancel && cancel()) return Error::New("interrupted");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Result<client::HttpAnswer> r = client.Get("/info", std::min(left, std::chrono::milliseconds(1000)));
    if (Acknowledged(r)) {
      // Another program on the same port would answer too: the child must
      // still be running to be the one that did.
      if (child && child->Exited()) continue;
      return {};
    }
    last = r.ok() ? Format("GET /info answered %d", r.value.status) : r.err.text();
    std::this_thread::sleep_for(kReadyPoll);
  }
  std::string where = Format("%s:%d", client.host(), client.port());
  return Error::New(Format("the service at %s did not answer within %d s (%s)", where,
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last));
}

Error ReachCacheHolder(const std::string& dir, std::chrono::milliseconds timeout, const client::CancelCheck& cancel,
                       const std::function<void(const util::CacheHolder&)>& waiting,
                       std::optional<util::CacheHolder>* found) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "it has not said where it listens";
  util::CacheHolder holder;
  bool told = false;
  for (;;) {
    Result<std::optional<util::CacheHolder>> look = util::FindCacheHolder(dir);
    if (look.err) return Error::New(Format("cannot look at the cache folder %s: %s", dir, look.err.text()));
    // Not held (any more): a service that was starting may have given up.
    if (!look.value) {
      found->reset();
      return {};
    }
    holder = *look.value;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (holder.port != 0) {
      // The port file is the holder's own while the lock is held, so what
      // answers there is that service.
      client::Client probe("127.0.0.1", holder.port);
      probe.SetCancel(cancel);
      Result<client::HttpAnswer> r =
          probe.Get("/info", std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
      if (Acknowledged(r)) {
        *found = holder;
        return {};
      }
      last = r.ok() ? Format("GET /info answered %d", r.value.status) : r.err.text();
    }
    if (cancel && cancel()) return Error::New("interrupted");
    if (left.count() <= 0) break;
    if (!told && waiting) waiting(holder);
    told = true;
    std::this_thread::sleep_for(kReadyPoll);
  }
  return Error::New(Format("%s holds the cache folder %s but did not answer within %d s (%s)",
                           util::DescribeHolder(holder), dir,
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last));
}

Error StartService(ChildService::Options o, ChildService* child, const client::CancelCheck& cancel) {
  bool chosen = o.port == 0;
  if (!chosen && PortTaken(o.port)) return Error::New(Format("port %d on 127.0.0.1 is already in use", o.port));
  Error err;
  for (int attempt = 0; attempt < (chosen ? kPortAttempts : 1); ++attempt) {
    if (chosen) {
      o.port = FreePort();
      if (o.port == 0) return Error::New("no free port on 127.0.0.1");
    }
    if (Error e = child->Start(o)) return e;
    client::Client probe("127.0.0.1", o.port);
    err = WaitReady(probe, child, kStartTimeout, cancel);
    if (!err) return {};
    child->Stop();
    // Taken between the choice and the child's bind: try another one.
    if (!(chosen && child->OutputTail().find("address already in use") != std::string::npos)) break;
  }
  return err;
}

}  // namespace zem::cli
