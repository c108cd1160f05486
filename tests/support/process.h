// A child process for tests: any program with its arguments, environment
// changes and working folder, its output in files, in a process group of its
// own (so a script and everything it starts can be signalled at once), and
// a bounded wait: a run that outlives its limit is killed, and the test
// reports it as a hang. Also the output of a shell command, and a process's
// resident memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"

extern char** environ;

namespace zem::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // NAME=VALUE entries set over the inherited environment; a bare NAME
    // removes that variable.
    std::vector<std::string> env;
    std::string cwd;          // "" for the test's own
    std::string output_base;  // standard output in <base>.out, errors in <base>.err
  };

  explicit Process(Options o) : base_(std::move(o.output_base)) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& change : o.env) {
        std::string name = change.substr(0, change.find('='));
        if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
      }
      if (!replaced) envs.push_back(entry);
    }
    for (const auto& change : o.env)
      if (change.find('=') != std::string::npos) envs.push_back(change);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> av, ev;
    for (auto& a : o.argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawn(&pid_, o.argv[0].c_str(), &fa, &attr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && status_ < 0) ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  std::string Out() const { return ReadFileText(base_ + ".out"); }
  std::string Err() const { return ReadFileText(base_ + ".err"); }
  // The signal to the child alone, or to its whole process group.
  void Signal(int sig) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  }
  void SignalGroup(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }

  // The exit status (128 + signal when killed by one); -1 when the run did
  // not end within the limit, in which case its group is killed.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -2;
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Reaped()) return status_;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = 999;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until standard output holds `text`; false after the limit or when
  // the run has ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      if (Reaped()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  bool Reaped() {
    if (status_ >= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  std::string base_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Standard output of a shell command; `status` gets pclose's result.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The resident memory of a process in kB (VmRSS), -1 when unknown.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace zem::testing
