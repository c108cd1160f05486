// What the whole-corpus benchmarks share: the corpus's images as jobs for the
// shell-script anchor (bench/manager_anchor.sh), one snapshot copy of them to
// work on, the script run itself, and the figures' arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::bench {

struct Job {
  std::string kind;  // jpg, gif, png-advdef or png-advpng, as the service picks the tools
  std::string name;
};

// Every image of the corpus folders the service would compress, sorted by path.
std::vector<Job> CorpusJobs(const std::string& corpus);

// A copy of every job's file in `dir`, named by its position (corpus folders
// share base names). A file that has gone meanwhile is left out.
std::vector<Job> CopyInputs(const std::vector<Job>& jobs, const std::string& dir);

// Writes the script's job list: each job's result goes to `out`/<base name>.
void WriteJobsFile(const std::vector<Job>& jobs, const std::string& out, const std::string& path);

// bench/manager_anchor.sh, found through ZEM_SOURCE_DIR or by walking up from
// the executable (build trees live under the source tree); "" when absent.
std::string FindAnchorScript();

struct Timing {
  double wall = -1;
  double cpu = 0;  // processor seconds of every process the run waited for
};

// Runs the anchor script over a job list with `parallel` jobs at once.
Timing RunAnchorScript(const std::string& script, const std::string& toolbin, const std::string& jobsFile,
                       int parallel);

// Processor seconds of this process and of every waited-for descendant: less
// sensitive to other load on the machine than wall time.
double CpuSeconds();

double Median(std::vector<double> v);

// What a shell command writes on its standard output; empty when it fails.
std::vector<uint8_t> CommandOutput(const std::string& command);

}  // namespace zem::bench
