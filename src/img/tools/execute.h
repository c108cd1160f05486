// The runner of the external image tools. A tool is run by name from the tool
// folder (-binDir) with a fixed argument list and within limits (see
// ToolLimits); its standard output and standard error are captured whole and
// its outcome becomes result bytes and an error:
//   exit 0, nothing on standard error   -> the standard output, no error
//   exit 0, text on standard error      -> the standard output, error = that text
//   stopped by one of its limits         -> no bytes, the limit in words:
//                                           "cjpeg-mod was stopped after 120 s",
//                                           "... after 120 s of processor time",
//                                           "... ran out of its memory limit of
//                                           512 MB"
//   exit N or a signal                   -> no bytes, error "exit status N" /
//                                           "signal: killed", joined to the
//                                           standard error text by "|" when
//                                           there is one
//   the process could not be started     -> no bytes, the start error
// Every failed run is logged as "[cmd] <program>: <error>" with the captured
// streams in the fields std and err, before any caller forgives a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace zem::img {

using ToolBytes = std::vector<uint8_t>;

// How a tool process ended.
struct ProcessEnd {
  bool signaled = false;     // ended by a signal rather than an exit
  int code = 0;              // the exit status, or the signal number
  bool core_dumped = false;  // only with signaled
  // Killed (with its process group) by the runner when its wall-clock time
  // was up.
  bool stopped_at_deadline = false;
  double cpu_seconds = 0;      // processor time it used, user and system
  uint64_t max_rss_bytes = 0;  // the most memory it held at once
};

// The bounds of one tool run; a zero leaves that bound unset. A tool whose
// picture claims a size it cannot hold, or that never ends, must not take
// the machine's memory or hold a worker for ever.
struct ToolLimits {
  // RLIMIT_DATA of the tool process: its heap and private writable mappings,
  // which is what a picture's buffers take. (RLIMIT_AS would also count
  // what threads and allocator arenas only reserve.)
  uint64_t MemoryBytes = 0;
  // RLIMIT_CPU: processor time, summed over the tool's threads.
  std::chrono::seconds CpuTime{0};
  // Wall-clock time from the start; then the tool's whole process group is
  // killed.
  std::chrono::milliseconds WallTime{0};
};

// The figures of ToolLimitsFor, set from the peaks of the tools on the
// largest pictures of the corpus with a wide margin (see ToolLimitsFor).
inline constexpr uint64_t kToolMemoryBase = uint64_t{256} << 20;
inline constexpr uint64_t kToolBytesPerPixel = 4;  // RGBA samples
inline constexpr uint64_t kToolMemoryFactor = 8;
inline constexpr std::chrono::seconds kToolTimeBase{60};
inline constexpr std::chrono::milliseconds kToolTimePerMegapixel{2000};
inline constexpr int kSanitizerSlowdown = 10;

// The limits of a run on a picture of `pixels` pixels as its header claims
// them (0: a header that did not read, taken as the largest picture decoded,
// kMaxDecodePixels). Memory: a fixed base for the tool itself plus a multiple
// of the picture's RGBA samples; none in a sanitizer build, whose tools are
// built with the sanitizer and reserve terabytes of shadow memory. Time: a
// fixed base plus a share per megapixel, the same figure for processor and
// wall-clock time (kSanitizerSlowdown times longer in a sanitizer build).
ToolLimits ToolLimitsFor(uint64_t pixels);

// The words for a run that one of `limits` ended (see the outcome rule
// above), or "" when the limits do not explain its end. `name` is the tool's
// name, `err` its standard error. A process cannot be asked afterwards
// whether an allocation failed, so running out of memory is told from a
// failed run under a memory limit that says so on standard error (as the
// tools do: "Insufficient memory (case 4)", "out of memory", "unable to
// allocate image data", "Possibly due to a memory error") or that held at
// least half of its limit (a tool that fails in silence).
std::string LimitStopText(std::string_view name, const ToolLimits& limits, const ProcessEnd& end, std::string_view err);

// A signal's name in the lower-case words the service's error texts use
// ("killed", "segmentation fault"); "signal N" for one without a name.
std::string SignalName(int sig);
// "exit status 99", "signal: killed", "signal: aborted (core dumped)".
std::string ProcessEndText(const ProcessEnd& end);

// The outcome rule above for a process that ran, from how it ended and what it
// printed.
Result<ToolBytes> JudgeToolRun(const ProcessEnd& end, ToolBytes out, std::string_view err);

// The program path of a tool: the folder joined with the name and cleaned, or
// the bare name (looked up in PATH) when the folder is empty.
std::string ToolProgramPath(std::string_view bin_dir, std::string_view name);

// A path argument for a tool: a relative path is made absolute against the
// service's working directory. Tools run in the tool folder, so a relative
// path would otherwise name a file there; and an absolute path can never be
// mistaken for an option, even when the caller's name begins with "-". An
// empty path stays empty.
std::string ToolPathArg(const std::string& p);

// Runs the tool `name` from the -binDir folder with `args` in order, within
// `limits`. The working directory is the tool folder (the service's own when
// -binDir is empty), the environment is the service's, standard input is
// empty, and the tool leads a process group of its own: whatever it starts is
// killed with it at the deadline, and whatever of it is still there when it
// has ended.
Result<ToolBytes> Execute(const std::string& name, const std::vector<std::string>& args, const ToolLimits& limits);
// The same with an explicit tool folder; without limits unless given.
Result<ToolBytes> ExecuteIn(const std::string& bin_dir, const std::string& name, const std::vector<std::string>& args,
                            const ToolLimits& limits = {});

// No error when `err` is empty or its text contains one of `warnings`
// (case-sensitive substring); otherwise `err` unchanged.
Error resumeInWarningList(const Error& err, std::span<const std::string_view> warnings);
Error resumeInWarningList(const Error& err, std::initializer_list<std::string_view> warnings);

}  // namespace zem::img
