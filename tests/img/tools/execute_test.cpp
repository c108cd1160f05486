#include "img/tools/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "img/tools/tool_test_util.h"

namespace zem::img {
namespace {

using zem::testing::AsText;
using zem::testing::Bytes;
using zem::testing::LogCapture;
using zem::testing::ScopedEnv;
using zem::testing::TempDir;
using zem::testing::WriteScript;

// ---- the outcome rule, without processes ----

TEST(ProcessEndText, NamesExitsAndSignals) {
  struct Case {
    ProcessEnd end;
    std::string want;
  } cases[] = {
      {{false, 0, false}, "exit status 0"},
      {{false, 99, false}, "exit status 99"},
      {{false, 255, false}, "exit status 255"},
      {{true, SIGKILL, false}, "signal: killed"},
      {{true, SIGTERM, false}, "signal: terminated"},
      {{true, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{true, SIGABRT, false}, "signal: aborted"},
      {{true, SIGPIPE, false}, "signal: broken pipe"},
      {{true, SIGXCPU, false}, "signal: CPU time limit exceeded"},
      {{true, 40, false}, "signal: signal 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessEndText(c.end), c.want);
}

TEST(JudgeToolRun, AppliesTheOutcomeRule) {
  struct Case {
    const char* name;
    ProcessEnd end;
    std::string out, err;
    std::string want_bytes, want_err;  // want_err empty: no error
  } cases[] = {
      {"clean success", {false, 0, false}, "IMG", "", "IMG", ""},
      {"success with empty output", {false, 0, false}, "", "", "", ""},
      {"stderr with exit 0 keeps the bytes",
       {false, 0, false},
       "IMG",
       "Corrupt JPEG data: x",
       "IMG",
       "Corrupt JPEG data: x"},
      {"quiet failure", {false, 99, false}, "", "", "", "exit status 99"},
      {"failure drops its output", {false, 1, false}, "partial", "", "", "exit status 1"},
      {"failure with stderr", {false, 2, false}, "partial", "bad input\n", "", "exit status 2|bad input\n"},
      {"signal", {true, SIGKILL, false}, "", "", "", "signal: killed"},
      {"signal with stderr", {true, SIGSEGV, false}, "x", "boom", "", "signal: segmentation fault|boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ToolBytes> r = JudgeToolRun(c.end, ToolBytes(c.out.begin(), c.out.end()), c.err);
    EXPECT_EQ(AsText(r.value), c.want_bytes);
    EXPECT_EQ(r.err.text(), c.want_err);
    EXPECT_EQ(bool(r.err), !c.want_err.empty());
  }
}

TEST(ToolProgramPath, JoinsAndCleansOrKeepsTheBareName) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"/opt/tools", "cwebp", "/opt/tools/cwebp"},
      {"/opt/tools/", "cwebp", "/opt/tools/cwebp"},
      {"/opt//tools/./bin/..", "gifsicle", "/opt/tools/gifsicle"},
      {"rel/bin", "advdef", "rel/bin/advdef"},
      {"", "pngquant-mod", "pngquant-mod"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolProgramPath(c.dir, c.name), c.want) << c.dir;
}

TEST(ToolPathArg, MakesRelativePathsAbsoluteAndNeverAnOption) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/img/a.png", "/img/a.png"},     {"/img/-a.png", "/img/-a.png"},
      {"-a.png", cwd + "/-a.png"},      {"--output=x.png", cwd + "/--output=x.png"},
      {"sub/../b.jpg", cwd + "/b.jpg"}, {"", ""},
  };
  for (const Case& c : cases) {
    std::string got = ToolPathArg(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (!got.empty()) {
      EXPECT_NE(got.front(), '-') << c.in;
    }
  }
}

TEST(ResumeInWarningList, ForgivesOnlyListedTexts) {
  Error corrupt = Error::New("Corrupt JPEG data: 12 extraneous bytes before marker 0xd9");
  Error other = Error::New("exit status 1|Not a JPEG file");
  EXPECT_FALSE(resumeInWarningList(Error(), {"x"}));
  EXPECT_FALSE(resumeInWarningList(corrupt, {"Corrupt JPEG data"}));
  EXPECT_FALSE(resumeInWarningList(corrupt, {"nothing", "extraneous"}));  // any entry, anywhere in the text
  EXPECT_FALSE(resumeInWarningList(Error::New("exit status 1|trailing garbage after GIF ignored"),
                                   {"too many colors", "trailing garbage after GIF ignored"}));
  // Case matters, and a non-match returns the very same error.
  EXPECT_TRUE(resumeInWarningList(corrupt, {"corrupt jpeg data"}).Is(corrupt));
  EXPECT_TRUE(resumeInWarningList(other, {"Corrupt JPEG data"}).Is(other));
  EXPECT_TRUE(resumeInWarningList(other, {}).Is(other));
}

// ---- real processes through fake tools ----

class ExecuteTest : public ::testing::Test {
 protected:
  std::string Tool(const std::string& name, std::string_view body) { return WriteScript(bin_ / name, body); }
  TempDir bin_;
  LogCapture log_;
};

TEST_F(ExecuteTest, OutcomesOfFakeTools) {
  struct Case {
    const char* name;
    const char* script;
    std::string want_bytes;
    std::string want_err;
  } cases[] = {
      {"clean", "printf 'RESULT'", "RESULT", ""},
      {"stderr-exit-0", "printf 'RESULT'; printf 'a warning' >&2", "RESULT", "a warning"},
      {"exit-99", "exit 99", "", "exit status 99"},
      {"fail-with-text", "printf 'partial'; printf 'bad thing\\n' >&2; exit 3", "", "exit status 3|bad thing\n"},
      {"killed", "printf 'partial'; kill -9 $$", "", "signal: killed"},
      {"terminated-with-text", "printf 'dying' >&2; kill -TERM $$", "", "signal: terminated|dying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool(c.name, c.script);
    Result<ToolBytes> r = ExecuteIn(bin_.path(), c.name, {});
    EXPECT_EQ(AsText(r.value), c.want_bytes);
    EXPECT_EQ(r.err.text(), c.want_err);
  }
}

TEST_F(ExecuteTest, LogsEveryFailedRunOnceWithBothStreams) {
  Tool("warns", "printf 'some output'; printf 'careful' >&2");
  Tool("quiet", "printf 'fine'");
  ExecuteIn(bin_.path(), "quiet", {});
  EXPECT_TRUE(log_.Lines().empty());

  ExecuteIn(bin_.path(), "warns", {});
  std::vector<std::string> lines = log_.Matching("[cmd] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[cmd] " + bin_.path() + "/warns: careful"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("=some output"), std::string::npos) << lines[0];  // field std
  EXPECT_NE(lines[0].find("=careful"), std::string::npos) << lines[0];      // field err
  EXPECT_LT(lines[0].find("err"), lines[0].find("std"));                    // fields sorted by name
}

TEST_F(ExecuteTest, BinaryOutputIsSummarisedInTheLog) {
  Tool("binary", "printf 'GIF89a\\000\\377\\376'; printf 'oops' >&2; exit 1");
  ExecuteIn(bin_.path(), "binary", {});
  std::vector<std::string> lines = log_.Matching("[cmd] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<9 bytes of binary output>"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("GIF89a"), std::string::npos);
}

TEST_F(ExecuteTest, PassesArgumentsInOrderAndVerbatim) {
  Tool("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  Result<ToolBytes> r =
      ExecuteIn(bin_.path(), "args", {"-O5", "--lossy=30", "", "with space", "$HOME", "*", "-o", "/x/-y.gif"});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(AsText(r.value), "[-O5][--lossy=30][][with space][$HOME][*][-o][/x/-y.gif]");
}

TEST_F(ExecuteTest, RunsInTheToolFolderWithTheServiceEnvironmentAndEmptyInput) {
  Tool("where", "pwd -P");
  Tool("env", "printf '%s' \"$ZEM_TOOL_PROBE\"");
  Tool("reads", "cat; printf 'done'");
  ScopedEnv probe("ZEM_TOOL_PROBE", "inherited value");

  EXPECT_EQ(AsText(ExecuteIn(bin_.path(), "where", {}).value), bin_.path() + "\n");
  EXPECT_EQ(AsText(ExecuteIn(bin_.path(), "env", {}).value), "inherited value");
  // Standard input reads end of file at once: cat copies nothing.
  EXPECT_EQ(AsText(ExecuteIn(bin_.path(), "reads", {}).value), "done");
}

TEST_F(ExecuteTest, RelativeToolFolderIsResolvedAgainstTheServiceDirectory) {
  Tool("where", "pwd -P");
  std::string rel = std::filesystem::relative(bin_.path(), std::filesystem::current_path()).string();
  ASSERT_NE(rel.front(), '/');
  Result<ToolBytes> r = ExecuteIn(rel, "where", {});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(AsText(r.value), bin_.path() + "\n");
}

TEST_F(ExecuteTest, LargeOutputOnBothStreamsIsCapturedWhole) {
  // Several pipe buffers on standard error before anything on standard
  // output: a runner that read only one stream at a time would stall here.
  Tool("floods", "head -c 3000000 /dev/zero | tr '\\000' e >&2; head -c 5000000 /dev/zero | tr '\\000' o");
  Result<ToolBytes> r = ExecuteIn(bin_.path(), "floods", {});
  EXPECT_EQ(r.value.size(), 5000000u);
  EXPECT_EQ(r.err.text().size(), 3000000u);
}

TEST_F(ExecuteTest, ServiceDescriptorsDoNotReachTheTool) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  Tool("fds", "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then printf open; else printf closed; fi");
  Result<ToolBytes> r = ExecuteIn(bin_.path(), "fds", {});
  ::close(leaked);
  EXPECT_EQ(AsText(r.value), "closed");
}

// A tool left running by a killed service would go on writing into the
// user's folder after the next start had cleaned up.
TEST_F(ExecuteTest, ToolDiesWithTheProcessThatStartedIt) {
  const std::string pid_file = bin_ / "tool.pid";
  Tool("lingers", "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; exec sleep 60");
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ExecuteIn(bin_.path(), "lingers", {});
    ::_exit(0);
  }
  pid_t tool = 0;
  for (int i = 0; i < 1000 && tool == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> tool)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(tool, 0) << "the tool never started";
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  // Gone, or a zombie waiting for a reaper that may never come in a container.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
  };
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive()) << "tool " << tool << " outlived the process that started it";
  if (alive()) ::kill(tool, SIGKILL);
}

TEST_F(ExecuteTest, StartFailuresAreReturnedAndLogged) {
  std::string plain_file = bin_ / "not-executable";
  zem::testing::WriteBytes(plain_file, Bytes{'x'});
  struct Case {
    std::string dir, name, want_err;
  } cases[] = {
      {bin_.path(), "missing", "fork/exec " + bin_.path() + "/missing: no such file or directory"},
      {bin_.path(), "not-executable", "fork/exec " + bin_.path() + "/not-executable: permission denied"},
      {bin_.path() + "/no-such-folder", "cwebp",
       "fork/exec " + bin_.path() + "/no-such-folder/cwebp: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = log_.Matching("[cmd] ").size();
    Result<ToolBytes> r = ExecuteIn(c.dir, c.name, {"arg"});
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(r.err.text(), c.want_err);
    std::vector<std::string> lines = log_.Matching("[cmd] ");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("[cmd] " + ToolProgramPath(c.dir, c.name) + ": " + c.want_err), std::string::npos)
        << lines.back();
  }
}

TEST_F(ExecuteTest, EmptyToolFolderLooksThePathUp) {
  Tool("zem-fake-tool", "pwd -P");
  std::string own = std::filesystem::canonical(std::filesystem::current_path()).string();
  {
    ScopedEnv path("PATH", "/nonexistent:" + bin_.path());
    Result<ToolBytes> r = ExecuteIn("", "zem-fake-tool", {});
    ASSERT_FALSE(r.err) << r.err.text();
    // The service's own working directory, not the folder the tool was found in.
    EXPECT_EQ(AsText(r.value), own + "\n");
  }
  ScopedEnv path("PATH", "/nonexistent");
  Result<ToolBytes> r = ExecuteIn("", "zem-fake-tool", {});
  EXPECT_EQ(r.err.text(), "exec: \"zem-fake-tool\": executable file not found in $PATH");
  std::vector<std::string> lines = log_.Matching("[cmd] zem-fake-tool: exec: ");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ExecuteTest, ExecuteUsesTheBinDirSetting) {
  Tool("hello", "printf hi");
  zem::testing::ScopedBinDir setting(bin_.path());
  Result<ToolBytes> r = Execute("hello", {});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(AsText(r.value), "hi");
}

}  // namespace
}  // namespace zem::img
