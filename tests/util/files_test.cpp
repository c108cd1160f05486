#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "temp_tree.h"

namespace zem::util {
namespace {

namespace fs = std::filesystem;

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
