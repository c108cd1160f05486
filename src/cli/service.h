// The service as a child process of zem-cli: where its binary, tool folder
// and cache folder are, a free port, the start with its output kept aside,
// the wait until it answers, and the stop. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/error.h"
#include "client/client.h"
#include "util/service_lock.h"

namespace zem::cli {

// How long a started service may take to answer GET /info.
inline constexpr auto kStartTimeout = std::chrono::seconds(20);
// How long a stopped service may take to end before it is killed.
inline constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a running service (--url) may take to answer GET /info.
inline constexpr auto kReachTimeout = std::chrono::seconds(5);

// The per-user cache folder: $XDG_CACHE_HOME/zem when that is set to an
// absolute path, else $HOME/.cache/zem; "" when neither can be had.
std::string DefaultCacheDir(const char* xdg_cache_home, const char* home);

// Where the service binary and the tool folder of a zem-cli are: the service
// "zem" beside it; the tool folder of an installation (bin/zem-cli with
// lib/zem/tools) when `is_dir` finds one, else that of a build ("toolbin" in
// the build folder above src/zem-cli).
struct Layout {
  std::string service;
  std::string bin_dir;
};
Layout LayoutBeside(const std::string& cli_path, const std::function<bool(const std::string&)>& is_dir);
// The same, looking at the disk.
Layout LayoutBeside(const std::string& cli_path);
// The path of the running executable ("" when it cannot be read).
std::string SelfPath();

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
int FreePort();
// Whether something listens on (or holds) 127.0.0.1:port.
bool PortTaken(int port);

class ChildService {
 public:
  struct Options {
    std::string binary;
    std::string bin_dir;
    std::string cache_dir;
    int port = 0;
    // The child shares zem-cli's output and process group, as a program
    // run in the foreground of a terminal does; its output is not kept.
    bool foreground = false;
    // A file that gets the child's output appended as well ("" for none).
    std::string log_path;
  };

  ChildService() = default;
  ~ChildService();
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  // Starts the binary in a process group of its own (the terminal's Ctrl-C
  // reaches zem-cli, which stops the service itself), set to end with
  // zem-cli should zem-cli be killed. Its output is kept, the last lines of
  // it, for messages. In the foreground it stays in zem-cli's group and
  // writes where zem-cli does.
  Error Start(const Options& o);
  // True once the child has ended; `status` is its exit status (128 + the
  // signal when killed).
  bool Exited(int* status = nullptr);
  // Ends the child (and what it started): a terminate signal, then a kill
  // after the grace period.
  void Stop(std::chrono::milliseconds grace = kStopGrace);
  // The last lines the service wrote. Once it has ended, everything it
  // wrote is in.
  std::string OutputTail();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void Drain(int fd);

  pid_t pid_ = -1;
  bool ownGroup_ = true;
  int logFd_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = -1;
  std::thread drain_;
  std::atomic<bool> stopDrain_{false};
  mutable std::mutex mu_;
  std::string tail_;
};

// Waits until GET /info answers {"ack":true}. With a child, gives up as soon
// as it has ended and says what it printed.
Error WaitReady(client::Client& client, ChildService* child, std::chrono::milliseconds timeout,
                const client::CancelCheck& cancel);

// The service that holds the cache folder `dir` (see util/service_lock.h),
// once it answers GET /info: one that is still starting is waited for, at
// most `timeout`, and `waiting` hears of it first. `found` is nullopt when no
// service holds the folder, or none does any more.
Error ReachCacheHolder(const std::string& dir, std::chrono::milliseconds timeout, const client::CancelCheck& cancel,
                       const std::function<void(const util::CacheHolder&)>& waiting,
                       std::optional<util::CacheHolder>* found);

// Starts the service on `port` (0: a free one, tried again on another port if
// it was taken meanwhile) and waits until it answers.
Error StartService(ChildService::Options o, ChildService* child, const client::CancelCheck& cancel);

}  // namespace zem::cli
