// Descriptor plumbing: the one owner of an open file descriptor, the one
// loop that writes a whole buffer to a descriptor, and the process's limit on
// open descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zem::util {

// Owns one file descriptor (or none, -1) and closes it when it goes. Move
// only. close(2) is never retried after EINTR: on Linux the descriptor is
// released whatever close reports, and a second close could hit a number
// another thread has just been given.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and returns close's result (0, or -1 with errno set): for a
  // file just written, a failed close can be the only sign the data was lost.
  // 0 when nothing is held.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, resuming after interruptions (EINTR) and
// short writes. False with errno set when a write fails; a write that takes
// nothing is reported as EIO rather than tried for ever.
bool WriteAll(int fd, std::string_view data);
inline bool WriteAll(int fd, const void* data, size_t size) {
  return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
}

// The soft RLIMIT_NOFILE: how many descriptors the process may hold open.
uint64_t OpenFileLimit();
// Raises the soft RLIMIT_NOFILE to the hard one (the soft limit is often
// 1,024 where the hard one is far higher, and every connection takes a
// descriptor); returns the soft limit in force afterwards.
uint64_t RaiseOpenFileLimit();

}  // namespace zem::util
