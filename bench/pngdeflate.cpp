// Our advpng and advdef against Debian's (advancecomp), side by side in one
// run, on what the PNG pipeline hands them: every PNG of the corpus after
// pngquant-mod with the pipeline's arguments (an input it cannot quantise,
// status 99, goes on unchanged), finished by advdef when the source has a
// colour profile and by advpng otherwise, each with "-z -3" on a copy.
// Per file and in total: bytes and wall time of both, and the ratios with
// their goals: bytes at most 1.000 x Debian's in total and 1.005 x on any
// file, time at most 0.25 x Debian's summed. Processor time is printed too:
// on a shared machine it is the steadier figure, and ours may spread over
// several processors.
//
//   bench_pngdeflate [ROUNDS]
// Each file is run ROUNDS times (default 1) by each tool, alternating which
// goes first, and the best wall time is kept. The tool folder is
// build/<flavour>/toolbin beside this program, the corpus build/corpus
// (ZEM_CORPUS overrides); Debian's programs are the ones CMake found on PATH.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "img/tools/execute.h"
#include "imgcore/png_chunks.h"
#include "support/corpus_jobs.h"

#ifndef ZEM_DEBIAN_ADVPNG
#define ZEM_DEBIAN_ADVPNG ""
#endif
#ifndef ZEM_DEBIAN_ADVDEF
#define ZEM_DEBIAN_ADVDEF ""
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ChildrenCpu() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The chunk types of a PNG file in order, a run of IDATs written once.
std::string ChunkTypes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  std::string types;
  for (size_t pos = 8; pos < b.size();) {
    zem::Result<zem::img::PNGChunk> c = zem::img::ParsePNGChunk(std::span(b).subspan(pos));
    if (c.err) break;
    const std::string t = c.value.TypeName();
    if (!(t == "IDAT" && types.ends_with("IDAT"))) types += (types.empty() ? "" : " ") + t;
    pos += c.value.Length();
  }
  return types;
}

struct Run {
  bool ok = false;
  std::string error;
  std::string chunks;
  uintmax_t bytes = 0;
  double wall = 1e18;
  double cpu = 0;
};

// One run of `program` (a path, or a name in `bin`) with "-z -3" on a fresh
// copy of `input`; keeps the best wall time in `run`.
void Time(const std::string& bin, const std::string& program, const std::string& input, const std::string& work,
          Run& run) {
  fs::copy_file(input, work, fs::copy_options::overwrite_existing);
  const double c0 = ChildrenCpu();
  const auto t0 = Clock::now();
  zem::Result<zem::img::ToolBytes> r = zem::img::ExecuteIn(bin, program, {"-z", "-3", work});
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ChildrenCpu() - c0;
  run.ok = !r.err;
  run.error = r.err.text();
  run.bytes = fs::file_size(work);
  run.chunks = ChunkTypes(work);
  if (wall < run.wall) {
    run.wall = wall;
    run.cpu = cpu;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path build = exe_dir.parent_path();
  const fs::path root = build.parent_path().parent_path();
  const std::string toolbin = (build / "toolbin").string();
  const char* corpus_env = std::getenv("ZEM_CORPUS");
  const std::string corpus = corpus_env && *corpus_env ? corpus_env : (root / "build/corpus").string();
  const std::string debian[2] = {ZEM_DEBIAN_ADVPNG, ZEM_DEBIAN_ADVDEF};
  if (debian[0].empty() || debian[1].empty()) {
    std::fprintf(stderr, "Debian's advpng or advdef was not found at configure time (package advancecomp)\n");
    return 1;
  }

  std::vector<zem::bench::Job> jobs;
  for (const zem::bench::Job& j : zem::bench::CorpusJobs(corpus)) {
    if (j.kind == "png-advpng" || j.kind == "png-advdef") jobs.push_back(j);
  }
  if (jobs.empty()) {
    std::fprintf(stderr, "no PNGs under %s\n", corpus.c_str());
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "zem-bench-pngdeflate-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  std::printf("load average at start: %s\n", LoadAverage().c_str());

  // The pipeline's first step, once per file.
  struct Input {
    std::string name, tool, quantised;
    uintmax_t bytes = 0;
    Run debian, ours;
  };
  std::vector<Input> inputs;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string name = fs::path(jobs[i].name).filename().string();
    const std::string q = (dir / (std::to_string(i) + ".png")).string();
    zem::Result<zem::img::ToolBytes> r =
        zem::img::ExecuteIn(toolbin, "pngquant-mod", {jobs[i].name, "--output=" + q, "--quality=10-98", "-f"});
    if (r.err && r.err.text().find("status 99") != std::string::npos) {
      fs::copy_file(jobs[i].name, q, fs::copy_options::overwrite_existing);
    } else if (r.err) {
      std::printf("%s: pngquant-mod failed (%s), left out\n", name.c_str(), r.err.text().c_str());
      continue;
    }
    inputs.push_back({name, jobs[i].kind.substr(4), q, fs::file_size(q), {}, {}});
  }

  if (inputs.empty()) {
    std::fprintf(stderr, "no PNG could be quantised (is the tool folder %s laid out?)\n", toolbin.c_str());
    return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      Input& in = inputs[i];
      const std::string& deb = in.tool == "advpng" ? debian[0] : debian[1];
      const std::string a = (dir / "debian.png").string(), b = (dir / "ours.png").string();
      if ((i + size_t(round)) % 2 == 0) {
        Time("", deb, in.quantised, a, in.debian);
        Time(toolbin, in.tool, in.quantised, b, in.ours);
      } else {
        Time(toolbin, in.tool, in.quantised, b, in.ours);
        Time("", deb, in.quantised, a, in.debian);
      }
    }
  }

  std::printf("\n%-34s %-6s %10s %10s %10s %7s %8s %8s\n", "file (after pngquant)", "tool", "input B", "Debian B",
              "ours B", "ratio", "Debian s", "ours s");
  double debBytes = 0, ourBytes = 0, debWall = 0, ourWall = 0, debCpu = 0, ourCpu = 0, worst = 0;
  std::string worstName;
  int failures = 0;
  std::vector<std::string> chunkNotes;
  for (const Input& in : inputs) {
    if (!in.ours.ok || !in.debian.ok) {
      std::printf("%-34s %-6s failed: Debian's %s, ours %s\n", in.name.c_str(), in.tool.c_str(),
                  in.debian.ok ? "ok" : in.debian.error.c_str(), in.ours.ok ? "ok" : in.ours.error.c_str());
      ++failures;
      continue;
    }
    const double ratio = double(in.ours.bytes) / double(in.debian.bytes);
    if (ratio > worst) worst = ratio, worstName = in.name;
    debBytes += double(in.debian.bytes), ourBytes += double(in.ours.bytes);
    debWall += in.debian.wall, ourWall += in.ours.wall;
    debCpu += in.debian.cpu, ourCpu += in.ours.cpu;
    std::printf("%-34s %-6s %10ju %10ju %10ju %7.4f %8.2f %8.2f\n", in.name.c_str(), in.tool.c_str(), in.bytes,
                in.debian.bytes, in.ours.bytes, ratio, in.debian.wall, in.ours.wall);
    // A program that leaves a file as it is keeps all its chunks; the rule
    // is compared where both rewrote the file.
    const std::string input = ChunkTypes(in.quantised);
    const bool bothRewrote = in.debian.bytes != in.bytes && in.ours.bytes != in.bytes;
    if (in.debian.chunks != in.ours.chunks && bothRewrote) {
      chunkNotes.push_back(in.name + ": Debian's " + in.debian.chunks + ", ours " + in.ours.chunks);
    } else if (input != in.debian.chunks && bothRewrote) {
      chunkNotes.push_back(in.name + ": both " + input + " -> " + in.ours.chunks);
    }
  }
  std::printf("\n%zu PNGs after pngquant-mod, best of %d round(s) per file; load average at end: %s\n", inputs.size(),
              rounds, LoadAverage().c_str());
  std::printf("  Debian advpng/advdef -z -3   %12.0f B  %8.2f s wall  %8.2f s cpu\n", debBytes, debWall, debCpu);
  std::printf("  ours   advpng/advdef -z -3   %12.0f B  %8.2f s wall  %8.2f s cpu\n", ourBytes, ourWall, ourCpu);
  std::printf("  bytes ours / Debian, total   %7.4f  (goal <= 1.000)\n", ourBytes / debBytes);
  std::printf("  bytes ours / Debian, worst   %7.4f  %s  (goal <= 1.005)\n", worst, worstName.c_str());
  std::printf("  time  ours / Debian, summed  %7.4f wall, %7.4f cpu  (goal <= 0.25 wall)\n", ourWall / debWall,
              ourCpu / debCpu);
  if (failures > 0) std::printf("  %d file(s) failed\n", failures);
  std::printf("\nChunks dropped by both (a difference between the two would be listed as such):\n");
  for (const std::string& note : chunkNotes) std::printf("  %s\n", note.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures > 0 ? 1 : 0;
}
