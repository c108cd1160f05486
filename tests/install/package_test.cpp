// The Debian package of this build, made with CPack, unpacked into a
// temporary root and used from there: its zem-cli must start the unpacked
// service with the unpacked tool folder, with no options, and compress.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cli/cli_process.h"
#include "support/env.h"
#include "support/process.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs a program to its end; its exit status, output and errors.
struct Ran {
  int status;
  std::string out, err;
};
Ran RunTo(std::vector<std::string> argv, const std::string& cwd, const std::string& base,
          std::vector<std::string> env = {}, seconds limit = seconds(600)) {
  Process p({.argv = std::move(argv), .env = std::move(env), .cwd = cwd, .output_base = base});
  int st = p.Wait(limit);
  return {st, p.Out(), p.Err()};
}

TEST(DebianPackage, UnpackedZemCliCompressesWithItsOwnServiceAndTools) {
  if (!HaveCorpus()) GTEST_SKIP() << "no corpus at " << CorpusDir();
  TempDir tmp("package");

  Ran cpack = RunTo({"/usr/bin/cpack", "-G", "DEB", "-B", tmp / "pkg"}, BuildDir(), tmp / "cpack");
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  std::string deb;
  for (const auto& e : fs::directory_iterator(tmp / "pkg")) {
    if (std::regex_match(e.path().filename().string(), std::regex(R"(zem_[0-9]+\.[0-9]+\.[0-9]+_amd64\.deb)"))) {
      deb = e.path().string();
    }
  }
  ASSERT_NE(deb, "") << cpack.out;

  Ran depends = RunTo({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, "", tmp / "depends");
  ASSERT_EQ(depends.status, 0) << depends.err;
  // advpng and advdef are ours: libdeflate instead of advancecomp; and so is
  // pngquant-mod: libimagequant instead of Debian's pngquant.
  for (const char* want : {"libdeflate0", "libimagequant0", "gifsicle", "webp", "libjpeg", "libpng16", "libprotobuf"}) {
    EXPECT_NE(depends.out.find(want), std::string::npos) << want << " missing from: " << depends.out;
  }
  EXPECT_FALSE(std::regex_search(depends.out, std::regex(R"((^|[ ,])pngquant([ ,(]|$))"))) << depends.out;

  const std::string root = tmp / "root";
  Ran unpack = RunTo({"/usr/bin/dpkg", "-x", deb, root}, "", tmp / "unpack");
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  const std::string tools = root + "/usr/lib/zem/tools";
  for (const char* t : {"cjpeg-mod", "pngquant-mod", "advdef", "advpng", "gifsicle", "cwebp", "gif2webp"}) {
    EXPECT_EQ(::access((tools + "/" + t).c_str(), X_OK), 0) << t << " is not runnable in " << tools;
  }
  // Ours, not a link to a packaged program.
  for (const char* t : {"cjpeg-mod", "pngquant-mod", "advdef", "advpng"}) {
    EXPECT_FALSE(fs::is_symlink(tools + "/" + t)) << t;
  }
  EXPECT_TRUE(fs::exists(root + "/usr/share/doc/zem/README.md"));
  // pngquant-mod links libimagequant (GPL-3.0-or-later), and so the package says.
  std::ifstream copyright(root + "/usr/share/doc/zem/copyright");
  const std::string text((std::istreambuf_iterator<char>(copyright)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("License: GPL-3.0-or-later"), std::string::npos) << text;

  const char* pictures[] = {"jpeg/sk-rocket.jpg", "png/sk-coins.png", "gif/tk-earth.gif"};
  fs::create_directories(tmp / "in");
  fs::create_directories(tmp / "home");
  for (const char* p : pictures) fs::copy_file(CorpusDir() + "/" + p, tmp / ("in/" + fs::path(p).filename().string()));

  const std::string log = tmp / "service.log";
  Ran cli = RunTo({root + "/usr/bin/zem-cli", "--service-log", log, "compress", tmp / "in", "--out", tmp / "out"}, "",
                  tmp / "cli", {"HOME=" + (tmp / "home"), "XDG_CACHE_HOME", "zem_debug"});
  ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
  for (const char* p : pictures) {
    std::string name = fs::path(p).filename().string();
    ASSERT_TRUE(fs::exists(tmp / ("out/" + name))) << name << "\n" << cli.out;
    EXPECT_LT(fs::file_size(tmp / ("out/" + name)), fs::file_size(tmp / ("in/" + name))) << name;
  }

  // The unpacked service ran, with the unpacked tool folder and the per-user
  // cache folder.
  std::string said = ReadFileText(log);
  EXPECT_NE(said.find("zem-cli: starting " + root + "/usr/bin/zem "), std::string::npos) << said;
  EXPECT_NE(said.find("BinDir: " + tools), std::string::npos) << said;
  EXPECT_NE(said.find("CacheDir: " + (tmp / "home/.cache/zem")), std::string::npos) << said;
}

}  // namespace
}  // namespace zem::testing
