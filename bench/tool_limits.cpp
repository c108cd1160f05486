// What the tools take of their limits on the largest pictures of the corpus,
// beside the limits the runner gives them (ToolLimitsFor): the smallest
// memory limit (RLIMIT_DATA) under which a tool's run still succeeds, found
// by bisection to a mebibyte, and the processor time of its whole pipeline
// beside one run's processor time limit and wall-clock deadline. The tools
// run through the pipelines, as the service runs them, from a folder of
// wrappers that lower the data limit of one tool at a time (and, for the
// quantiser's fallback, make pngquant-mod answer status 99, so advpng and
// advdef get the photo itself).
//
//   bench_tool_limits [TOOL]
// Paths as bench_pipelines: build/<flavour>/toolbin and build/corpus
// (ZEM_CORPUS overrides). A sanitizer build sets no memory limit; run it
// from the release build.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "img/decode.h"
#include "img/tools/execute.h"
#include "img/tools/pipelines.h"

namespace {

namespace fs = std::filesystem;
using zem::Error;

constexpr const char* kTools[] = {"pngquant-mod", "advdef", "advpng", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"};

double ChildrenCpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Case {
  const char* tool;  // the one whose memory is bisected
  std::string picture;
  bool no_quant;  // pngquant-mod answers status 99
  std::function<Error(const std::string& in, const std::string& out)> run;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path root = build.parent_path().parent_path();
  const char* corpus_env = std::getenv("ZEM_CORPUS");
  const fs::path corpus = corpus_env && *corpus_env ? fs::path(corpus_env) : root / "build/corpus";
  zem::log::SetSink([](std::string_view) {});

  std::string tmpl = (fs::temp_directory_path() / "zem-bench-limits-XXXXXX").string();
  const fs::path tmp = mkdtemp(tmpl.data());
  const fs::path wrappers = tmp / "tools";
  fs::create_directories(wrappers);
  for (const char* tool : kTools) {
    const std::string real = (build / "toolbin" / tool).string();
    std::ofstream(wrappers / tool) << "#!/bin/sh\n"
                                   << (std::string(tool) == "pngquant-mod"
                                           ? "[ -n \"$ZEM_BENCH_NO_QUANT\" ] && exit 99\n"
                                           : "")
                                   << "if [ \"$ZEM_BENCH_TOOL\" = " << tool
                                   << " ]; then ulimit -d \"$ZEM_BENCH_DATA_KB\" || exit 111; fi\n"
                                   << "exec '" << real << "' \"$@\"\n";
    fs::permissions(wrappers / tool, fs::perms::owner_all);
  }
  zem::app::MutableSettings().BinDir = wrappers.string();

  using namespace zem::img;
  auto png = [](const std::string& in, const std::string& out) { return CompressPng(in, out + ".png").err; };
  auto jpg = [](const std::string& in, const std::string& out) { return Cjpeg(in, out + ".jpg").err; };
  auto gif = [](const std::string& in, const std::string& out) { return Gifsicle(in, out + ".gif").err; };
  auto lossy = [](const std::string& in, const std::string& out) { return CompressWebp(in, out + ".webp", false).err; };
  auto lossless = [](const std::string& in, const std::string& out) {
    return CompressWebp(in, out + ".webp", true).err;
  };
  const std::string photo_png = (corpus / "large/derived-photo-4000x3000.png").string();
  const std::string camera = (corpus / "large/camera-6000x4000-a.jpg").string();
  const std::string progressive = (corpus / "large/wp-Volna-5120x2880.jpg").string();
  const std::string render_png = (corpus / "large/wp-Kay-5120x2880.png").string();
  const std::string anim = (corpus / "gif/derived-anim-480x300x24.gif").string();
  const std::string photo_gif = (corpus / "gif/derived-photo-1280x800.gif").string();
  const Case cases[] = {
      {"cjpeg-mod", camera, false, jpg},       {"cjpeg-mod", progressive, false, jpg},
      {"pngquant-mod", photo_png, false, png}, {"pngquant-mod", render_png, false, png},
      {"advpng", photo_png, false, png},       {"advpng", photo_png, true, png},
      {"advpng", render_png, true, png},       {"gifsicle", photo_gif, false, gif},
      {"gifsicle", anim, false, gif},          {"cwebp", camera, false, lossy},
      {"cwebp", photo_png, false, lossless},   {"gif2webp", anim, false, lossy},
      {"gif2webp", anim, false, lossless},
  };

  std::printf("%-12s %-28s %6s %-5s %9s %9s %6s %9s %9s %9s\n", "tool", "picture", "MP", "quant", "needs MB",
              "limit MB", "margin", "cpu s", "cpu lim", "deadline");
  for (const Case& c : cases) {
    if (!only.empty() && only != c.tool) continue;
    const zem::Result<DecodeConfig> cfg = readDecodeConfig(c.picture);
    const uint64_t pixels = uint64_t(cfg.value.width) * uint64_t(cfg.value.height);
    const ToolLimits limits = ToolLimitsFor(pixels, fs::file_size(c.picture));
    if (c.no_quant) {
      ::setenv("ZEM_BENCH_NO_QUANT", "1", 1);
    } else {
      ::unsetenv("ZEM_BENCH_NO_QUANT");
    }
    const std::string out = (tmp / "out").string();
    auto succeeds = [&](uint64_t mib) {
      ::setenv("ZEM_BENCH_TOOL", c.tool, 1);
      ::setenv("ZEM_BENCH_DATA_KB", std::to_string(mib * 1024).c_str(), 1);
      return !c.run(c.picture, out);
    };
    // Within the runner's own limit alone first, with its processor time.
    ::unsetenv("ZEM_BENCH_TOOL");
    const double cpu0 = ChildrenCpuSeconds();
    const Error whole = c.run(c.picture, out);
    const double cpu = ChildrenCpuSeconds() - cpu0;
    const uint64_t limit_mib = limits.MemoryBytes >> 20;
    std::string needs = "-";
    if (whole) {
      needs = "FAILS: " + whole.text();
    } else if (limit_mib > 0) {
      uint64_t lo = 0, hi = limit_mib;
      while (hi - lo > 1) {
        const uint64_t mid = (lo + hi) / 2;
        (succeeds(mid) ? hi : lo) = mid;
      }
      needs = std::to_string(hi);
    }
    const double margin = needs.empty() || needs[0] < '0' || needs[0] > '9' ? 0 : double(limit_mib) / std::stod(needs);
    std::printf("%-12s %-28s %6.2f %-5s %9s %9llu %5.1fx %9.1f %9lld %9lld\n", c.tool,
                fs::path(c.picture).filename().c_str(), double(pixels) / 1e6, c.no_quant ? "99" : "yes", needs.c_str(),
                (unsigned long long)limit_mib, margin, cpu, (long long)limits.CpuTime.count(),
                (long long)std::chrono::duration_cast<std::chrono::seconds>(limits.WallTime).count());
    std::fflush(stdout);
  }
  fs::remove_all(tmp);
  return 0;
}
