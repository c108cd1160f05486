// The compression flow of one record and of one file, on corpus images with
// the real tools (and fake ones where a real tool cannot fail on demand):
// what lies on disk afterwards, what the record says, and what was printed.
#include "task/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "task/backups.h"
#include "task/errors.h"
#include "task/task_image.h"
#include "task_fixture.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/walk.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::AsUnprivileged;
using zem::testing::CorpusDir;
using zem::testing::Exists;
using zem::testing::Listing;
using zem::testing::LogLines;
using zem::testing::Options;
using zem::testing::Perm;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

TEST(CompressArithmetic, BudgetIsNinetyFivePercentTruncated) {
  const struct {
    uint64_t target;
    int64_t budget;
  } cases[] = {{0, 0}, {1, 0}, {20, 19}, {21, 19}, {1000, 950}, {12345, 11727}, {1u << 20, 996147}};
  for (const auto& c : cases) EXPECT_EQ(targetBudget(c.target), c.budget) << c.target;
  // Budget plus tolerance gives back the requested size, up to truncation.
  EXPECT_DOUBLE_EQ(950 * (1 + kTargetSizeTolerance), 1000.0);
}

TEST(CompressArithmetic, SearchOptionsByFormat) {
  auto o = std::make_shared<CompressOptions>();
  o->set_targetwidth(800);
  o->set_targetheight(600);
  const struct {
    const char* format;
    int64_t init, min, max;
  } cases[] = {{"jpg", 67, 20, 100}, {"png", 0, 0, 0}, {"gif", 0, 0, 0}};
  for (const auto& c : cases) {
    CompressOption got = targetOptionFor(c.format, o.get());
    EXPECT_EQ(got.targetWidth, 800) << c.format;
    EXPECT_EQ(got.targetHeight, 600) << c.format;
    EXPECT_EQ(got.initQuality, c.init) << c.format;
    EXPECT_EQ(got.minQuality, c.min) << c.format;
    EXPECT_EQ(got.maxQuality, c.max) << c.format;
  }
  EXPECT_EQ(targetOptionFor("jpg", nullptr).targetWidth, 0);
}

TEST(CompressArithmetic, TemporaryNames) {
  const struct {
    const char *in, *filename, *workInput, *installName;
  } cases[] = {
      {"/a/b.JPG", "U.JPG", "/w/U.JPG", "U.JPG.out"},
      {"/a/b.png", "U.png", "/w/U.png", "U.png.out"},
      {"/a/b", "U", "/w/U", "U.out"},
      {"/a.d/b", "U", "/w/U", "U.out"},  // the extension is the last element's
      {"/a/.x.tar.gif", "U.gif", "/w/U.gif", "U.gif.out"},
      {"b.png", "U.png", "/w/U.png", "U.png.out"},
  };
  for (const auto& c : cases) {
    TempNames n = tempNamesOf(c.in, "/w", "U");
    EXPECT_EQ(n.filename, c.filename) << c.in;
    EXPECT_EQ(n.workInput, c.workInput) << c.in;
    EXPECT_EQ(n.workOutput, std::string(c.workInput) + ".out") << c.in;
    EXPECT_EQ(n.installName, c.installName) << c.in;
    // None of the names beside the user's files is an image name: an
    // include that walks the folder meanwhile never takes one for a picture.
    for (const std::string& beside : {n.installName, n.partName, n.asideName}) {
      EXPECT_TRUE(beside.starts_with(n.filename)) << beside;
      EXPECT_FALSE(util::HasImageExtension(beside)) << beside;
    }
  }
}

class CompressFlow : public zem::testing::TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }

  TaskImagePtr Record(const std::string& path, OptionsPtr option) {
    TaskImagePtr ti = NewTaskImage(path, static_cast<int64_t>(fs::file_size(path)));
    ti->SetOption(std::move(option));
    return ti;
  }

  // A JPEG that the JPEG pipeline cannot make smaller: its own output.
  std::string AlreadyCompressedJpeg(const std::string& name, const std::string& dir = "") {
    const std::string dst = (dir.empty() ? in_ : dir) + "/" + name;
    EXPECT_TRUE(img::Cjpeg(CorpusDir() + "/jpeg/imaging-orientation_1.jpg", dst).ok());
    return dst;
  }

  std::string Backup(const std::string& path) { return cache_ + "/backup/" + cacheNameOf(path); }
};

TEST_F(CompressFlow, InPlaceSameFormatKeepsTheOriginalInThePrivateBackup) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  ::chmod(p.c_str(), 0640);
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options());
  LogLines log;

  ASSERT_FALSE(ti->Compress()) << "compression failed";
  EXPECT_TRUE(ti->IsCompressed());
  EXPECT_EQ(ti->OutputPath(), p);
  EXPECT_EQ(ti->CompressedImagePath(), p);
  const std::string result = ReadFile(p);
  EXPECT_LT(result.size(), original.size());
  EXPECT_EQ(ti->CompressedSize(), int64_t(result.size()));
  EXPECT_EQ(img::DetectBytesFormat({reinterpret_cast<const uint8_t*>(result.data()), 4}), "jpg");
  // The original lives in the backup folder, readable by its owner only.
  EXPECT_EQ(ti->BackupPath(), Backup(p));
  EXPECT_EQ(ti->OriginalImagePath(), Backup(p));
  EXPECT_EQ(ReadFile(Backup(p)), original);
  EXPECT_EQ(Perm(cache_ + "/backup"), 0700u);
  // The result took the original's permission bits.
  EXPECT_EQ(Perm(p), 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(log.Matching("ti.OutputPath()) " + p + "\n").size(), 1u);
  EXPECT_EQ(log.Matching("doCompress option: ").size(), 1u);

  // A second compression of a retained result changes nothing.
  EXPECT_TRUE(ti->Compress().Is(errorAlreadyCompressed));
  EXPECT_EQ(ReadFile(p), result);
  EXPECT_EQ(ReadFile(Backup(p)), original);

  // Restore: the original is back with its bits, the backup is gone.
  ASSERT_FALSE(ti->Restore());
  EXPECT_FALSE(ti->IsCompressed());
  EXPECT_EQ(ti->CompressedSize(), 0);
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Perm(p), 0640u);
  EXPECT_FALSE(Exists(Backup(p)));
  EXPECT_EQ(ti->BackupPath(), "");
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
  EXPECT_TRUE(ti->Restore().Is(errorNotCompressed));

  // Compressing again after the restore reuses the same backup name.
  ASSERT_FALSE(ti->Compress());
  EXPECT_EQ(ti->BackupPath(), Backup(p));
  EXPECT_EQ(ReadFile(Backup(p)), original);
}

TEST_F(CompressFlow, InPlaceWebpLeavesTheResultBesideAndTheOriginalInTheBackup) {
  for (const char* format : {"webp_lossy", "webp_lossless"}) {
    SCOPED_TRACE(format);
    const std::string p = Put("png/sk-coffee.png", "c.png");
    const std::string original = ReadFile(p);
    TaskImagePtr ti = Record(p, Options("", format));
    ASSERT_FALSE(ti->Compress());
    EXPECT_TRUE(ti->isReplacingWithDifferentFormat());
    EXPECT_FALSE(Exists(p));
    EXPECT_EQ(ti->CompressedImagePath(), p + ".webp");
    EXPECT_EQ(ReadFile(p + ".webp").substr(8, 4), "WEBP");
    EXPECT_EQ(ti->OriginalImagePath(), Backup(p));
    EXPECT_EQ(ReadFile(Backup(p)), original);

    ASSERT_FALSE(ti->Restore());
    EXPECT_EQ(ReadFile(p), original);
    EXPECT_FALSE(Exists(p + ".webp"));
    EXPECT_FALSE(Exists(Backup(p)));
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"c.png"});
  }
}

// After a restart the records are gone but the backups are not: compressing
// the (already compressed) picture in place again must not overwrite the
// only copy of its original.
TEST_F(CompressFlow, EarlierProcessBackupIsKeptAside) {
  if (!NeedCorpus()) GTEST_SKIP() << "no corpus or tool folder";
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  const std::string original = ReadFile(p);
  ASSERT_FALSE(Record(p, Options())->Compress());
  const std::string first_result = ReadFile(p);
  ASSERT_EQ(ReadFile(Backup(p)), original);

  // A new process: a new record for the same path, compressed in place again.
  TaskImagePtr again = Record(p, Options());
  Error err = again->Compress();
  EXPECT_TRUE(!err || err.Is(ErrorCompressLarger)) << err.text();
  EXPECT_EQ(ReadFile(Backup(p) + ".1"), original);
  if (!err) {
    EXPECT_EQ(ReadFile(Backup(p)), first_result);
  }

  // Within one record a failed run's backup is simply made again. (A third
  // process: the second record is gone, and with it its claim on the path.)
  again.reset();
  app::MutableSettings().BinDir = FakeTools({{"cjpeg-mod", "exit 3"}});
  TaskImagePtr third = Record(p, Options());
  ASSERT_TRUE(third->Compress());
  ASSERT_TRUE(third->Compress());
  EXPECT_TRUE(Exists(Backup(p) + ".2"));
  EXPECT_FALSE(Exists(Backup(p) + ".3"));
  EXPECT_EQ(ReadFile(Backup(p) + ".1"), original);
}

TEST_F(CompressFlow, OutputFolderLeavesTheOriginalAloneAndMakesNoBackup) {
  const std::string p = Put("gif/tk-earth.gif", "e.gif");
  ::chmod(p.c_str(), 0600);
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options(out_));
  ASSERT_FALSE(ti->Compress());
  EXPECT_FALSE(ti->isReplacing());
  EXPECT_EQ(ti->CompressedImagePath(), out_ + "/e.gif");
  EXPECT_EQ(ti->OriginalImagePath(), p);
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_LT(fs::file_size(out_ + "/e.gif"), original.size());
  EXPECT_EQ(Perm(out_ + "/e.gif"), 0600u);  // a private picture stays private
  EXPECT_FALSE(Exists(cache_ + "/backup"));
  EXPECT_TRUE(Listing(cache_ + "/journal").empty());  // the run's entry is gone with it
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"e.gif"});

  ASSERT_FALSE(ti->Restore());
  EXPECT_FALSE(Exists(out_ + "/e.gif"));
  EXPECT_EQ(ReadFile(p), original);
}

// An output folder naming the image's own folder in another spelling must not
// become a second name for the original: without a backup, the result would
// overwrite it and a restore would delete the only copy.
TEST_F(CompressFlow, OwnFolderInAnotherSpellingIsInPlaceWithBackup) {
  for (const std::string& dir : {in_ + "/", in_ + "/.", in_ + "/../in", in_ + "//", root_ + "/./in/x/.."}) {
    SCOPED_TRACE(dir);
    const std::string p = Put("jpeg/imaging-branches.jpg", "b.jpg");
    const std::string original = ReadFile(p);
    TaskImagePtr ti = Record(p, Options(dir));
    ASSERT_FALSE(ti->Compress());
    EXPECT_TRUE(ti->isReplacing());
    EXPECT_EQ(ti->OutputPath(), p);
    EXPECT_EQ(ReadFile(Backup(p)), original);
    ASSERT_FALSE(ti->Restore());
    EXPECT_EQ(ReadFile(p), original);
  }
}

// The same through a symbolic link to the folder: the texts differ, the
// folder is one.
TEST_F(CompressFlow, OwnFolderThroughALinkIsInPlaceWithBackup) {
  const std::string link = root_ + "/alias";
  ASSERT_EQ(::symlink(in_.c_str(), link.c_str()), 0);
  const std::string p = Put("jpeg/imaging-branches.jpg", "b.jpg");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options(link));
  ASSERT_FALSE(ti->Compress());
  EXPECT_TRUE(ti->isReplacing());
  EXPECT_EQ(ti->CompressedImagePath(), p);
  EXPECT_EQ(ReadFile(Backup(p)), original);
  ASSERT_FALSE(ti->Restore());
  EXPECT_EQ(ReadFile(p), original);
}

TEST_F(CompressFlow, NotSmallerLeavesTheOriginalAndNoResultBehind) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the image's path
    std::function<OptionsPtr()> options;
  };
  const Case cases[] = {
      {"in place, same format", [&] { return AlreadyCompressedJpeg("s.jpg"); }, [] { return Options(); }},
      {"in place, webp", [&] { return Put("png/sk-phantom.png", "w.png"); }, [] { return Options("", "webp_lossy"); }},
      {"output folder", [&] { return AlreadyCompressedJpeg("o.jpg"); }, [&] { return Options(out_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.make();
    const std::string original = ReadFile(p);
    const auto before = Listing(in_);
    TaskImagePtr ti = Record(p, c.options());
    const std::string out = ti->OutputPath();

    EXPECT_TRUE(ti->Compress().Is(ErrorCompressLarger));
    EXPECT_FALSE(ti->IsCompressed());
    EXPECT_GE(ti->CompressedSize(), ti->OriginalSize());  // the size of the result not retained
    EXPECT_EQ(ReadFile(p), original);
    if (out != p) {
      EXPECT_FALSE(Exists(out));
    }
    EXPECT_EQ(ti->BackupPath(), "");
    EXPECT_FALSE(Exists(Backup(p)));
    EXPECT_EQ(Listing(in_), before);
    EXPECT_TRUE(Listing(out_).empty());
  }
}

// A larger result for another folder is never installed, so a file already
// at the output path stays as it was.
TEST_F(CompressFlow, NotSmallerKeepsAFileAlreadyInTheOutputFolder) {
  const std::string p = AlreadyCompressedJpeg("o.jpg");
  WriteFile(out_ + "/o.jpg", "keep me");
  TaskImagePtr ti = Record(p, Options(out_));
  EXPECT_TRUE(ti->Compress().Is(ErrorCompressLarger));
  EXPECT_EQ(ReadFile(out_ + "/o.jpg"), "keep me");
}

TEST_F(CompressFlow, UnsupportedContentIsRefusedBeforeAnyBackupOrRename) {
  const struct {
    const char* name;
    std::string content;
    OptionsPtr options;
  } cases[] = {
      {"b.png", "BM" + std::string(60, '\0'), Options()},  // a BMP named .png
      {"t.jpg", "just some text", Options()},
      {"e.gif", "", Options("", "webp_lossy")},
      {"short.png", "\x89PN", Options(out_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = in_ + "/" + c.name;
    WriteFile(p, c.content);
    TaskImagePtr ti = NewTaskImage(p, int64_t(c.content.size()) + 1);
    ti->SetOption(c.options);
    EXPECT_TRUE(ti->Compress().Is(errorFormatNotSupported));
    EXPECT_EQ(ReadFile(p), c.content);
    EXPECT_FALSE(Exists(cache_));
    EXPECT_TRUE(Listing(out_).empty());
  }
  EXPECT_EQ(Listing(in_).size(), 4u);

  // A missing file: the detection error comes back as it is.
  TaskImagePtr gone = NewTaskImage(in_ + "/gone.png", 10);
  gone->SetOption(Options());
  Error err = gone->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("such file"), std::string::npos) << err.text();
}

TEST_F(CompressFlow, RequestedFormatOtherThanWebpIsRefusedWithoutBudget) {
  const std::string p = Put("png/sk-horse.png", "h.png");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options(out_, "png"));
  EXPECT_TRUE(ti->Compress().Is(errorFormatNotSupported));
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"h.png"});
  EXPECT_TRUE(Listing(out_).empty());
}

TEST_F(CompressFlow, PipelineFailurePutsTheInputBackAndLeavesNoOutput) {
  app::MutableSettings().BinDir = FakeTools({{"cjpeg-mod", "echo 'encoder broke' >&2; exit 3"}});
  for (OptionsPtr o : {Options(), Options(out_)}) {
    SCOPED_TRACE(o->output_dir());
    const std::string p = Put("jpeg/imaging-branches.jpg", "b.jpg");
    const std::string original = ReadFile(p);
    TaskImagePtr ti = Record(p, o);
    Error err = ti->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("exit status 3"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("encoder broke"), std::string::npos) << err.text();
    EXPECT_FALSE(ti->IsCompressed());
    EXPECT_EQ(ReadFile(p), original);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
    EXPECT_TRUE(Listing(out_).empty());
    if (o->output_dir().empty()) {
      // The backup stays where the record says it is.
      EXPECT_EQ(ReadFile(ti->BackupPath()), original);
    }
  }
}

// A tool that reports success but writes nothing must not cost the original.
TEST_F(CompressFlow, MissingResultIsAFailureAndTheOriginalStays) {
  app::MutableSettings().BinDir = FakeTools({{"gifsicle", "exit 0"}});
  const std::string p = Put("gif/tk-earth.gif", "e.gif");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options());
  Error err = ti->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no such file"), std::string::npos) << err.text();
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"e.gif"});
}

// The pipelines see only a copy under a temporary name in the private work
// folder, never the user's file or its name.
TEST_F(CompressFlow, ToolsSeeOnlyTemporaryNames) {
  const std::string argsFile = root_ + "/args";
  app::MutableSettings().BinDir = FakeTools({
      {"pngquant-mod", "echo \"$@\" > " + argsFile + "; out=${2#--output=}; head -c 50 \"$1\" > \"$out\""},
      {"advpng", "exit 0"},
  });
  const std::string p = Put("png/sk-horse.png", "secret name.png");
  TaskImagePtr ti = Record(p, Options(out_));
  ASSERT_FALSE(ti->Compress());
  const std::string args = ReadFile(argsFile);
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string work = cache_ + "/work";
  EXPECT_TRUE(std::regex_search(
      args, std::regex("^" + work + "/" + uuid + "\\.png --output=" + work + "/" + uuid + "\\.png\\.out ")))
      << args;
  EXPECT_EQ(Perm(work), 0700u);
  EXPECT_TRUE(Listing(work).empty());
  EXPECT_EQ(args.find("secret"), std::string::npos);
  EXPECT_EQ(fs::file_size(out_ + "/secret name.png"), 50u);
}

// With the cache folder unusable, compression in place does not go ahead
// without a copy of the original.
TEST_F(CompressFlow, FailedBackupStopsCompressionInPlace) {
  const std::string blocker = root_ + "/cachefile";
  WriteFile(blocker, "not a folder");
  app::MutableSettings().CacheDir = blocker;
  const std::string p = Put("jpeg/imaging-branches.jpg", "b.jpg");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options());
  Error err = ti->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("cachefile"), std::string::npos) << err.text();
  EXPECT_FALSE(ti->IsCompressed());
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});

  // Output to another folder needs no backup, but no file moves to a
  // temporary name without a journal entry to bring it back after a kill.
  ti->SetOption(Options(out_));
  err = ti->Compress();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("cachefile"), std::string::npos) << err.text();
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
  EXPECT_TRUE(Listing(out_).empty());
}

// In place, a folder the result cannot go into fails before any work,
// with the answer of old (the input used to be renamed first), and leaves no
// backup. Into another folder the input is only read: a read-only source
// (a camera card, a shared folder) compresses.
TEST_F(CompressFlow, ReadOnlyInputFolderFailsInPlaceOnlyAndLeavesNoBackup) {
  ::chmod(root_.c_str(), 0755);
  fs::create_directories(cache_);
  ::chmod(cache_.c_str(), 0777);
  ::chmod(out_.c_str(), 0777);
  const std::string p = Put("jpeg/imaging-branches.jpg", "b.jpg");
  ::chmod(p.c_str(), 0644);
  const std::string original = ReadFile(p);
  ::chmod(in_.c_str(), 0555);

  bool writable = false;
  AsUnprivileged([&] {
    const std::string probe = in_ + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    writable = fd >= 0;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  });
  if (writable) GTEST_SKIP() << "cannot make a folder read-only here";

  {
    TaskImagePtr ti = Record(p, Options());
    LogLines log;
    Error err;
    AsUnprivileged([&] { err = ti->Compress(); });
    EXPECT_TRUE(err.Is(errorRenameFilename)) << err.text();
    EXPECT_EQ(log.Matching("rename error").size(), 1u);
    EXPECT_EQ(ReadFile(p), original);
    EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
    EXPECT_EQ(ti->BackupPath(), "");
    EXPECT_TRUE(!Exists(cache_ + "/backup") || Listing(cache_ + "/backup").empty());
  }
  {
    TaskImagePtr ti = Record(p, Options(out_));
    Error err;
    AsUnprivileged([&] { err = ti->Compress(); });
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ReadFile(p), original);
    EXPECT_EQ(Listing(out_), std::vector<std::string>{"b.jpg"});
    AsUnprivileged([&] { ti->Restore(); });
  }
}

TEST_F(CompressFlow, RestoreAfterTheBackupVanishedForgetsTheResult) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  TaskImagePtr ti = Record(p, Options());
  ASSERT_FALSE(ti->Compress());
  const std::string result = ReadFile(p);
  ASSERT_EQ(::unlink(ti->BackupPath().c_str()), 0);
  EXPECT_TRUE(ti->Restore().Is(errorBackupGone));
  EXPECT_FALSE(ti->IsCompressed());
  EXPECT_EQ(ReadFile(p), result);  // nothing to put back; the file stays
  EXPECT_EQ(ti->BackupPath(), "");
}

TEST_F(CompressFlow, ByteBudgetOfOneByteIsRefused) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options(out_, "", 1));
  EXPECT_TRUE(ti->Compress().Is(errorTargetSizeRequired));
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
  EXPECT_TRUE(Listing(out_).empty());
}

// A byte budget with a WebP format: the budget search runs and writes the
// input's format, under the input's name.
TEST_F(CompressFlow, ByteBudgetWithWebpWritesTheInputFormatUnderItsOwnName) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  const auto size = fs::file_size(p);
  TaskImagePtr ti = Record(p, Options("", "webp_lossy", size * 9 / 10));
  EXPECT_EQ(ti->OutputPath(), p);
  ASSERT_FALSE(ti->Compress());
  EXPECT_EQ(ti->CompressedImagePath(), p);
  Result<std::string> format = img::DetectFileFormat(p);
  EXPECT_EQ(format.value, "jpg");
  EXPECT_LE(fs::file_size(p), size * 9 / 10);
  EXPECT_FALSE(Exists(p + ".webp"));
}

class CompressSyncFlow : public CompressFlow {};

TEST_F(CompressSyncFlow, IntoAnOutputFolderLeavesTheInputUnchanged) {
  const std::string p = Put("png/sk-horse.png", "h.png");
  const std::string original = ReadFile(p);
  auto o = Options(out_);
  SyncResult r = CompressSync(p, o.get());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, out_ + "/h.png");
  EXPECT_EQ(r.format, "png");
  EXPECT_EQ(r.compressedSize, int64_t(fs::file_size(out_ + "/h.png")));
  EXPECT_LT(r.compressedSize, int64_t(original.size()));
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_FALSE(Exists(cache_ + "/backup"));
  EXPECT_TRUE(Listing(cache_ + "/journal").empty());
}

TEST_F(CompressSyncFlow, ReplacingTheFileKeepsACopyOfTheOriginal) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  const std::string original = ReadFile(p);
  auto o = Options(in_ + "/");
  SyncResult r = CompressSync(p, o.get());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, p);
  EXPECT_LT(fs::file_size(p), original.size());
  EXPECT_EQ(ReadFile(cache_ + "/backup/sync." + cacheNameOf(p)), original);
  EXPECT_EQ(Perm(cache_ + "/backup"), 0700u);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"b.jpg"});
}

// No output folder: the bare name, resolved against the working folder.
TEST_F(CompressSyncFlow, EmptyOutputFolderWritesIntoTheWorkingFolder) {
  const std::string p = Put("gif/tk-earth.gif", "e.gif");
  const std::string saved = fs::current_path();
  fs::current_path(out_);
  SyncResult r = CompressSync(p, nullptr);
  fs::current_path(saved);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.outputPath, "e.gif");
  EXPECT_EQ(r.format, "gif");
  EXPECT_EQ(r.compressedSize, int64_t(fs::file_size(out_ + "/e.gif")));
}

TEST_F(CompressSyncFlow, Failures) {
  const std::string bmp = in_ + "/x.png";
  WriteFile(bmp, "BM" + std::string(40, '\0'));
  SyncResult r = CompressSync(bmp, Options(out_).get());
  EXPECT_TRUE(r.err.Is(errorFormatNotSupported));
  EXPECT_EQ(r.format, "bmp");
  EXPECT_EQ(r.outputPath, "");
  EXPECT_EQ(r.compressedSize, 0);

  r = CompressSync(in_ + "/missing.png", Options(out_).get());
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.format, "");

  const std::string p = Put("png/sk-horse.png", "h.png");
  r = CompressSync(p, Options(out_, "", 1).get());
  EXPECT_TRUE(r.err.Is(errorTargetSizeRequired));
  EXPECT_EQ(r.outputPath, out_ + "/h.png");
  EXPECT_EQ(r.format, "png");
  EXPECT_TRUE(Listing(out_).empty());
}

// Tools that wait until the test has done what a user does meanwhile: each
// says it started (a file), waits for the gate, then writes a short result.
class UserMeanwhile : public CompressFlow {
 protected:
  void SetUp() override {
    CompressFlow::SetUp();
    if (IsSkipped()) return;
    started_ = root_ + "/started";
    gate_ = root_ + "/gate";
    const std::string wait = "touch " + started_ + "; while [ ! -e " + gate_ + " ]; do sleep 0.01; done\n";
    app::MutableSettings().BinDir = FakeTools({
        {"pngquant-mod", wait + "out=${2#--output=}; head -c 40 \"$1\" > \"$out\""},
        {"advpng", "exit 0"},
        {"advdef", "exit 0"},
        {"cwebp", wait + "printf 'RIFF\\004\\000\\000\\000WEBP' > \"$2\""},
    });
  }

  // Runs the compression of `ti`, doing `act` while its tool runs.
  Error CompressWhile(const TaskImagePtr& ti, const std::function<void()>& act) {
    fs::remove(started_);
    fs::remove(gate_);
    Error err;
    std::thread run([&] { err = ti->Compress(); });
    while (!Exists(started_)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    act();
    WriteFile(gate_, "");
    run.join();
    return err;
  }

  // Every name below `dir` that a run of the service made.
  static std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> left;
    for (const std::string& name : Listing(dir)) {
      if (looksTemporary(fs::path(name).filename().string())) left.push_back(name);
    }
    return left;
  }

  // The index entry of the image's backup, if any.
  std::optional<BackupEntry> EntryOf(const std::string& path) {
    auto index = backupIndex()->Lock();
    if (index.err) return std::nullopt;
    const BackupEntry* e = index.value->state().Find(cacheNameOf(path));
    if (e == nullptr) return std::nullopt;
    return *e;
  }

  std::string started_, gate_;
};

// What a user may do to a picture while it is in work, and what must hold
// afterwards: their act stands, and nothing of the original is lost.
TEST_F(UserMeanwhile, TheUsersActStandsAndTheOriginalIsKept) {
  const std::string saved = "\x89PNG\r\n\x1a\n saved by the user meanwhile";
  struct Case {
    const char* what;
    std::string format;  // "" or "webp_lossy"
    bool inPlace;
    std::function<void(UserMeanwhile&, const std::string& p)> act;
    const Error* want;       // null: the result is installed
    std::string wantAtPath;  // "" for the original, "-" for no file
    bool wantKept;           // the original and the result stay with the backups
  };
  auto saveByRename = [&](UserMeanwhile&, const std::string& p) {
    WriteFile(p + ".tmp", saved);
    fs::rename(p + ".tmp", p);
  };
  auto writeThroughHandle = [&](UserMeanwhile&, const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f << "EDIT";
    f.close();
    const timespec times[2] = {st.st_atim, st.st_mtim};  // an editor that keeps the time
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  auto remove = [](UserMeanwhile&, const std::string& p) { fs::remove(p); };
  const Case cases[] = {
      {"nothing", "", true, [](UserMeanwhile&, const std::string&) {}, nullptr, "", false},
      {"a save through a new file and a rename", "", true, saveByRename, &errorChangedInWork, saved, true},
      {"a write through an open handle", "", true, writeThroughHandle, &errorChangedInWork, "edited", true},
      {"a delete", "", true, remove, &errorGoneInWork, "-", true},
      {"a save, converting to WebP", "webp_lossy", true, saveByRename, &errorChangedInWork, saved, true},
      {"a delete, converting to WebP", "webp_lossy", true, remove, &errorGoneInWork, "-", true},
      {"a save, into another folder", "", false, saveByRename, nullptr, saved, false},
      {"a delete, into another folder", "", false, remove, nullptr, "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in_);
    fs::remove_all(out_);
    fs::remove_all(cache_);
    fs::create_directories(out_);
    const std::string p = Put("png/sk-horse.png", "x.png");
    const std::string original = ReadFile(p);
    TaskImagePtr ti = Record(p, Options(c.inPlace ? "" : out_, c.format));
    const std::string out = ti->OutputPath();
    Error err = CompressWhile(ti, [&] { c.act(*this, p); });

    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(ti->IsCompressed());
      EXPECT_EQ(fs::file_size(out), c.format.empty() ? 40u : 12u);
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << err.text();
      EXPECT_FALSE(ti->IsCompressed());
      if (out != p) {
        EXPECT_FALSE(Exists(out)) << "no result beside the user's file";
      }
    }
    if (c.wantAtPath == "-") {
      EXPECT_FALSE(Exists(p));
    } else if (c.wantAtPath == "edited") {
      std::string edited = original;
      edited.replace(20, 4, "EDIT");
      EXPECT_EQ(ReadFile(p), edited);
    } else if (!c.wantAtPath.empty()) {
      EXPECT_EQ(ReadFile(p), c.wantAtPath);
    } else if (c.inPlace && c.want == nullptr && c.format.empty()) {
      EXPECT_EQ(fs::file_size(p), 40u);  // the result took its place
    }
    const std::optional<BackupEntry> e = EntryOf(p);
    if (c.inPlace) {
      // The original is in the backup, under an entry, either way.
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(ReadFile(cache_ + "/backup/" + e->name), original);
      EXPECT_EQ(e->originalHash, util::HashFile(cache_ + "/backup/" + e->name).value);
      EXPECT_EQ(!e->keptResult.empty(), c.wantKept);
      if (c.wantKept) {
        EXPECT_EQ(ReadFile(cache_ + "/backup/" + e->keptResult).size(), c.format.empty() ? 40u : 12u);
        EXPECT_EQ(ti->BackupPath(), "") << "the record lets the kept backup go";
      }
    } else {
      EXPECT_FALSE(e.has_value());
    }
    EXPECT_TRUE(Temporaries(in_).empty()) << ::testing::PrintToString(Temporaries(in_));
    EXPECT_TRUE(Temporaries(out_).empty()) << ::testing::PrintToString(Temporaries(out_));
    EXPECT_TRUE(Listing(cache_ + "/work").empty());
    EXPECT_TRUE(Listing(cache_ + "/journal").empty());
  }
}

// A folder renamed while one of its pictures is in work took the picture
// with it: nothing is put at the old path, nothing of the run is left in the
// folder where it is now, and the original stays with the backups.
TEST_F(UserMeanwhile, AFolderRenamedMeanwhileKeepsItsPictureUntouched) {
  const std::string p = Put("png/sk-horse.png", "x.png", in_ + "/album");
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options());
  Error err = CompressWhile(ti, [&] { fs::rename(in_ + "/album", in_ + "/renamed"); });
  EXPECT_TRUE(err.Is(errorGoneInWork)) << err.text();
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"renamed/x.png"});
  EXPECT_EQ(ReadFile(in_ + "/renamed/x.png"), original);
  const std::optional<BackupEntry> e = EntryOf(p);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(ReadFile(cache_ + "/backup/" + e->name), original);
}

// A file the run did not make is never replaced by a result, and a file
// with several names is never replaced in place.
TEST_F(UserMeanwhile, FilesTheRunDidNotMakeAreNeverReplaced) {
  const std::string p = Put("png/sk-horse.png", "x.png");
  TaskImagePtr ti = Record(p, Options(out_));
  Error err = CompressWhile(ti, [&] { WriteFile(out_ + "/x.png", "a picture of another album"); });
  EXPECT_EQ(err.text(), "OUTPUT_TAKEN: " + out_ + "/x.png already exists");
  EXPECT_EQ(ReadFile(out_ + "/x.png"), "a picture of another album");
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"x.png"});

  // The same for a conversion in place whose result name is taken.
  WriteFile(p + ".webp", "the user's own WebP");
  ti = Record(p, Options("", "webp_lossy"));
  err = CompressWhile(ti, [] {});
  EXPECT_EQ(err.text(), "OUTPUT_TAKEN: " + p + ".webp already exists");
  EXPECT_EQ(ReadFile(p + ".webp"), "the user's own WebP");
  EXPECT_TRUE(Exists(p));

  fs::remove(p + ".webp");
  fs::remove_all(cache_);
  const std::string original = ReadFile(p);
  ASSERT_EQ(::link(p.c_str(), (in_ + "/second name.png").c_str()), 0);
  ti = Record(p, Options());
  err = ti->Compress();
  EXPECT_EQ(err.text(), "HARD_LINKS: the file has 2 hard links; replacing it would split them");
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_FALSE(Exists(cache_ + "/backup/" + cacheNameOf(p)));
  // Into another folder nothing is replaced: the links stay one file.
  fs::remove(out_ + "/x.png");
  ti = Record(p, Options(out_));
  WriteFile(gate_, "");
  EXPECT_FALSE(ti->Compress());
}

// Only regular files are read, and a symbolic link is never followed: a
// FIFO named like a picture must not hold the worker.
TEST_F(UserMeanwhile, OnlyRegularFilesAreCompressed) {
  ASSERT_EQ(::mkfifo((in_ + "/fifo.png").c_str(), 0644), 0);
  const std::string p = Put("png/sk-horse.png", "x.png");
  fs::create_symlink(p, in_ + "/link.png");
  WriteFile(gate_, "");
  auto record = [](const std::string& path, OptionsPtr o) {
    TaskImagePtr ti = NewTaskImage(path, 0);
    ti->SetOption(std::move(o));
    return ti;
  };
  EXPECT_TRUE(record(in_ + "/fifo.png", Options())->Compress().Is(util::errNotRegularFile));
  EXPECT_TRUE(record(in_ + "/link.png", Options(out_))->Compress().Is(util::errSymbolicLink));
  EXPECT_TRUE(Listing(out_).empty());
}

// The result keeps the original's permission bits, 0 among them, and, for a
// service run as root, its owner and group.
TEST_F(UserMeanwhile, TheResultKeepsModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a mode-0 file and to give a file away";
  WriteFile(gate_, "");
  for (const mode_t mode : {mode_t(0), mode_t(02750)}) {
    SCOPED_TRACE(mode);
    const std::string p = Put("png/sk-horse.png", "x" + std::to_string(mode) + ".png");
    ASSERT_EQ(::chown(p.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    TaskImagePtr ti = Record(p, Options());
    ASSERT_FALSE(ti->Compress());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 40);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
}

// Pictures on another file system than the cache (an external disk): the
// result crosses over by a copy, whole before it takes a name, and a kept
// result crosses back.
TEST_F(UserMeanwhile, PicturesOnAnotherFileSystemThanTheCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string disk = root_ + "/disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string p = Put("png/sk-horse.png", "x.png", disk);
  const std::string original = ReadFile(p);
  TaskImagePtr ti = Record(p, Options());
  ASSERT_FALSE(CompressWhile(ti, [] {}));
  EXPECT_EQ(fs::file_size(p), 40u);
  EXPECT_EQ(Listing(disk), std::vector<std::string>{"x.png"});
  ASSERT_FALSE(ti->Restore());

  Error err = CompressWhile(Record(p, Options()), [&] { WriteFile(p, "edited"); });
  EXPECT_TRUE(err.Is(errorChangedInWork)) << err.text();
  EXPECT_EQ(ReadFile(p), "edited");
  EXPECT_EQ(Listing(disk), std::vector<std::string>{"x.png"});
  const std::optional<BackupEntry> e = EntryOf(p);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(ReadFile(cache_ + "/backup/" + e->name), original);
  EXPECT_EQ(fs::file_size(cache_ + "/backup/" + e->keptResult), 40u);
}

// A result for the file itself that is not smaller is never installed.
TEST_F(CompressSyncFlow, InPlaceNeverInstallsALargerResult) {
  const std::string p = AlreadyCompressedJpeg("done.jpg");
  const std::string before = ReadFile(p);
  SyncResult r = CompressSync(p, Options(in_).get());
  EXPECT_TRUE(r.err.Is(ErrorCompressLarger)) << r.err.text();
  EXPECT_EQ(ReadFile(p), before);
  EXPECT_EQ(Listing(in_), std::vector<std::string>{"done.jpg"});
  EXPECT_FALSE(Exists(cache_ + "/backup/sync." + cacheNameOf(p)));
}

}  // namespace
}  // namespace zem::task
