// The compression flow of one record and of one file, on corpus images with
// the real tools (and fake ones where a real tool cannot fail on demand):
// what lies on disk afterwards, what the record says, and what was printed.
#include "task/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "img/format.h"
#include "img/tools/pipelines.h"
#include "task/backups.h"
#include "task/errors.h"
#include "task/task_image.h"
#include "task_fixture.h"
#include "util/files.h"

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

}  // namespace
}  // namespace zem::task
