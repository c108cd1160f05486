// The PNG pipeline with our advpng and advdef against the same pipeline with
// Debian's (advancecomp), on the corpus's PNGs and its damaged files: the
// same outcome for every file (success, a result that is not smaller than
// the source, or the same failure text), and the same pixels. The large
// pictures are left to bench_pngdeflate and tools_programs_test: Debian's
// advpng spends a minute on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "img/tools/tool_test_util.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;
using zem::testing::CorpusDir;
using zem::testing::LogCapture;
using zem::testing::ScopedBinDir;
using zem::testing::Shell;
using zem::testing::TempDir;
using zem::testing::ToolDir;

std::string DebianProgram(const std::string& name) {
  std::string path = Shell("command -v " + name + " 2>/dev/null");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

class PipelinesParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveToolDir()) GTEST_SKIP() << "no tool folder at " << ToolDir();
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    const std::string advpng = DebianProgram("advpng"), advdef = DebianProgram("advdef");
    if (advpng.empty() || advdef.empty()) GTEST_SKIP() << "Debian's advancecomp is not installed";
    // The same folder but for the two optimisers.
    fs::create_directory(debian_ / "bin");
    fs::create_symlink(fs::canonical(ToolDir() + "/pngquant-mod"), debian_ / "bin/pngquant-mod");
    fs::create_symlink(advpng, debian_ / "bin/advpng");
    fs::create_symlink(advdef, debian_ / "bin/advdef");
  }

  struct Outcome {
    std::string error;
    bool smaller = false;
    Result<Picture> picture;
  };
  Outcome Compress(const std::string& bin, const std::string& in) {
    ScopedBinDir scoped(bin);
    // One output path for both runs: the tools' messages may name it.
    const std::string out = work_ / "out.png";
    fs::remove(out);
    Outcome o;
    o.error = CompressPng(in, out).err.text();
    if (o.error.empty()) {
      o.smaller = fs::file_size(out) < fs::file_size(in);
      o.picture = openImage(out);
    }
    return o;
  }

  TempDir debian_, work_;
  LogCapture log_;
};

TEST_F(PipelinesParityTest, SameOutcomesAsDebiansTools) {
  int files = 0, failures = 0;
  for (const char* folder : {"png", "bad"}) {
    for (const auto& e : fs::directory_iterator(CorpusDir() + "/" + folder)) {
      if (e.path().extension() != ".png") continue;
      const std::string in = e.path().string();
      SCOPED_TRACE(in);
      const Outcome ours = Compress(ToolDir(), in);
      const Outcome theirs = Compress(debian_ / "bin", in);
      EXPECT_EQ(ours.error, theirs.error);
      EXPECT_EQ(ours.smaller, theirs.smaller);
      if (ours.error.empty() && theirs.error.empty()) {
        ASSERT_FALSE(ours.picture.err || theirs.picture.err);
        EXPECT_TRUE(ours.picture.value.pixels == theirs.picture.value.pixels &&
                    ours.picture.value.width == theirs.picture.value.width);
      }
      ++files;
      failures += ours.error.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(files, 30);
  EXPECT_GT(failures, 0) << "the damaged files should fail the pipeline";
}

}  // namespace
}  // namespace zem::img
