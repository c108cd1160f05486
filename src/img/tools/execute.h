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

// The figures of ToolLimitsFor, set from what the tools took on the largest
// pictures of the corpus, with a wide margin.
//
// Memory, as RLIMIT_DATA counts it (the smallest limit under which each run
// still succeeded, found by bisection, 15 processors): cjpeg-mod 6.1 bytes
// per pixel (12.1 for a progressive source), pngquant-mod 46 (its candidates
// and their measures; Debian's pngquant took 18.5), cwebp 5.9,
// cwebp -lossless about 25, advpng and advdef 32.6, gifsicle and gif2webp a
// few megabytes above their input's size. advpng and advdef run one thread
// per processor: 11.8 bytes per pixel on one, 16.6 MB more per further
// processor (a thread's stack and buffers), 1.19 GB for 12 megapixels on 64.
// So: a base, a share per processor, 64 bytes per pixel and twice the file.
inline constexpr uint64_t kToolMemoryBase = uint64_t{64} << 20;
inline constexpr uint64_t kToolMemoryPerProcessor = uint64_t{32} << 20;
inline constexpr uint64_t kToolBytesPerPixel = 4;  // RGBA samples
inline constexpr uint64_t kToolMemoryFactor = 16;  // ... of the samples
inline constexpr uint64_t kToolMemoryPerFileByte = 2;
// Time on 12 to 15 megapixels, on 15 processors: pngquant-mod up to 17 s
// (up to 75 s of processor time on its threads together), advpng and advdef
// up to 20 s (77 s), cwebp -lossless 18 s, cjpeg-mod under a second; on one
// processor about the processor time. The 480 frames of a 65 MB GIF took
// gifsicle 42 s and gif2webp 39 s here, minutes on a slower machine. So a
// deadline of two minutes and 10 s per megapixel; processor time the
// deadline's worth of half the processors (at least one): a tool spread
// over every processor is stopped at half its deadline, and one on a single
// processor never before its deadline.
inline constexpr std::chrono::seconds kToolTimeBase{120};
inline constexpr std::chrono::seconds kToolTimePerMegapixel{10};
// A sanitizer build's tools run several times slower (advpng 2.4 times
// under ASan, TSan more).
inline constexpr int kSanitizerSlowdown = 10;

// The limits of a run on a picture of `pixels` pixels as its header claims
// them (0: a header that did not read, taken as the largest picture decoded,
// kMaxDecodePixels) in a file of `file_bytes`. Memory: the base, a share per
// processor of this machine (the tools that run threads run one per
// processor), a multiple of the picture's RGBA samples and of the file;
// none in a sanitizer build, whose tools are built with the sanitizer and
// reserve terabytes of shadow memory. Wall-clock time: the base plus a share
// per megapixel (kSanitizerSlowdown times that in a sanitizer build), and
// processor time from it, as above.
ToolLimits ToolLimitsFor(uint64_t pixels, uint64_t file_bytes);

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
