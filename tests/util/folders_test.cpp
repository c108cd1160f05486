// Folders for a folder picker and for output folders: what a making of a
// folder meets on the way, in words, and a listing of subfolders with their
// picture counts by the walk's rules, within its budget.
#include "util/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/files.h"

namespace zem::util {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  void File(const std::string& rel) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "x";
  }
  std::string root_;
};

TEST_F(Folders, MakeFolderWithItsParentsAndWhatStandsInTheWay) {
  File("a-file");
  fs::create_directories(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/to-folder");
  fs::create_symlink(root_ + "/a-file", root_ + "/to-file");
  fs::create_symlink(root_ + "/nowhere", root_ + "/to-nothing");
  const mode_t mask = ::umask(022);
  struct Case {
    std::string path;
    std::string error;  // "" when the folder is made (or there already)
  } cases[] = {
      {root_ + "/new/and/deeper", ""},
      {root_ + "/new/and/deeper/", ""},  // there already
      {root_ + "/to-folder/inside", ""},
      {root_ + "/./new/../other", ""},
      {"relative/path", "the path is not absolute"},
      {"", "the path is not absolute"},
      {root_ + "/a-file", "a file is in the way: " + root_ + "/a-file"},
      {root_ + "/a-file/below", "a file is in the way: " + root_ + "/a-file"},
      {root_ + "/to-file/below",
       "a symbolic link to something that is not a folder is in the way: " + root_ + "/to-file"},
      {root_ + "/to-file", "a symbolic link to something that is not a folder is in the way: " + root_ + "/to-file"},
      {root_ + "/to-nothing/below", "a symbolic link to nothing is in the way: " + root_ + "/to-nothing"},
      {root_ + std::string("/nul\0byte", 9), "the path holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MakeFolder(c.path).text(), c.error);
  }
  ::umask(mask);
  EXPECT_TRUE(fs::is_directory(root_ + "/real/inside"));
  EXPECT_TRUE(fs::is_directory(root_ + "/other"));
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/new/and").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The system's reason for the rest.
  if (::geteuid() != 0) {
    fs::create_directories(root_ + "/locked");
    ::chmod((root_ + "/locked").c_str(), 0555);
    EXPECT_EQ(MakeFolder(root_ + "/locked/x/y").text(), "mkdir " + root_ + "/locked/x: permission denied");
  }
}

TEST_F(Folders, ListsSubfoldersByNameWithTheirPictureCounts) {
  for (const char* f : {"top.jpg", "top.PNG", "notes.txt", ".hidden.gif", "b/1.jpg", "b/2.jpeg", "b/3.GIF", "b/x.txt",
                        "b/deep/4.png", "a/.only-hidden/5.png", "a/readme", "C/6.png", ".secret/7.png"}) {
    File(f);
  }
  fs::create_directories(root_ + "/empty");
  fs::create_directory_symlink(root_ + "/b", root_ + "/link-to-b");
  fs::create_symlink(root_ + "/top.jpg", root_ + "/link.jpg");  // the walk takes a link by its name
  fs::create_directories(root_ + "/folder.jpg");                // a folder, whatever its name

  const FolderListing l = ListFolder(root_ + "/");
  ASSERT_FALSE(l.err) << l.err.text();
  EXPECT_EQ(l.path, root_);
  EXPECT_EQ(l.imageCount, 4);  // top.jpg, top.PNG, .hidden.gif, link.jpg
  std::vector<std::string> names;
  for (const SubFolder& f : l.folders) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b", "empty", "folder.jpg"}));
  auto at = [&](const std::string& name) {
    for (const SubFolder& f : l.folders) {
      if (f.name == name) return f;
    }
    return SubFolder{};
  };
  EXPECT_EQ(at("b").imageCount, 3);
  EXPECT_TRUE(at("b").hasSubfolders);
  EXPECT_EQ(at("a").imageCount, 0);
  EXPECT_FALSE(at("a").hasSubfolders) << "only a hidden one";
  EXPECT_EQ(at("C").imageCount, 1);
  EXPECT_EQ(at("empty").imageCount, 0);
  for (const SubFolder& f : l.folders) EXPECT_FALSE(f.partial) << f.name;

  if (::geteuid() != 0) {
    ::chmod((root_ + "/b").c_str(), 0);
    EXPECT_EQ(ListFolder(root_).folders[2].imageCount, -1);
    ::chmod((root_ + "/b").c_str(), 0755);
  }

  struct Refusal {
    std::string path;
    std::string error;
  } refusals[] = {
      {"relative", "the path is not absolute"},
      {root_ + "/link-to-b", "a symbolic link, which is not followed"},
      {root_ + "/top.jpg", "not a folder"},
      {root_ + "/missing", "open " + root_ + "/missing: no such file or directory"},
  };
  for (const Refusal& r : refusals) {
    const FolderListing bad = ListFolder(r.path);
    EXPECT_EQ(bad.err.text(), r.error) << r.path;
    EXPECT_TRUE(bad.folders.empty());
  }
}

// The budget bounds what a listing reads beyond the folder itself: past it,
// counts are what was counted and say so.
TEST_F(Folders, CountsStopAtTheBudget) {
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 5; ++i) File("d" + std::to_string(d) + "/" + std::to_string(i) + ".jpg");
  }
  struct Case {
    const char* what;
    FolderBudget budget;
    std::vector<int64_t> counts;
    std::vector<bool> partial;
  } cases[] = {
      {"enough", {}, {5, 5, 5, 5}, {false, false, false, false}},
      {"two folders opened", {2, 1000, 1000}, {5, 5, 0, 0}, {false, false, true, true}},
      {"three entries a folder", {10, 1000, 3}, {3, 3, 3, 3}, {true, true, true, true}},
      {"eleven entries in all", {10, 11, 1000}, {5, 5, 1, 0}, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderListing l = ListFolder(root_, c.budget);
    ASSERT_EQ(l.folders.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(l.folders[i].imageCount, c.counts[i]) << i;
      EXPECT_EQ(l.folders[i].partial, c.partial[i]) << i;
    }
  }
}

TEST_F(Folders, TheHomeFolderWithItsLinksResolved) {
  fs::create_directories(root_ + "/real-home");
  fs::create_directory_symlink(root_ + "/real-home", root_ + "/home");
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", (root_ + "/home").c_str(), 1);
  EXPECT_EQ(HomeFolder(), root_ + "/real-home");
  EXPECT_FALSE(ListFolder(HomeFolder()).err);
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zem::util
