#include "util/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.h"

namespace zem::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the walk on its own thread, as an inclusion does, and collects what
// the consumer receives, batch after batch.
std::vector<PathFileInfo> Walk(const std::vector<std::string>& roots) {
  Chan<std::vector<PathFileInfo>> ch;
  std::thread walker([&] {
    GrepImagesChan(ch, roots);
    ch.Close();
  });
  std::vector<PathFileInfo> got;
  for (std::vector<PathFileInfo>& batch : ch) {
    EXPECT_FALSE(batch.empty()) << "an empty batch was handed over";
    for (PathFileInfo& info : batch) got.push_back(std::move(info));
  }
  walker.join();
  return got;
}

std::vector<std::string> Paths(const std::vector<PathFileInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.Path);
  return out;
}

class WalkTest : public TempTree {
 protected:
  void MakeMixedTree() {
    File("a.png", "12345678");
    File("B.JPG");
    File("Z.PNG");
    File("c.JpEg");
    File("d.gif");
    File("e.webp");
    File("f.jpe");
    File("h.jfif");
    File("i.bmp");
    File("g");
    File("png");
    File(".png");
    File("noext.");
    File(".hidden/x.gif");
    File("sub/z.png");
    File("sub/y.txt");
    File("x.jpg/inner.gif");  // a folder named like an image
    Link("a.png", "link_file.png");
    Link("sub", "link_dir");
    Link("sub", "link_dir.png");
    Link("nowhere", "dangling.gif");
  }
  // In byte order of names at every level, depth first.
  std::vector<std::string> MixedTreeImages(const std::string& prefix) {
    std::vector<std::string> out;
    for (const char* rel : {".hidden/x.gif", ".png", "B.JPG", "Z.PNG", "a.png", "c.JpEg", "d.gif", "dangling.gif",
                            "link_dir.png", "link_file.png", "sub/z.png", "x.jpg/inner.gif"}) {
      out.push_back(prefix + rel);
    }
    return out;
  }
};

TEST_F(WalkTest, SendsImagesInByteOrderDepthFirst) {
  MakeMixedTree();
  EXPECT_EQ(Paths(Walk({root_})), MixedTreeImages(root_ + "/"));
}

// A large folder's images have their metadata looked up ahead, on several
// threads: every entry still gets its own, links unfollowed, in name order.
TEST_F(WalkTest, LargeFolderMetadataIsEachEntryOwn) {
  File("big.bin", std::string(5000, 'x'));
  Folder("f");
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f/%03d.%s", i, i % 3 == 0 ? "JPG" : "png");
    if (i % 7 == 0) {
      Link(P("big.bin"), name);
    } else {
      File(name, std::string(static_cast<size_t>(i), 'a'));
    }
    want.push_back(P(name));
  }
  File("f/skip.txt");
  const auto got = Walk({P("f")});
  EXPECT_EQ(Paths(got), want);
  for (const PathFileInfo& info : got) {
    struct stat st {};
    ASSERT_EQ(::lstat(info.Path.c_str(), &st), 0) << info.Path;
    EXPECT_EQ(info.FileInfo.Size, int64_t(st.st_size)) << info.Path;
    EXPECT_EQ(info.FileInfo.Mode, st.st_mode) << info.Path;
    EXPECT_EQ(info.FileInfo.Name, fs::path(info.Path).filename().string());
  }
}

TEST_F(WalkTest, PathsBelowARootAreCleaned) {
  MakeMixedTree();
  for (const std::string& root : {root_ + "/", root_ + "//", root_ + "/.", root_ + "/sub/.."}) {
    EXPECT_EQ(Paths(Walk({root})), MixedTreeImages(root_ + "/")) << "root " << root;
  }
}

TEST_F(WalkTest, RelativeDotRootGivesBareNames) {
  File("a.png");
  File("s/b.gif");
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const auto got = Paths(Walk({".", "./"}));
  fs::current_path(cwd);
  EXPECT_EQ(got, (std::vector<std::string>{"a.png", "s/b.gif", "a.png", "s/b.gif"}));
}

TEST_F(WalkTest, MetadataIsTheEntryOwnNotFollowed) {
  MakeMixedTree();
  const auto got = Walk({root_});
  std::map<std::string, FileInfo> by_name;
  for (const auto& i : got) by_name[i.FileInfo.Name] = i.FileInfo;

  EXPECT_EQ(by_name["a.png"].Size, 8);
  EXPECT_TRUE(S_ISREG(by_name["a.png"].Mode));
  EXPECT_FALSE(by_name["a.png"].IsDir);
  // A link is described by itself: its size is the length of its target.
  EXPECT_TRUE(S_ISLNK(by_name["link_file.png"].Mode));
  EXPECT_EQ(by_name["link_file.png"].Size, int64_t(std::string("a.png").size()));
  EXPECT_TRUE(S_ISLNK(by_name["link_dir.png"].Mode));
  EXPECT_FALSE(by_name["link_dir.png"].IsDir);
  EXPECT_TRUE(S_ISLNK(by_name["dangling.gif"].Mode));

  struct stat st;
  ASSERT_EQ(::lstat(P("a.png").c_str(), &st), 0);
  EXPECT_EQ(by_name["a.png"].ModTime.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(by_name["a.png"].ModTime.tv_nsec, st.st_mtim.tv_nsec);
}

TEST_F(WalkTest, RootsTable) {
  MakeMixedTree();
  struct Case {
    const char* what;
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"file root keeps its exact text", {root_ + "/sub/../B.JPG"}, {root_ + "/sub/../B.JPG"}},
      {"non-image file root", {P("g"), P("e.webp")}, {}},
      {"missing root is skipped", {P("missing"), P("sub")}, {P("sub/z.png")}},
      {"root given twice is walked twice", {P("sub"), P("sub")}, {P("sub/z.png"), P("sub/z.png")}},
      {"file reached through two roots", {P("sub/z.png"), P("sub")}, {P("sub/z.png"), P("sub/z.png")}},
      {"link to a folder as root is not entered", {P("link_dir")}, {}},
      {"link with an image name as root is sent", {P("link_dir.png")}, {P("link_dir.png")}},
      {"folder named like an image is entered", {P("x.jpg")}, {P("x.jpg/inner.gif")}},
      {"trailing slash on a file root", {P("a.png") + "/"}, {}},
      {"no roots", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Paths(Walk(c.roots)), c.want) << c.what;
}

// What InspectRoot says of a root is what the walk does with it: an image
// file is sent as it is, a folder is entered, the rest gives nothing.
TEST_F(WalkTest, InspectRootAgreesWithTheWalk) {
  MakeMixedTree();
  struct Case {
    std::string root;
    RootKind kind;
    std::string err;  // part of the error text, "" for none
  } cases[] = {
      {P("a.png"), RootKind::kImageFile, ""},
      {P("link_dir.png"), RootKind::kImageFile, ""},
      {P("dangling.gif"), RootKind::kImageFile, ""},
      {P("g"), RootKind::kOtherFile, ""},
      {P("e.webp"), RootKind::kOtherFile, ""},
      {P("sub"), RootKind::kFolder, ""},
      {P("x.jpg"), RootKind::kFolder, ""},
      {P("link_dir"), RootKind::kLinkToFolder, ""},
      {P("missing"), RootKind::kMissing, "lstat " + P("missing") + ": no such file or directory"},
      {P("a.png/inner.png"), RootKind::kMissing, "not a directory"},
      {P("a.png") + "/", RootKind::kMissing, "not a directory"},
      {"", RootKind::kMissing, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    RootInfo info = InspectRoot(c.root);
    EXPECT_EQ(info.kind, c.kind);
    if (c.err.empty()) {
      EXPECT_TRUE(info.err.ok()) << info.err.text();
    } else {
      EXPECT_NE(info.err.text().find(c.err), std::string::npos) << info.err.text();
    }
    const std::vector<std::string> walked = Paths(Walk({c.root}));
    if (c.kind == RootKind::kImageFile) {
      EXPECT_EQ(walked, std::vector<std::string>{c.root});
    } else if (c.kind == RootKind::kFolder) {
      EXPECT_FALSE(walked.empty());
    } else {
      EXPECT_TRUE(walked.empty());
    }
  }
}

// The walk waits for its consumer: it cannot finish while batches remain
// untaken, and a slow consumer still gets everything in order. Enough files
// for several full batches.
TEST_F(WalkTest, RunsAtTheConsumersPace) {
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    char rel[16];
    std::snprintf(rel, sizeof rel, "p%04d.png", i);
    File(rel);
    want.push_back(P(rel));
  }
  Chan<std::vector<PathFileInfo>> ch;
  std::atomic<bool> finished{false};
  std::thread walker([&] {
    GrepImagesChan(ch, {root_});
    finished = true;
    ch.Close();
  });
  std::vector<std::string> got;
  int batches = 0;
  for (std::vector<PathFileInfo>& batch : ch) {
    ++batches;
    for (PathFileInfo& info : batch) got.push_back(info.Path);
    if (got.size() < want.size()) {
      std::this_thread::sleep_for(15ms);
      EXPECT_FALSE(finished.load()) << "walk finished with records not yet taken";
    }
  }
  walker.join();
  EXPECT_EQ(got, want);
  EXPECT_GE(batches, 3);
}

TEST_F(WalkTest, ReturnsWhenTheConsumerCloses) {
  for (int i = 0; i < 1500; ++i) File("p" + std::to_string(i) + ".png");
  Chan<std::vector<PathFileInfo>> ch;
  std::thread walker([&] { GrepImagesChan(ch, {root_, root_}); });
  ASSERT_TRUE(ch.Receive().has_value());
  ch.Close();
  walker.join();  // would hang if the walk kept trying to send
}

TEST_F(WalkTest, VeryDeepTree) {
  std::string rel;
  for (int i = 0; i < 100; ++i) rel += (i ? "/d" : "d") + std::to_string(i % 10);
  File(rel + "/deep.gif");
  File(rel.substr(0, rel.find('/')) + "/~after.png");  // walked after the whole nest
  File("z.png");
  EXPECT_EQ(Paths(Walk({root_})), (std::vector<std::string>{P(rel + "/deep.gif"), P("d0/~after.png"), P("z.png")}));
}

// Runs the walk as an unprivileged user, so that permission bits deny; as
// root that means a forked child that drops to "nobody". Returns the paths,
// or nothing when the denial cannot be arranged.
std::optional<std::vector<std::string>> WalkDenied(const std::vector<std::string>& roots) {
  if (::geteuid() != 0) return Paths(Walk(roots));
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::string out;
    for (const std::string& p : Paths(Walk(roots))) out += p + "\n";
    const bool ok = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(WalkTest, UnreadableEntryEndsOnlyItsRoot) {
  File("one/a.png");
  Folder("one/b");
  File("one/b/inside.png");
  File("one/c.png");
  File("two/a.png");
  Folder("two/b");
  File("two/b/inside.png");
  File("two/b/z.txt");
  File("two/c.png");
  File("three/d.png");
  // As two, with a folder large enough that its images' metadata is looked
  // up ahead, on several threads.
  File("four/a.png");
  for (int i = 0; i < 300; ++i) File("four/b/" + std::to_string(i) + ".png");
  File("four/c.png");
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"one", "two", "three", "four"}) Chmod(d, 0755);
  for (const char* f : {"one/a.png", "one/c.png", "two/a.png", "two/c.png", "three/d.png", "four/a.png", "four/c.png"})
    Chmod(f, 0644);
  Chmod("one/b", 0000);   // cannot be listed
  Chmod("two/b", 0444);   // listed, but its entries' metadata cannot be read
  Chmod("four/b", 0444);  // the same

  const auto got = WalkDenied({P("one"), P("two"), P("three"), P("four")});
  if (!got) GTEST_SKIP() << "running as root and could not drop to an unprivileged user; denial cannot be tested";
  EXPECT_EQ(*got, (std::vector<std::string>{P("one/a.png"), P("two/a.png"), P("three/d.png"), P("four/a.png")}));
}

TEST_F(WalkTest, UnreadableRootIsSkipped) {
  File("locked/a.png");
  File("open/b.png");
  ::chmod(root_.c_str(), 0755);
  Chmod("open", 0755);
  Chmod("open/b.png", 0644);
  Chmod("locked", 0000);
  const auto got = WalkDenied({P("locked"), P("open")});
  if (!got) GTEST_SKIP() << "running as root and could not drop to an unprivileged user; denial cannot be tested";
  EXPECT_EQ(*got, (std::vector<std::string>{P("open/b.png")}));
}

TEST(HasImageExtensionTest, Table) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"a.png", true},  {"a.PNG", true},    {"a.jpg", true},      {"a.JpG", true},   {"a.jpeg", true},
      {"a.JPEG", true}, {"a.gif", true},    {"a.GiF", true},      {".png", true},    {"a.b.gif", true},
      {"png", false},   {"a.jpe", false},   {"a.jfif", false},    {"a.webp", false}, {"a.bmp", false},
      {"a", false},     {"a.", false},      {"a.png.txt", false}, {"a.pngx", false}, {"a.pn", false},
      {"apng", false},  {"a.jpeg ", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasImageExtension(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zem::util
