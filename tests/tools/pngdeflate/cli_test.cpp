// The optimisers' command line and their handling of the file: what is
// replaced, how, and what is refused with the file left as it was.

#include "pngdeflate/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "img/tools/tool_test_util.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

namespace fs = std::filesystem;
using zem::testing::Ihdr;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadBytes;
using zem::testing::TempDir;
using zem::testing::WriteBytes;
using zem::testing::Zlib;

TEST(CliTest, Arguments) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
    int effort;
    std::vector<std::string> files;
  } cases[] = {
      {{"-z", "-3", "a.png"}, true, 3, {"a.png"}},
      {{"-z", "-1", "a.png", "b.png"}, true, 1, {"a.png", "b.png"}},
      {{"--recompress", "-4", "-q", "x"}, true, 4, {"x"}},
      {{"-z", "a.png"}, true, 3, {"a.png"}},
      {{"-z", "--", "-odd.png"}, true, 3, {"-odd.png"}},
      {{"-3", "a.png"}, false, 0, {}},  // -z is the only operation
      {{"-z", "-3"}, false, 0, {}},     // no file
      {{"-z", "-5", "a.png"}, false, 0, {}},
      {{"-z", "-f", "a.png"}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<Invocation> inv = ParseArguments(c.args);
    ASSERT_EQ(inv.ok(), c.ok) << inv.err.text();
    if (!c.ok) continue;
    EXPECT_EQ(inv.value.effort, c.effort);
    EXPECT_EQ(inv.value.files, c.files);
  }
}

PngBytes Compressible() {
  PngBytes raw;
  for (int y = 0; y < 50; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 50; ++x) raw.push_back(uint8_t(x / 10));
  }
  PngBytes plte(15, 0);
  for (size_t i = 0; i < 5; ++i) plte[3 * i] = uint8_t(i * 50);
  return PngStream({{"IHDR", Ihdr(50, 50, 8, 3)}, {"PLTE", plte}, {"IDAT", Zlib(raw, 0)}, {"IEND", {}}});
}

class CliFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Options opt_{ChunkPolicy::kImage, 3, 0};
};

TEST_F(CliFileTest, ReplacedWhenSmaller) {
  const std::string p = dir_ / "a.png";
  WriteBytes(p, Compressible());
  ASSERT_FALSE(ProcessFile(p, opt_));
  EXPECT_LT(fs::file_size(p), Compressible().size());
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(CliFileTest, NotSmallerLeavesTheFileAlone) {
  const std::string p = dir_ / "a.png";
  WriteBytes(p, Compressible());
  ASSERT_FALSE(ProcessFile(p, opt_));
  const PngBytes once = ReadBytes(p);
  struct stat before;
  ::stat(p.c_str(), &before);
  ASSERT_FALSE(ProcessFile(p, opt_));
  struct stat after;
  ::stat(p.c_str(), &after);
  EXPECT_EQ(ReadBytes(p), once);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
}

TEST_F(CliFileTest, RefusedFilesStayAsTheyWere) {
  const std::string readOnly = dir_ / "read-only.png";
  WriteBytes(readOnly, Compressible());
  ::chmod(readOnly.c_str(), 0444);
  const std::string notPng = dir_ / "text.png";
  WriteBytes(notPng, PngBytes{'h', 'e', 'l', 'l', 'o'});
  fs::create_directory(dir_ / "folder.png");
  struct Case {
    std::string path;
    std::string want;  // part of the error text
  } cases[] = {
      {readOnly, "read-only.png: file is read-only"},
      {notPng, "text.png: not a PNG file"},
      {dir_ / "missing.png", "no such file or directory"},
      {dir_ / "folder.png", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PngBytes before = fs::is_regular_file(c.path) ? ReadBytes(c.path) : PngBytes{};
    Error err = ProcessFile(c.path, opt_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    if (fs::is_regular_file(c.path)) {
      EXPECT_EQ(ReadBytes(c.path), before);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace zem::pngdeflate
