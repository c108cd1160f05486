#include "img/tools/execute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "app/log.h"
#include "app/printf.h"
#include "app/settings.h"
#include "img/decode.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/spawn.h"
#include "util/text.h"

extern char** environ;

namespace zem::img {

namespace {

// A sanitizer build: its tools are built with the sanitizer too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A failed run that held at least 1/kMemoryShownByRss of its memory limit
// ran out of it, whatever it printed.
constexpr uint64_t kMemoryShownByRss = 2;

// Whether a tool's standard error tells of memory it could not get.
bool SaysOutOfMemory(std::string_view err) {
  const std::string lower = util::AsciiLower(err);
  return lower.find("memory") != std::string::npos || lower.find("alloc") != std::string::npos;
}

// "120 s", "0.25 s".
std::string SecondsText(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return Format("%d s", t.count() / 1000);
  return Format("%v s", static_cast<double>(t.count()) / 1000);
}

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The PATH lookup for a bare tool name, with the error text the service
// reports for a tool that is not there.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (!dirs.empty() && IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

struct Captured {
  ProcessEnd end;
  ToolBytes out;
  std::string err;
};

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the tool's group was killed: data
// already written is taken, but a descendant that left the group (and so
// escaped the kill) cannot hold the run open with them.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// Without a pidfd (a kernel or sandbox that refuses pidfd_open), the end of
// the tool is looked for this often.
constexpr auto kExitPollTick = std::chrono::milliseconds(20);

int PollTimeout(std::optional<Clock::time_point> until, bool tick) {
  int ms = -1;
  if (until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }
  if (tick) {
    const int t = static_cast<int>(kExitPollTick.count());
    ms = ms < 0 ? t : std::min(ms, t);
  }
  return ms;
}

// Reads both pipes until both are closed and the tool `pid` has exited
// (left unreaped, so that its process group id cannot go to another process
// meanwhile). Polling both pipes means a tool that fills one while we wait on
// the other can never block the run. When `deadline` passes, the tool's
// process group is killed; once the tool has exited, whatever is left of its
// group is killed too.
void Drain(pid_t pid, int out_fd, int err_fd, std::optional<Clock::time_point> deadline, Captured& c) {
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
  char buf[1 << 16];
  int open = 2;
  bool exited = false;
  bool killed = false;
  std::optional<Clock::time_point> until = deadline;
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
    const Clock::time_point drained = Clock::now() + kDrainAfterKill;
    if (!until || drained < *until) until = drained;
  };
  auto checkExit = [&] {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((rc == 0 && info.si_pid == pid) || (rc != 0 && errno == ECHILD)) {
      exited = true;
      fds[2].fd = -1;
      killGroup();
    }
  };
  while (open > 0 || !exited) {
    if (until && Clock::now() >= *until) {
      if (!killed) {
        checkExit();  // it may have ended just now
        c.end.stopped_at_deadline = !exited;
        killGroup();
        continue;
      }
      // What still holds the pipes left the group and escaped the kill.
      fds[0].fd = fds[1].fd = -1;
      open = 0;
      until.reset();
      continue;
    }
    const int n = ::poll(fds, 3, PollTimeout(until, !exited && !pidfd.valid()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!exited && (!pidfd.valid() || fds[2].revents != 0)) checkExit();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) {
        c.out.insert(c.out.end(), buf, buf + got);
      } else {
        c.err.append(buf, static_cast<size_t>(got));
      }
    }
  }
}

// Starts the program and captures its run. Only the start can fail here.
Result<Captured> Run(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                     const ToolLimits& limits) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec, so a tool started at the same time by another worker does
  // not inherit our pipe ends and keep them open past our tool's end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return util::PathError("pipe", "stdout", errno);
  util::UniqueFd out_r(util::AboveStandard(out_pipe[0])), out_w(util::AboveStandard(out_pipe[1]));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return util::PathError("pipe", "stderr", errno);
  util::UniqueFd err_r(util::AboveStandard(err_pipe[0])), err_w(util::AboveStandard(err_pipe[1]));
  if (out_r.get() < 0 || out_w.get() < 0 || err_r.get() < 0 || err_w.get() < 0) {
    return util::PathError("pipe", "stdout", EMFILE);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Opened here: the child may only make system calls.
  util::UniqueFd null_in(util::AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (null_in.get() < 0) return util::PathError("open", "/dev/null", errno);
  std::optional<Clock::time_point> deadline;
  if (limits.WallTime.count() > 0) deadline = Clock::now() + limits.WallTime;
  util::ChildSetup child;
  child.program = program.c_str();
  child.argv = argv.data();
  child.dir = dir.empty() ? nullptr : dir.c_str();
  child.in = null_in.get();
  child.out = out_w.get();
  child.err = err_w.get();
  // A tool must not outlive the service, and a deadline ends whatever it has
  // started too.
  child.deathSignal = SIGKILL;
  child.ownGroup = true;
  child.closeOthers = true;
  child.dataLimit = static_cast<rlim_t>(limits.MemoryBytes);
  child.cpuLimit = static_cast<rlim_t>(std::max<int64_t>(limits.CpuTime.count(), 0));
  const util::Spawned spawned = util::Spawn(child);
  if (spawned.pid < 0) return util::PathError("fork/exec", program, spawned.errnum);
  const pid_t pid = spawned.pid;
  out_w.reset();
  err_w.reset();

  Captured c;
  Drain(pid, out_r.get(), err_r.get(), deadline, c);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return util::PathError("wait", program, errno);
  }
  c.end.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  c.end.max_rss_bytes = static_cast<uint64_t>(std::max<long>(usage.ru_maxrss, 0)) * 1024;
  if (WIFSIGNALED(status)) {
    c.end.signaled = true;
    c.end.code = WTERMSIG(status);
    c.end.core_dumped = WCOREDUMP(status);
  } else {
    c.end.code = WEXITSTATUS(status);
  }
  return c;
}

// The log field for a failed run's standard output. Text comes as it is;
// picture bytes (cjpeg-mod and gifsicle answer on standard output) or a flood
// of text are summarised, so one failed run cannot put megabytes of binary
// into the log.
std::string StdFieldText(const ToolBytes& out) {
  constexpr size_t kMaxLoggedOutput = 4096;
  std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
  bool binary = text.find('\0') != std::string_view::npos || util::MakeUtf8Valid(text) != text;
  if (binary) return "<" + std::to_string(out.size()) + " bytes of binary output>";
  if (text.size() > kMaxLoggedOutput) {
    return std::string(text.substr(0, kMaxLoggedOutput)) + "... (" + std::to_string(text.size()) + " bytes)";
  }
  return std::string(text);
}

}  // namespace

std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  if (sig > 0 && sig < kCount) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ProcessEndText(const ProcessEnd& end) {
  if (!end.signaled) return "exit status " + std::to_string(end.code);
  std::string text = "signal: " + SignalName(end.code);
  if (end.core_dumped) text += " (core dumped)";
  return text;
}

Result<ToolBytes> JudgeToolRun(const ProcessEnd& end, ToolBytes out, std::string_view err) {
  if (!end.signaled && end.code == 0) {
    if (err.empty()) return Result<ToolBytes>(std::move(out));
    return Result<ToolBytes>(std::move(out), Error::New(std::string(err)));
  }
  std::string text = ProcessEndText(end);
  if (!err.empty()) text.append("|").append(err);
  return Result<ToolBytes>(Error::New(std::move(text)));
}

std::string ToolProgramPath(std::string_view bin_dir, std::string_view name) {
  if (bin_dir.empty()) return std::string(name);
  return path::Join({bin_dir, name});
}

std::string ToolPathArg(const std::string& p) {
  if (p.empty() || path::IsAbs(p)) return p;
  std::string cwd = WorkingDirectory();
  // Without a readable working directory the name stays relative; "./" still
  // keeps it from reading as an option.
  if (cwd.empty()) return "./" + p;
  return path::Join({cwd, p});
}

ToolLimits ToolLimitsFor(uint64_t pixels, uint64_t file_bytes) {
  if (pixels == 0 || pixels > kMaxDecodePixels) pixels = kMaxDecodePixels;
  const uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  ToolLimits l;
  if (!kSanitized) {
    l.MemoryBytes = kToolMemoryBase + kToolMemoryPerProcessor * processors +
                    kToolMemoryFactor * kToolBytesPerPixel * pixels + kToolMemoryPerFileByte * file_bytes;
  }
  // Whole seconds, a part of a megapixel counted whole: what RLIMIT_CPU takes.
  const auto per_megapixel = static_cast<uint64_t>(kToolTimePerMegapixel.count());
  uint64_t wall = static_cast<uint64_t>(kToolTimeBase.count()) + (per_megapixel * pixels + 999'999) / 1'000'000;
  if (kSanitized) wall *= kSanitizerSlowdown;
  l.WallTime = std::chrono::seconds(wall);
  l.CpuTime = std::chrono::seconds(wall * std::max<uint64_t>(1, processors / 2));
  return l;
}

std::string LimitStopText(std::string_view name, const ToolLimits& limits, const ProcessEnd& end,
                          std::string_view err) {
  if (end.stopped_at_deadline) return Format("%s was stopped after %s", name, SecondsText(limits.WallTime));
  const auto cpu = limits.CpuTime.count();
  if (cpu > 0 && end.signaled &&
      (end.code == SIGXCPU || (end.code == SIGKILL && end.cpu_seconds >= static_cast<double>(cpu)))) {
    return Format("%s was stopped after %d s of processor time", name, cpu);
  }
  const bool failed = end.signaled || end.code != 0;
  if (limits.MemoryBytes > 0 && failed &&
      (SaysOutOfMemory(err) || end.max_rss_bytes >= limits.MemoryBytes / kMemoryShownByRss)) {
    return Format("%s ran out of its memory limit of %d MB", name, (limits.MemoryBytes + (1 << 20) - 1) >> 20);
  }
  return "";
}

Result<ToolBytes> Execute(const std::string& name, const std::vector<std::string>& args, const ToolLimits& limits) {
  return ExecuteIn(app::GetSettings().BinDir, name, args, limits);
}

Result<ToolBytes> ExecuteIn(const std::string& bin_dir, const std::string& name, const std::vector<std::string>& args,
                            const ToolLimits& limits) {
  const std::string program = ToolProgramPath(bin_dir, name);
  // The tool runs inside its folder, so a relative folder is resolved against
  // the service's own working directory first; otherwise it would be looked
  // for a second time inside itself.
  std::string dir, spawn_path;
  Error start;
  if (bin_dir.empty()) {
    Result<std::string> found = LookPath(program);
    start = found.err;
    spawn_path = found.value;
  } else {
    dir = ToolPathArg(bin_dir);
    spawn_path = ToolPathArg(program);
  }

  Result<ToolBytes> result;
  std::string out_text, err_text;
  if (!start) {
    Result<Captured> run = Run(spawn_path, dir, args, limits);
    if (run.err) {
      result.err = run.err;
    } else {
      Captured& c = run.value;
      const std::string stopped = LimitStopText(name, limits, c.end, c.err);
      if (c.end.signaled || c.end.code != 0 || !c.err.empty() || !stopped.empty()) out_text = StdFieldText(c.out);
      err_text = c.err;
      // A run its limits ended says so alone, whatever its status: an exit
      // status the pipelines act on (pngquant-mod's 99) must not be read
      // into a killed run.
      result = stopped.empty() ? JudgeToolRun(c.end, std::move(c.out), c.err) : Result<ToolBytes>(Error::New(stopped));
    }
  } else {
    result.err = start;
  }
  if (result.err) {
    log::WithFields({{"std", out_text}, {"err", err_text}}).Errorf("[cmd] %s: %s", program, result.err.text());
  }
  return result;
}

Error resumeInWarningList(const Error& err, std::span<const std::string_view> warnings) {
  if (!err) return err;
  for (std::string_view w : warnings) {
    if (err.text().find(w) != std::string::npos) return Error();
  }
  return err;
}

Error resumeInWarningList(const Error& err, std::initializer_list<std::string_view> warnings) {
  return resumeInWarningList(err, std::span<const std::string_view>(warnings.begin(), warnings.size()));
}

}  // namespace zem::img
