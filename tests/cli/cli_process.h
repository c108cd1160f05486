// Runs the zem-cli binary as a child with its output in files, for the
// end-to-end tests (see support/process.h for the bounded run).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service.h"

extern char** environ;

namespace zem::testing {

inline std::string CliBinary() { return BuildDir() + "/src/zem-cli"; }

// A temporary folder removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("zem-cli-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// zem-cli as a child; HOME points into `home` so that nothing reaches the
// real home folder.
class CliProcess : public Process {
 public:
  CliProcess(const std::vector<std::string>& args, const std::string& home) : Process(OptionsFor(args, home)) {}
  int Wait(std::chrono::seconds limit) { return Process::Wait(limit); }
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    return Process::WaitForOutput(text, limit);
  }

 private:
  static Options OptionsFor(const std::vector<std::string>& args, const std::string& home) {
    static int n = 0;
    Options o;
    o.argv = {CliBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"HOME=" + home, "XDG_CACHE_HOME", "zem_debug"};
    o.output_base = home + "/run" + std::to_string(n++);
    return o;
  }
};

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs zem-cli to its end (at most `limit`).
inline CliRun RunCli(const std::vector<std::string>& args, const std::string& home,
                     std::chrono::seconds limit = std::chrono::seconds(300)) {
  CliProcess p(args, home);
  int st = p.Wait(limit);
  return {st, p.Out(), p.Err()};
}

}  // namespace zem::testing
