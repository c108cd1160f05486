#include "corpus_jobs.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "img/decode.h"
#include "imgcore/png_chunks.h"
#include "util/walk.h"

namespace zem::bench {

namespace fs = std::filesystem;

std::vector<Job> CorpusJobs(const std::string& corpus) {
  std::vector<Job> jobs;
  for (const char* dir : {"jpeg", "png", "gif", "large"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(corpus + "/" + dir, ec)) {
      const std::string p = e.path().string();
      if (!e.is_regular_file() || !zem::util::HasImageExtension(p)) continue;
      zem::Result<std::string> format = zem::img::DetectFileFormat(p);
      if (format.err) continue;
      std::string kind = format.value;
      if (kind == "png") {
        std::ifstream in(p, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
        kind = zem::img::PNGExistColorProfile(b) ? "png-advdef" : "png-advpng";
      }
      if (kind != "jpg" && kind != "gif" && kind != "png-advdef" && kind != "png-advpng") continue;
      jobs.push_back({kind, p});
    }
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.name < b.name; });
  return jobs;
}

std::vector<Job> CopyInputs(const std::vector<Job>& jobs, const std::string& dir) {
  fs::create_directories(dir);
  std::vector<Job> copies;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string dst = dir + "/" + std::to_string(i) + "_" + fs::path(jobs[i].name).filename().string();
    std::error_code ec;
    fs::copy_file(jobs[i].name, dst, fs::copy_options::overwrite_existing, ec);
    if (!ec) copies.push_back({jobs[i].kind, dst});
  }
  return copies;
}

void WriteJobsFile(const std::vector<Job>& jobs, const std::string& out, const std::string& path) {
  std::ofstream f(path);
  for (const Job& j : jobs)
    f << j.kind << ' ' << j.name << ' ' << out << '/' << fs::path(j.name).filename().string() << '\n';
}

std::string FindAnchorScript() {
  const char* rel = "bench/manager_anchor.sh";
  if (const char* src = std::getenv("ZEM_SOURCE_DIR")) {
    if (fs::exists(fs::path(src) / rel)) return (fs::path(src) / rel).string();
  }
  std::error_code ec;
  for (fs::path p = fs::canonical("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    if (fs::exists(p / rel)) return (p / rel).string();
  }
  return "";
}

double CpuSeconds() {
  auto secs = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return secs(self) + secs(children);
}

Timing RunAnchorScript(const std::string& script, const std::string& toolbin, const std::string& jobsFile,
                       int parallel) {
  const std::string cmd = "bash '" + script + "' '" + toolbin + "' '" + jobsFile + "' " + std::to_string(parallel);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuSeconds();
  const int rc = std::system(cmd.c_str());
  Timing t{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), CpuSeconds() - c0};
  if (rc != 0) {
    std::fprintf(stderr, "anchor script exited with %d\n", rc);
    t.wall = -1;
  }
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<uint8_t> CommandOutput(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (pclose(p) != 0) out.clear();
  return out;
}

}  // namespace zem::bench
