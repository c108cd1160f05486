// A fresh folder per test for the util tests that work on real files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zem::util {

// A fresh folder per test, removed afterwards (with permissions restored so
// that a denied subfolder can be removed too).
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zem-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    for (const std::string& p : chmodded_) ::chmod(p.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void File(const std::string& rel, const std::string& content = "x") {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }
  void Folder(const std::string& rel) { std::filesystem::create_directories(P(rel)); }
  void Link(const std::string& target, const std::string& rel) { std::filesystem::create_symlink(target, P(rel)); }
  void Chmod(const std::string& rel, mode_t mode) {
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
    chmodded_.push_back(P(rel));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
  std::vector<std::string> chmodded_;
};

}  // namespace zem::util
