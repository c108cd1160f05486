// advpng and advdef of the tool folder, run as the PNG pipeline runs them:
// on every PNG of the corpus after pngquant-mod, the pixels stay the same,
// the file never grows and the chunks are the ones each program keeps; on
// damaged or unwritable files they fail clearly and leave the file alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "img/tools/execute.h"
#include "img/tools/tool_test_util.h"
#include "imgcore/png_chunks.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngdeflate {
namespace {

namespace fs = std::filesystem;
using zem::testing::ChunkTypes;
using zem::testing::CorpusDir;
using zem::testing::Ihdr;
using zem::testing::LogCapture;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadBytes;
using zem::testing::ReadRaw;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;
using zem::testing::Zlib;

using Types = std::vector<std::string>;

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ToolDir() + "/advpng") || fs::is_symlink(ToolDir() + "/advpng")) {
      GTEST_SKIP() << "our advpng is not in the tool folder " << ToolDir();
    }
  }
  static Result<img::ToolBytes> Run(const std::string& tool, const std::string& path) {
    return img::ExecuteIn(ToolDir(), tool, {"-z", "-3", path});
  }
  TempDir dir_;
  LogCapture log_;  // failed runs log a line each; kept out of the test output
};

// The chunk types a program's output must have: advpng keeps the image's own
// chunks, advdef all; both join the IDAT chunks into one.
Types ExpectedTypes(const Types& in, bool imageOnly) {
  static const std::set<std::string> kImage = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "acTL", "fcTL", "fdAT"};
  Types out;
  for (const std::string& t : in) {
    if (imageOnly && kImage.count(t) == 0) continue;
    if (t == "IDAT" && !out.empty() && out.back() == "IDAT") continue;
    out.push_back(t);
  }
  return out;
}

TEST_F(ProgramsTest, CorpusPngsStayLosslessAndNeverGrow) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const char* folder : {"png", "large"}) {
    for (const auto& e : fs::directory_iterator(CorpusDir() + "/" + folder)) {
      if (e.path().extension() != ".png") continue;
      const std::string src = e.path().string(), name = e.path().filename().string();
      SCOPED_TRACE(src);
      // The pipeline's steps: quantise (status 99: the source goes on as it
      // is), then the optimiser the source's colour chunks call for. The
      // quantiser is pinned to its reference candidate: any palette PNG
      // serves here, and its search over candidates takes minutes under the
      // sanitizers.
      const std::string work = dir_ / name;
      Result<img::ToolBytes> q = img::ExecuteIn(
          ToolDir(), "pngquant-mod",
          {src, "--output=" + work, "--quality=10-98", "-f", "--dither=full", "--speed=4", "--colors=256"});
      if (q.err && q.err.text().find("status 99") != std::string::npos) fs::copy_file(src, work);
      ASSERT_TRUE(q.ok() || fs::exists(work)) << q.err.text();
      const bool profile = img::PNGExistColorProfile(ReadBytes(src));
      const std::string tool = profile ? "advdef" : "advpng";
      const PngBytes before = ReadBytes(work);

      Result<img::ToolBytes> run = Run(tool, work);
      ASSERT_FALSE(run.err) << tool << ": " << run.err.text();
      const PngBytes after = ReadBytes(work);
      EXPECT_LE(after.size(), before.size());
      EXPECT_EQ(ChunkTypes(after), after == before ? ChunkTypes(before) : ExpectedTypes(ChunkTypes(before), !profile));
      // The stored samples, palette and transparency: the same pixels for
      // any decoder.
      const auto rawBefore = ReadRaw(before), rawAfter = ReadRaw(after);
      EXPECT_EQ(rawAfter.error, "");
      EXPECT_TRUE(rawAfter == rawBefore);
      fs::remove(work);
      ++files;
    }
  }
  EXPECT_GT(files, 30);
}

TEST_F(ProgramsTest, BadFilesFailAndStayAsTheyWere) {
  const zem::testing::PalettePngs tiny = zem::testing::TinyPalettePngs();
  const PngBytes &good = tiny.good, &badCrc = tiny.badCrc, &huge = tiny.huge;
  struct Case {
    const char* name;
    PngBytes bytes;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"truncated.png", PngBytes(good.begin(), good.end() - 16), 0644, "truncated PNG file"},
      {"crc.png", badCrc, 0644, "CRC error"},
      {"huge.png", huge, 0644, "more pixels than the decode limit"},
      {"text.png", PngBytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G', '\n'}, 0644, "not a PNG file"},
      {"read-only.png", good, 0444, "file is read-only"},
  };
  for (const char* tool : {"advpng", "advdef"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << tool << " " << c.name);
      const std::string p = dir_ / c.name;
      WriteBytes(p, c.bytes);
      ::chmod(p.c_str(), c.mode);
      Result<img::ToolBytes> run = Run(tool, p);
      ASSERT_TRUE(run.err);
      // "exit status 1|advpng: <path>: <reason>"
      EXPECT_EQ(run.err.text().rfind("exit status 1|" + std::string(tool) + ": ", 0), 0u) << run.err.text();
      EXPECT_NE(run.err.text().find(c.reason), std::string::npos) << run.err.text();
      EXPECT_EQ(ReadBytes(p), c.bytes);
      fs::remove(p);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));  // no temporary file left behind
}

TEST_F(ProgramsTest, SuccessIsSilent) {
  PngBytes plte = {0, 0, 0, 255, 255, 255}, rows(40 * 41, 0);
  const std::string p = dir_ / "a.png";
  WriteBytes(p, PngStream({{"IHDR", Ihdr(40, 40, 8, 3)}, {"PLTE", plte}, {"IDAT", Zlib(rows, 0)}, {"IEND", {}}}));
  for (const char* tool : {"advpng", "advdef"}) {
    Result<img::ToolBytes> run = Run(tool, p);
    EXPECT_FALSE(run.err) << run.err.text();
    EXPECT_TRUE(run.value.empty());  // nothing on standard output either
  }
}

}  // namespace
}  // namespace zem::pngdeflate
