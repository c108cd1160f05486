// A blocking TCP connection with deadlines: every wait is cut into short
// slices, and a caller-supplied check between them can end it early (an
// interrupt from the terminal, a child process that died).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "util/fd.h"

namespace zem::client {

using Clock = std::chrono::steady_clock;

// Returns true when a wait should stop at once; called between short slices
// of every wait.
using CancelCheck = std::function<bool()>;

class Conn {
 public:
  // The longest single wait between two looks at the cancel check.
  static constexpr std::chrono::milliseconds kDefaultSlice{100};

  explicit Conn(std::chrono::milliseconds slice = kDefaultSlice) : slice_(slice) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Connect(const std::string& host, int port, Clock::time_point deadline, const CancelCheck& cancel);
  Error SendAll(std::string_view bytes, Clock::time_point deadline, const CancelCheck& cancel);
  // Reads what is there (waiting until the deadline); an empty result with no
  // error means the peer closed the connection. A timeout is an error that
  // Timeout() identifies.
  Result<std::string> Receive(Clock::time_point deadline, const CancelCheck& cancel);
  void Close();
  bool open() const { return fd_.valid(); }

  static const Error& Timeout();
  static const Error& Cancelled();

 private:
  // Waits for `events` on the socket in slices, checking `cancel`.
  Error Wait(short events, Clock::time_point deadline, const CancelCheck& cancel);
  std::chrono::milliseconds slice_;
  util::UniqueFd fd_;
};

}  // namespace zem::client
