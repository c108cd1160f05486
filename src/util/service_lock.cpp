#include "util/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "util/files.h"
#include "util/paths.h"

namespace zem::util {
namespace {

// Longer than any text FormatHolder makes: what is longer is not ours.
constexpr size_t kMaxHolderText = 64;
// The port file while it is written; only the holder writes it.
constexpr std::string_view kPortScratch = "service.port.new";

int Flock(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// The folder's own lock, between taking and looking. A file system that
// cannot lock a folder (NFS emulates flock with record locks, which need a
// file open for writing) goes without: then a look that coincides with a
// start can make that start refuse, which says so and is tried again.
class Gate {
 public:
  Gate(int dirFd, int op) : fd_(dirFd), held_(Flock(dirFd, op) == 0) {}
  ~Gate() {
    if (held_) Flock(fd_, LOCK_UN);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  int fd_;
  bool held_;
};

std::string ReadSmall(int fd) {
  char buf[kMaxHolderText + 1];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// What the holder of `lockFd` says: the pid its lock file names, and the port
// of its port file when that names the same process.
CacheHolder ReadHolder(int dirFd, int lockFd) {
  CacheHolder h;
  if (auto own = ParseHolder(ReadSmall(lockFd))) h.pid = own->pid;
  const UniqueFd port(::openat(dirFd, std::string(kServicePortName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!port.valid()) return h;
  auto said = ParseHolder(ReadSmall(port.get()));
  if (said && said->port != 0 && (h.pid == 0 || said->pid == h.pid)) {
    h.port = said->port;
    h.pid = said->pid;
  }
  return h;
}

bool ParseNumber(std::string_view s, int64_t max, int64_t* out) {
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

const Error errCacheHeld = Error::New("the cache folder is in use");

std::string FormatHolder(const CacheHolder& h) {
  std::string text;
  if (h.port != 0) text += "port " + std::to_string(h.port) + "\n";
  if (h.pid != 0) text += "pid " + std::to_string(h.pid) + "\n";
  return text;
}

std::optional<CacheHolder> ParseHolder(std::string_view text) {
  if (text.empty() || text.size() > kMaxHolderText || text.back() != '\n') return std::nullopt;
  CacheHolder h;
  bool port = false, pid = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, sp);
    int64_t v = 0;
    if (name == "port" && !port && !pid && ParseNumber(line.substr(sp + 1), 65535, &v)) {
      port = true;
      h.port = static_cast<int>(v);
    } else if (name == "pid" && !pid && ParseNumber(line.substr(sp + 1), INT32_MAX, &v)) {
      pid = true;
      h.pid = static_cast<pid_t>(v);
    } else {
      return std::nullopt;
    }
  }
  return h;
}

std::string DescribeHolder(const CacheHolder& h) {
  const std::string pid = h.pid != 0 ? " (pid " + std::to_string(h.pid) + ")" : "";
  if (h.port == 0) return "a zem service that is still starting" + pid;
  return "the zem service at http://127.0.0.1:" + std::to_string(h.port) + "/" + pid;
}

Result<CacheLock> CacheLock::Take(const std::string& dir, CacheHolder* holder) {
  if (Error e = MkdirAll(dir, 0700)) return e;
  CacheLock l;
  l.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!l.dir_.valid()) return PathError("open", dir, errno);
  const std::string lockPath = path::Join({dir, kServiceLockName});
  const Gate gate(l.dir_.get(), LOCK_EX);
  // Close-on-exec: a tool the service runs must not carry the lock along,
  // nor keep it after the service has ended.
  l.lock_.reset(
      ::openat(l.dir_.get(), std::string(kServiceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l.lock_.valid()) return PathError("open", lockPath, errno);
  if (Flock(l.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    if (saved != EWOULDBLOCK) return PathError("lock", lockPath, saved);
    if (holder) *holder = ReadHolder(l.dir_.get(), l.lock_.get());
    return errCacheHeld;
  }
  // Still under the folder's lock, so no look sees the old port file, or a
  // lock file without our pid.
  if (::unlinkat(l.dir_.get(), std::string(kServicePortName).c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", path::Join({dir, kServicePortName}), errno);
  }
  const std::string own = FormatHolder({.pid = ::getpid()});
  if (::ftruncate(l.lock_.get(), 0) != 0 || ::pwrite(l.lock_.get(), own.data(), own.size(), 0) < 0) {
    return PathError("write", lockPath, errno);
  }
  return l;
}

Error CacheLock::Announce(int port) {
  const std::string text = FormatHolder({.pid = ::getpid(), .port = port});
  const std::string scratch(kPortScratch), name(kServicePortName);
  UniqueFd out(::openat(dir_.get(), scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return PathError("open", scratch, errno);
  auto fail = [&](std::string_view op, int errnum) {
    ::unlinkat(dir_.get(), scratch.c_str(), 0);
    return PathError(op, scratch, errnum);
  };
  if (!WriteAll(out.get(), text)) return fail("write", errno);
  if (out.Close() != 0) return fail("close", errno);
  // A reader sees the old file (or none) or the whole new one. Not synced: it
  // means something only while this process lives.
  if (::renameat(dir_.get(), scratch.c_str(), dir_.get(), name.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<std::optional<CacheHolder>> FindCacheHolder(const std::string& dir) {
  const std::optional<CacheHolder> none;
  const UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) {
    if (errno == ENOENT) return none;
    return PathError("open", dir, errno);
  }
  const Gate gate(d.get(), LOCK_SH);
  const UniqueFd lock(::openat(d.get(), std::string(kServiceLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!lock.valid()) {
    if (errno == ENOENT) return none;
    return PathError("open", path::Join({dir, kServiceLockName}), errno);
  }
  if (Flock(lock.get(), LOCK_SH | LOCK_NB) == 0) {
    Flock(lock.get(), LOCK_UN);
    return none;
  }
  if (errno != EWOULDBLOCK) return PathError("lock", path::Join({dir, kServiceLockName}), errno);
  return std::optional<CacheHolder>(ReadHolder(d.get(), lock.get()));
}

}  // namespace zem::util
