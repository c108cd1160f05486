// One service per cache folder. A service holds an exclusive flock(2) on
// "service.lock" in its cache folder for as long as it runs (the kernel lets
// go of it however the process ends, kill -9 included) and, once it listens,
// says where in "service.port", written beside and renamed into place. Two
// services on one folder would each take the same pictures for their own and
// compress them twice; zem-cli looks here before it starts one of its own.
//
// The port file is only believed while its lock is held: a holder deletes
// the port file its killed predecessor left before anybody can look.
//
// A look takes a shared lock on the lock file for a moment. So that a service
// that is starting never takes such a look for a running service, taking and
// looking both happen under a second lock, on the cache folder itself:
// exclusive to take, shared to look.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "util/fd.h"

namespace zem::util {

inline constexpr std::string_view kServiceLockName = "service.lock";
inline constexpr std::string_view kServicePortName = "service.port";

// What the holder of a cache folder says of itself.
struct CacheHolder {
  pid_t pid = 0;  // 0 when its lock file names none
  int port = 0;   // 0 while it does not listen yet
  bool operator==(const CacheHolder&) const = default;
};

// The lock file holds "pid N\n", the port file "port P\npid N\n". The reading
// is strict (every line known, whole, in range) and gives nullopt otherwise.
std::string FormatHolder(const CacheHolder& h);
std::optional<CacheHolder> ParseHolder(std::string_view text);
// The holder for a message: "the zem service at http://127.0.0.1:P/ (pid
// N)", or one that is still starting.
std::string DescribeHolder(const CacheHolder& h);

// Another process holds the cache folder ("the cache folder is in use").
extern const Error errCacheHeld;

// The lock of one cache folder, held by the service for its whole life.
class CacheLock {
 public:
  CacheLock() = default;
  CacheLock(CacheLock&&) = default;
  CacheLock& operator=(CacheLock&&) = default;

  // Takes the lock of the cache folder `dir` (created 0700 when missing) for
  // this process. errCacheHeld when another holds it, with what that one says
  // of itself in `holder`.
  static Result<CacheLock> Take(const std::string& dir, CacheHolder* holder);
  // Writes the port file: `port` and this process's id. Into the folder that
  // was locked, whatever its path names by now.
  Error Announce(int port);
  bool held() const { return lock_.valid(); }

 private:
  UniqueFd dir_;
  UniqueFd lock_;
};

// The process that holds the cache folder `dir`, and what it says of itself;
// nullopt when none does (a folder or lock file that is not there included).
// Creates and changes nothing.
Result<std::optional<CacheHolder>> FindCacheHolder(const std::string& dir);

}  // namespace zem::util
