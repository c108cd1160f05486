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

#include "img/decode.h"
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

// The figures of the limits: a base and shares per processor, pixel and
// byte of the file; the most for a header that did not read, nothing beyond
// the largest picture decoded.
TEST(ToolLimitsFor, GrowWithThePictureUpToTheLargestDecoded) {
  const ToolLimits none = ToolLimitsFor(0, 100), small = ToolLimitsFor(1, 100), photo = ToolLimitsFor(24'000'000, 100),
                   big_file = ToolLimitsFor(24'000'000, 65'000'000), largest = ToolLimitsFor(kMaxDecodePixels, 100),
                   beyond = ToolLimitsFor(kMaxDecodePixels * 4, 100);
  // A sanitizer build sets no memory limit (its tools reserve far more than
  // they use) and gives its slower tools more time.
  const bool sanitized = small.MemoryBytes == 0;
  const int slow = sanitized ? kSanitizerSlowdown : 1;
  EXPECT_EQ(small.WallTime, (kToolTimeBase + std::chrono::seconds(1)) * slow);  // a part of a megapixel counts whole
  EXPECT_EQ(photo.WallTime - small.WallTime, (kToolTimePerMegapixel * 24 - std::chrono::seconds(1)) * slow);
  EXPECT_EQ(none.WallTime, largest.WallTime);
  EXPECT_EQ(beyond.WallTime, largest.WallTime);
  EXPECT_EQ(big_file.WallTime, photo.WallTime);  // frames are bounded by the time of the picture's size
  // Processor time: the deadline's worth of half the processors, at least
  // the deadline itself.
  const uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  for (const ToolLimits* l : {&none, &small, &photo, &largest}) {
    EXPECT_EQ(l->CpuTime, l->WallTime * std::max<uint64_t>(1, processors / 2));
  }
  if (sanitized) {
    EXPECT_EQ(largest.MemoryBytes, 0u);
    return;
  }
  EXPECT_EQ(small.MemoryBytes, kToolMemoryBase + kToolMemoryPerProcessor * processors +
                                   kToolMemoryFactor * kToolBytesPerPixel + kToolMemoryPerFileByte * 100);
  EXPECT_EQ(photo.MemoryBytes - small.MemoryBytes, kToolMemoryFactor * kToolBytesPerPixel * (24'000'000 - 1));
  EXPECT_EQ(big_file.MemoryBytes - photo.MemoryBytes, kToolMemoryPerFileByte * (65'000'000 - 100));
  EXPECT_EQ(none.MemoryBytes, largest.MemoryBytes);
  EXPECT_EQ(beyond.MemoryBytes, largest.MemoryBytes);
}

// Which ends the limits explain, and in which words; every other end is
// left to the outcome rule.
TEST(LimitStopText, TellsTheLimitThatEndedTheRun) {
  ToolLimits l;
  l.MemoryBytes = uint64_t{512} << 20;
  l.CpuTime = std::chrono::seconds(60);
  l.WallTime = std::chrono::seconds(120);
  auto exited = [](int code) { return ProcessEnd{false, code, false}; };
  auto signal = [](int sig, double cpu, uint64_t rss = 0) {
    ProcessEnd e{true, sig, false};
    e.cpu_seconds = cpu;
    e.max_rss_bytes = rss;
    return e;
  };
  ProcessEnd late = signal(SIGKILL, 3);
  late.stopped_at_deadline = true;
  ProcessEnd silent = exited(1);
  silent.max_rss_bytes = uint64_t{300} << 20;
  struct Case {
    const char* name;
    ToolLimits limits;
    ProcessEnd end;
    std::string err, want;
  } cases[] = {
      {"deadline", l, late, "", "cjpeg-mod was stopped after 120 s"},
      {"deadline, whatever it printed", l, late, "exit status 99", "cjpeg-mod was stopped after 120 s"},
      {"processor time: SIGXCPU", l, signal(SIGXCPU, 60.01), "", "cjpeg-mod was stopped after 60 s of processor time"},
      {"processor time: the hard limit's SIGKILL", l, signal(SIGKILL, 61), "",
       "cjpeg-mod was stopped after 60 s of processor time"},
      {"a SIGKILL from someone else", l, signal(SIGKILL, 2), "", ""},
      {"memory, in libjpeg's words", l, exited(1), "Insufficient memory (case 4)\n",
       "cjpeg-mod ran out of its memory limit of 512 MB"},
      {"memory, in pngquant's", l, exited(24), "pngquant readpng:  unable to allocate image data\n",
       "cjpeg-mod ran out of its memory limit of 512 MB"},
      {"memory, a crash holding most of it", l, signal(SIGSEGV, 1, uint64_t{400} << 20), "",
       "cjpeg-mod ran out of its memory limit of 512 MB"},
      {"memory, a silent failure holding most of it", l, silent, "", "cjpeg-mod ran out of its memory limit of 512 MB"},
      {"a crash holding little", l, signal(SIGSEGV, 1, uint64_t{20} << 20), "", ""},
      {"a success that mentions memory", l, exited(0), "memory use: 12 MB", ""},
      {"quality not reached", l, exited(99), "", ""},
      {"no memory limit", ToolLimits{0, l.CpuTime, l.WallTime}, exited(1), "Insufficient memory (case 4)", ""},
      {"no processor limit", ToolLimits{l.MemoryBytes, {}, l.WallTime}, signal(SIGXCPU, 100), "", ""},
      {"a deadline under a second", ToolLimits{0, {}, std::chrono::milliseconds(250)}, late, "",
       "cjpeg-mod was stopped after 0.25 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LimitStopText("cjpeg-mod", c.limits, c.end, c.err), c.want);
  }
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

// Whether the process `pid` still runs (a zombie waiting for a reaper that
// may never come in a container counts as gone).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The pid a fake tool wrote to `file` (0 when there is none).
pid_t PidIn(const std::string& file) {
  pid_t pid = 0;
  std::ifstream in(file);
  in >> pid;
  return pid;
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
  for (int i = 0; i < 500 && Alive(tool); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(tool)) << "tool " << tool << " outlived the process that started it";
  if (Alive(tool)) ::kill(tool, SIGKILL);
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
  Result<ToolBytes> r = Execute("hello", {}, ToolLimitsFor(1, 1));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(AsText(r.value), "hi");
}

// Every bound set on a run reaches the tool, and only those.
TEST_F(ExecuteTest, TheToolRunsWithinItsLimits) {
  Tool("limits", "printf '%s %s' \"$(ulimit -d)\" \"$(ulimit -t)\"");
  ToolLimits l;
  l.MemoryBytes = uint64_t{300} << 20;
  l.CpuTime = std::chrono::seconds(40);
  EXPECT_EQ(AsText(ExecuteIn(bin_.path(), "limits", {}, l).value), std::to_string(300 * 1024) + " 40");
  EXPECT_EQ(AsText(ExecuteIn(bin_.path(), "limits", {}).value), "unlimited unlimited");
}

// A tool that never ends is killed at its deadline with everything it
// started, and the run says so in words, whatever the tool printed: its
// "status 99" must not be taken for the quantiser's answer.
TEST_F(ExecuteTest, DeadlineKillsTheToolAndItsChildren) {
  const std::string pid_file = bin_ / "child.pid";
  Tool("hangs", "printf 'exit status 99' >&2; sleep 60 & echo $! > '" + pid_file + "'; wait");
  ToolLimits l;
  l.WallTime = std::chrono::milliseconds(300);
  Result<ToolBytes> r = ExecuteIn(bin_.path(), "hangs", {}, l);
  EXPECT_EQ(r.err.text(), "hangs was stopped after 0.3 s");
  EXPECT_TRUE(r.value.empty());
  // A machine too busy to start the child before the deadline has nothing
  // left to kill; a child that was started must be gone.
  if (const pid_t child = PidIn(pid_file); child > 0) {
    for (int i = 0; i < 500 && Alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(child)) << "the tool's child " << child << " outlived the run";
    if (Alive(child)) ::kill(child, SIGKILL);
  }
  std::vector<std::string> lines = log_.Matching("[cmd] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[cmd] " + bin_.path() + "/hangs: hangs was stopped after 0.3 s"), std::string::npos)
      << lines[0];
}

// A tool that has ended leaves nothing running: a child still holding its
// output, or one that let go of it, goes with it, and the run ends with the
// tool even without a deadline.
TEST_F(ExecuteTest, WhatTheToolLeftBehindEndsWithIt) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"holds-the-pipes", "sleep 60 & echo $! > \"$1\"; printf done"},
      {"lets-go", "sleep 60 >/dev/null 2>&1 & echo $! > \"$1\"; printf done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool(c.name, c.script);
    const std::string pid_file = bin_ / (std::string(c.name) + ".pid");
    Result<ToolBytes> r = ExecuteIn(bin_.path(), c.name, {pid_file});
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(AsText(r.value), "done");
    const pid_t child = PidIn(pid_file);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 500 && Alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(child)) << "the tool's child " << child << " outlived the run";
    if (Alive(child)) ::kill(child, SIGKILL);
  }
}

// Processor time and memory: a tool that spins, and tools that allocate
// without end, one saying so and one failing in silence.
TEST_F(ExecuteTest, ProcessorAndMemoryLimitsStopTheToolInWords) {
  Tool("spins", "while :; do :; done");
  ToolLimits cpu;
  cpu.CpuTime = std::chrono::seconds(1);
  EXPECT_EQ(ExecuteIn(bin_.path(), "spins", {}, cpu).err.text(), "spins was stopped after 1 s of processor time");

  Tool("says", "awk 'BEGIN { s = \"x\"; while (1) s = s s }'");
  Tool("silent", "x=$(head -c 400000000 /dev/zero | tr '\\000' a); printf %s \"${#x}\"");
  ToolLimits memory;
  memory.MemoryBytes = uint64_t{48} << 20;
  for (const char* name : {"says", "silent"}) {
    SCOPED_TRACE(name);
    Result<ToolBytes> r = ExecuteIn(bin_.path(), name, {}, memory);
    EXPECT_EQ(r.err.text(), std::string(name) + " ran out of its memory limit of 48 MB");
    EXPECT_TRUE(r.value.empty());
  }
}

}  // namespace
}  // namespace zem::img
