// Shared ground for the task tests: a private temporary tree with an input
// folder, an output folder and a cache folder, the process settings pointed
// at it and at the provisioned tool folder, corpus copies, fake tools and
// captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "support/env.h"
#include "task/task_image.h"

namespace zem::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

inline bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline mode_t Perm(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// Every file below `dir` (names only, sorted), for "nothing else was left".
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() || e.is_symlink()) names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::shared_ptr<const CompressOptions> Options(std::string outputDir = "", std::string format = "",
                                                      uint64_t targetSize = 0) {
  auto o = std::make_shared<CompressOptions>();
  o->set_output_dir(std::move(outputDir));
  o->set_format(std::move(format));
  o->set_targetsize(targetSize);
  return o;
}

// Runs `f` with file permissions checked as an unprivileged user (the test
// may run as root, who writes anywhere).
template <class F>
void AsUnprivileged(F f) {
  if (::geteuid() != 0) return f();
  ::setfsgid(65534);
  ::setfsuid(65534);
  f();
  ::setfsuid(0);
  ::setfsgid(0);
}

// Collects every log line (levelled and plain) while alive.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> Matching(std::string_view part) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const std::string& s : lines_) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TaskTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-task-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    in_ = root_ + "/in";
    out_ = root_ + "/out";
    cache_ = root_ + "/cache";
    fs::create_directories(in_);
    fs::create_directories(out_);
    saved_ = app::GetSettings();
    app::MutableSettings().BinDir = ToolDir();
    app::MutableSettings().CacheDir = cache_;
  }
  void TearDown() override {
    app::MutableSettings() = saved_;
    std::error_code ec;
    // Folders a test made read-only must become writable again to go.
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_, ec);
  }

  bool NeedCorpus() {
    if (HaveCorpus() && fs::exists(ToolDir() + "/cjpeg-mod")) return true;
    return false;
  }

  // Copies corpus/<rel> to <dir>/<name> and returns the copy's path.
  std::string Put(const std::string& rel, const std::string& name, const std::string& dir = "") {
    const std::string dst = (dir.empty() ? in_ : dir) + "/" + name;
    fs::create_directories(fs::path(dst).parent_path());
    fs::copy_file(CorpusDir() + "/" + rel, dst, fs::copy_options::overwrite_existing);
    return dst;
  }

  // A tool folder whose tools are the given shell scripts (name, body).
  std::string FakeTools(const std::vector<std::pair<std::string, std::string>>& tools) {
    const std::string dir = root_ + "/fakebin";
    fs::create_directories(dir);
    for (const auto& [name, body] : tools) {
      const std::string p = dir + "/" + name;
      std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
      ::chmod(p.c_str(), 0755);
    }
    return dir;
  }

  std::string root_, in_, out_, cache_;
  app::Settings saved_;
};

}  // namespace zem::testing
