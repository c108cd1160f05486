// What the tests of the tool folder's pngquant-mod share: the program run
// as the PNG pipeline runs it, in a temporary folder, with the log captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "img/tools/tool_test_util.h"
#include "tools/pngdeflate/png_fixture.h"

namespace zem::pngquant {

namespace fs = std::filesystem;
using zem::testing::CorpusDir;
using zem::testing::Ihdr;
using zem::testing::LogCapture;
using zem::testing::PngBytes;
using zem::testing::PngStream;
using zem::testing::ReadBytes;
using zem::testing::ReadRaw;
using zem::testing::ReadText;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;
using zem::testing::Zlib;

struct Ran {
  int status = -1;
  std::string out, err;
};

class PngquantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Program())) << "pngquant-mod is not built: " << Program();
    ASSERT_FALSE(fs::is_symlink(Program())) << "the tool folder links pngquant-mod to another program";
  }
  static std::string Program() { return ToolDir() + "/pngquant-mod"; }
  // The program with the pipeline's arguments (and `extra`), under `env`.
  Ran Run(const std::string& in, const std::string& out, const std::string& extra = "", const std::string& env = "") {
    const std::string o = dir_ / "stdout", e = dir_ / "stderr";
    const std::string cmd = env + " " + zem::testing::Quote(Program()) + " " + zem::testing::Quote(in) +
                            " --output=" + zem::testing::Quote(out) + " --quality=10-98 -f " + extra + " >" + o +
                            " 2>" + e;
    const int st = std::system(cmd.c_str());
    Ran r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadText(o);
    r.err = ReadText(e);
    fs::remove(o);
    fs::remove(e);
    return r;
  }
  TempDir dir_;
  LogCapture log_;
};

}  // namespace zem::pngquant
