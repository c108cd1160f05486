#include "util/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace zem::util {
namespace {

namespace fs = std::filesystem;

class ReplaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    Result<OpenFolder> f = OpenFolder::Open(root_);
    ASSERT_TRUE(f.ok()) << f.err.text();
    dir_ = std::move(f.value);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string P(const std::string& name) const { return root_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(P(name), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(P(name))); }
  FileIdentity IdentityOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(P(name).c_str(), &st), 0);
    return FileIdentity::Of(st);
  }

  std::string root_;
  OpenFolder dir_;
  UniqueFd writer_;  // another program's handle, open for writing
};

// What a user may do to a picture between the moment a run looked at it and
// the moment its result is to take the picture's place.
struct UserAct {
  const char* what;
  std::function<void(ReplaceTest&)> act;
  const Error* want;  // null: nothing happened, the result goes in
  const char* left;   // what the name holds afterwards ("" for nothing)
};

TEST_F(ReplaceTest, AResultReplacesOnlyTheFileItWasMadeFrom) {
  const UserAct acts[] = {
      {"nothing", [](ReplaceTest&) {}, nullptr, "result"},
      {"an edit through an open handle (same inode, same size)",
       [](ReplaceTest& t) {
         std::fstream f(t.P("x.jpg"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "E";
       },
       &errFileChanged, "Eriginal"},
      {"a save through a new file and a rename",
       [](ReplaceTest& t) {
         t.Write("x.jpg.new", "saved");
         fs::rename(t.P("x.jpg.new"), t.P("x.jpg"));
       },
       &errFileChanged, "saved"},
      {"a save that puts the old times back",
       [](ReplaceTest& t) {
         struct stat st {};
         ::stat(t.P("x.jpg").c_str(), &st);
         t.Write("x.jpg", "Original");  // same length
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, t.P("x.jpg").c_str(), times, 0);
       },
       &errFileChanged, "Original"},
      {"a delete", [](ReplaceTest& t) { fs::remove(t.P("x.jpg")); }, &errFileGone, ""},
      {"an editor holding it open for writing, nothing written yet",
       [](ReplaceTest& t) { t.writer_.reset(::open(t.P("x.jpg").c_str(), O_WRONLY | O_CLOEXEC)); }, &errFileInUse,
       "original"},
  };
  for (const UserAct& a : acts) {
    SCOPED_TRACE(a.what);
    Write("x.jpg", "original");
    Write("tmp.out", "result");
    const FileIdentity started = IdentityOf("x.jpg");
    a.act(*this);
    Error err = ReplaceIfUnchanged(dir_, "tmp.out", "x.jpg", started);
    if (a.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_FALSE(Exists("tmp.out")) << "the replaced file is deleted";
    } else {
      EXPECT_TRUE(err.Is(*a.want)) << err.text();
      EXPECT_EQ(Read("tmp.out"), "result") << "the caller keeps its file";
    }
    EXPECT_EQ(Exists("x.jpg") ? Read("x.jpg") : "", a.left);
    writer_.reset();
    fs::remove(P("tmp.out"));
  }
}

TEST_F(ReplaceTest, ANewFileNeverReplacesOne) {
  Write("tmp.out", "result");
  EXPECT_TRUE(InstallNew(dir_, "tmp.out", "b.jpg").ok());
  EXPECT_EQ(Read("b.jpg"), "result");
  EXPECT_FALSE(Exists("tmp.out"));

  Write("tmp.out", "second");
  EXPECT_TRUE(InstallNew(dir_, "tmp.out", "b.jpg").Is(errNameTaken));
  EXPECT_EQ(Read("b.jpg"), "result");
  EXPECT_EQ(Read("tmp.out"), "second");
}

TEST_F(ReplaceTest, RemovingTakesOnlyTheExpectedFile) {
  Write("x.jpg", "original");
  FileIdentity started = IdentityOf("x.jpg");
  EXPECT_TRUE(RemoveIfUnchanged(dir_, "x.jpg", started, "aside.out").ok());
  EXPECT_FALSE(Exists("x.jpg"));
  EXPECT_FALSE(Exists("aside.out"));

  Write("x.jpg", "original");
  started = IdentityOf("x.jpg");
  Write("x.jpg", "edited!!");
  EXPECT_TRUE(RemoveIfUnchanged(dir_, "x.jpg", started, "aside.out").Is(errFileChanged));
  EXPECT_EQ(Read("x.jpg"), "edited!!");
  EXPECT_FALSE(Exists("aside.out"));

  Write("x.jpg", "original");
  started = IdentityOf("x.jpg");
  writer_.reset(::open(P("x.jpg").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(RemoveIfUnchanged(dir_, "x.jpg", started, "aside.out").Is(errFileInUse));
  EXPECT_EQ(Read("x.jpg"), "original");
  writer_.reset();

  fs::remove(P("x.jpg"));
  EXPECT_TRUE(RemoveIfUnchanged(dir_, "x.jpg", started, "aside.out").Is(errFileGone));
}

TEST_F(ReplaceTest, TheFolderKnowsWhenItMoved) {
  EXPECT_TRUE(dir_.StillAtPath());
  Write("a.jpg", "x");
  const std::string moved = root_ + "-moved";
  fs::rename(root_, moved);
  EXPECT_FALSE(dir_.StillAtPath());
  // Steps still reach the folder where it is now.
  EXPECT_TRUE(dir_.Lstat("a.jpg").ok());
  EXPECT_TRUE(dir_.Remove("a.jpg").ok());
  fs::rename(moved, root_);
  EXPECT_TRUE(dir_.StillAtPath());
}

}  // namespace
}  // namespace zem::util
