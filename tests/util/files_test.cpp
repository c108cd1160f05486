#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zem::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder per test, removed afterwards (with permissions restored so
// that a denied subfolder can be removed too).
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    for (const std::string& p : chmodded_) ::chmod(p.c_str(), 0755);
    fs::remove_all(root_, ec);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void File(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }
  void Folder(const std::string& rel) { fs::create_directories(P(rel)); }
  void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, P(rel)); }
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

class CopyFileTest : public TempTree {};

class OpenRegularTest : public TempTree {};

// Every kind of entry an image name can stand for; only the regular file is
// read, and none of the others may block the caller (a FIFO without a writer
// would, opened the ordinary way).
TEST_F(OpenRegularTest, OnlyARegularFileOpens) {
  File("photo.jpg", "jpeg bytes");
  Link("photo.jpg", "link.jpg");
  Link("nowhere.jpg", "dangling.jpg");
  Folder("folder.jpg");
  ASSERT_EQ(::mkfifo(P("fifo.jpg").c_str(), 0644), 0);
  // A listening socket's file.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sockPath = P("socket.jpg");
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  struct Case {
    std::string path;
    const Error* want;  // null: opens
  } cases[] = {
      {P("photo.jpg"), nullptr},
      {P("link.jpg"), &errSymbolicLink},
      {P("dangling.jpg"), &errSymbolicLink},
      {P("folder.jpg"), &errNotRegularFile},
      {P("fifo.jpg"), &errNotRegularFile},
      {P("socket.jpg"), &errNotRegularFile},
      {"/dev/null", &errNotRegularFile},
  };
  for (const Case& c : cases) {
    struct stat st {};
    Result<UniqueFd> fd = OpenRegular(c.path, &st);
    if (c.want == nullptr) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.err.text();
      char buf[64];
      // Blocking reads again: the whole content comes in one read.
      EXPECT_EQ(::read(fd.value.get(), buf, sizeof buf), 10) << c.path;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 10);
    } else {
      EXPECT_TRUE(fd.err.Is(*c.want)) << c.path << ": " << fd.err.text();
      EXPECT_FALSE(fd.value.valid()) << c.path;
    }
  }
  ::close(sock);
  Result<UniqueFd> missing = OpenRegular(P("missing.jpg"));
  EXPECT_EQ(missing.err.text(), "open " + P("missing.jpg") + ": no such file or directory");
}

TEST_F(CopyFileTest, CreatesMissingFoldersAndCopiesBytes) {
  std::string big(300 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  struct Case {
    const char* what;
    std::string content;
    std::string dst;
  };
  const std::vector<Case> cases = {
      {"into two missing folder levels", "hello", "new1/new2/out.png"},
      {"larger than one read", big, "out/big.bin"},
      {"empty source", "", "out/empty"},
      {"into an existing folder", "abc", "out.png"},
  };
  for (const Case& c : cases) {
    File("src", c.content);
    ASSERT_FALSE(CopyFile(P("src"), P(c.dst))) << c.what;
    EXPECT_EQ(Read(P(c.dst)), c.content) << c.what;
  }
}

TEST_F(CopyFileTest, OverwritingKeepsOnlyNewContentAndModeOfTarget) {
  File("src", "short");
  File("dst", "a much longer previous content");
  Chmod("dst", 0600);
  ASSERT_FALSE(CopyFile(P("src"), P("dst")));
  EXPECT_EQ(Read(P("dst")), "short");
  struct stat st;
  ASSERT_EQ(::stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CopyFileTest, NewFileGets0666UnderTheMaskAndNotTheSourceMode) {
  File("src", "x");
  Chmod("src", 0755);
  const mode_t old = ::umask(022);
  const Error err = CopyFile(P("src"), P("dst"));
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(CopyFileTest, Failures) {
  File("src", "content");
  File("plain", "i am a file");
  Folder("folder");
  struct Case {
    const char* what;
    std::string src, dst;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"missing source", P("missing"), P("out/x"), "open " + P("missing") + ": no such file or directory"},
      {"destination below a file", P("src"), P("plain/x"), "open " + P("plain/x") + ": not a directory"},
      {"destination folder under a file", P("src"), P("plain/sub/x"), "open " + P("plain/sub/x") + ": not a directory"},
      {"destination is a folder", P("src"), P("folder"), "open " + P("folder") + ": is a directory"},
      {"source is a folder", P("folder"), P("out2"), "read " + P("folder") + ": is a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(CopyFile(c.src, c.dst).text(), c.want_err) << c.what;
  // A failed source open creates nothing.
  EXPECT_FALSE(fs::exists(P("out")));
}

TEST_F(CopyFileTest, RefusesToCopyAFileOntoItself) {
  File("src", "precious");
  ASSERT_EQ(::link(P("src").c_str(), P("hard").c_str()), 0);
  for (const std::string& dst : {P("src"), P("./src"), P("hard")}) {
    const Error err = CopyFile(P("src"), dst);
    EXPECT_TRUE(err) << dst;
    EXPECT_EQ(Read(P("src")), "precious") << dst;
  }
}

TEST_F(CopyFileTest, MkdirAll) {
  File("plain");
  EXPECT_FALSE(MkdirAll(P("a/b/c/")));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_FALSE(MkdirAll(P("a/b")));  // existing
  EXPECT_EQ(MkdirAll(P("plain")).text(), "mkdir " + P("plain") + ": not a directory");
  EXPECT_TRUE(MkdirAll(P("plain/x")));
}

class ReplaceFileTest : public TempTree {
 protected:
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  size_t Entries() const { return size_t(std::distance(fs::directory_iterator(root_), fs::directory_iterator())); }
};

TEST_F(ReplaceFileTest, NewContentSameModeNothingBeside) {
  File("a.png", "the old, longer content");
  Chmod("a.png", 0640);
  struct stat before;
  ASSERT_EQ(::stat(P("a.png").c_str(), &before), 0);
  ASSERT_FALSE(ReplaceFile(P("a.png"), Bytes("new")));
  EXPECT_EQ(Read(P("a.png")), "new");
  struct stat after;
  ASSERT_EQ(::stat(P("a.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name in one step
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(ReplaceFileTest, ALinkKeepsPointingAtTheNewContent) {
  Folder("real");
  File("real/a.png", "old");
  Link("real/a.png", "link.png");
  ASSERT_FALSE(ReplaceFile(P("link.png"), Bytes("new")));
  EXPECT_TRUE(fs::is_symlink(P("link.png")));
  EXPECT_EQ(Read(P("real/a.png")), "new");
  // A hard link is a second name of the old file: it keeps the old content.
  ASSERT_EQ(::link(P("real/a.png").c_str(), P("hard.png").c_str()), 0);
  ASSERT_FALSE(ReplaceFile(P("real/a.png"), Bytes("newer")));
  EXPECT_EQ(Read(P("hard.png")), "new");
}

TEST_F(ReplaceFileTest, FailuresLeaveEverythingAsItWas) {
  Folder("folder");
  EXPECT_EQ(ReplaceFile(P("missing"), Bytes("x")).text(), "open " + P("missing") + ": no such file or directory");
  EXPECT_EQ(ReplaceFile(P("folder"), Bytes("x")).text(), "replace " + P("folder") + ": not a regular file");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(ReplaceFileTest, ReadFileGivesTheWholeFile) {
  std::string big(200000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  File("big", big);
  Result<std::vector<uint8_t>> got = ReadFile(P("big"));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(got.value.begin(), got.value.end()), big);
  EXPECT_EQ(ReadFile(P("missing")).err.text(), "open " + P("missing") + ": no such file or directory");
}

class WriteFileTest : public ReplaceFileTest {};

TEST_F(WriteFileTest, CreatesOrTruncatesWithTheMode) {
  const mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    std::string before;  // "" for no file
    mode_t mode;
    std::string data;
    mode_t want_mode;
  } cases[] = {
      {"new", "", 0666, "fresh", 0644},
      {"private", "", 0600, "mine", 0600},
      {"shorter than before", "the old, longer content", 0666, "new", 0644},
      {"emptied", "something", 0666, "", 0644},
  };
  for (const Case& c : cases) {
    if (!c.before.empty()) {
      File(c.name, c.before);
      Chmod(c.name, 0644);
    }
    EXPECT_FALSE(WriteFile(P(c.name), Bytes(c.data), c.mode)) << c.name;
    EXPECT_EQ(Read(P(c.name)), c.data) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << c.name;
  }
  ::umask(mask);
}

TEST_F(WriteFileTest, ErrorsNameTheStepAndThePath) {
  Folder("folder");
  struct Case {
    std::string path, want;
  } cases[] = {
      {P("missing/a.png"), "open " + P("missing/a.png") + ": no such file or directory"},
      {P("folder"), "open " + P("folder") + ": is a directory"},
      {"/dev/full", "write /dev/full: no space left on device"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteFile(c.path, Bytes("x")).text(), c.want);
}

}  // namespace
}  // namespace zem::util
