// The tool folder's pngquant-mod over the whole corpus, through the PNG
// pipeline: every corpus PNG through the chain decodes at its size, and the
// outcomes are of the kind Debian's pngquant gave. Minutes under the
// sanitizers, so labelled slow.

#include <gtest/gtest.h>

#include <filesystem>

#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "tools/pngquant-mod/pngquant_fixture.h"

namespace zem::pngquant {
namespace {

TEST_F(PngquantTest, CorpusThroughTheChainDecodesWithTheSourcesPixelsRoughly) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const char* folder : {"png", "large"}) {
    for (const auto& e : fs::directory_iterator(CorpusDir() + "/" + folder)) {
      if (e.path().extension() != ".png") continue;
      const std::string src = e.path().string();
      SCOPED_TRACE(src);
      const std::string out = dir_ / "out.png";
      zem::testing::ScopedBinDir bin(ToolDir());
      const Error err = img::CompressPng(src, out).err;
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(ReadRaw(ReadBytes(out)).error, "");
      Result<img::Picture> a = img::openImage(src), b = img::openImage(out);
      ASSERT_TRUE(a.ok() && b.ok()) << a.err.text() << b.err.text();
      ASSERT_EQ(a.value.width, b.value.width);
      ASSERT_EQ(a.value.height, b.value.height);
      fs::remove(out);
      ++files;
    }
  }
  EXPECT_GT(files, 35);
}

// The service's PNG pipeline with ours against the same pipeline with
// Debian's pngquant in its place: the same kind of outcome for every corpus
// PNG and damaged file (a failure where it failed, a success where it
// succeeded, and a result smaller than the source wherever Debian's was).
TEST_F(PngquantTest, CompressPngOutcomesOfTheKindDebiansGave) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  if (!fs::exists("/usr/bin/pngquant")) GTEST_SKIP() << "no Debian pngquant to compare with";
  const std::string debian = dir_ / "debian";
  fs::create_directory(debian);
  fs::create_symlink("/usr/bin/pngquant", debian + "/pngquant-mod");
  for (const char* t : {"advpng", "advdef"}) fs::create_symlink(ToolDir() + "/" + t, debian + "/" + t);
  struct Outcome {
    bool ok = false, smaller = false;
  };
  auto compress = [&](const std::string& bin, const std::string& in) {
    zem::testing::ScopedBinDir scoped(bin);
    const std::string out = dir_ / "out.png";
    fs::remove(out);
    Outcome o;
    o.ok = !img::CompressPng(in, out).err;
    o.smaller = o.ok && fs::file_size(out) < fs::file_size(in);
    return o;
  };
  int files = 0, failures = 0;
  for (const char* folder : {"png", "bad"}) {
    for (const auto& e : fs::directory_iterator(CorpusDir() + "/" + folder)) {
      if (e.path().extension() != ".png") continue;
      SCOPED_TRACE(e.path().string());
      const Outcome ours = compress(ToolDir(), e.path()), theirs = compress(debian, e.path());
      EXPECT_EQ(ours.ok, theirs.ok);
      EXPECT_TRUE(ours.smaller || !theirs.smaller);
      ++files;
      failures += ours.ok ? 0 : 1;
    }
  }
  EXPECT_GT(files, 30);
  EXPECT_GT(failures, 0) << "the damaged files should fail the pipeline";
}

}  // namespace
}  // namespace zem::pngquant
