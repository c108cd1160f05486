// The whole corpus through the API, in one run, against two anchors:
//  - script: the same tool runs made straight from a shell script
//    (bench/manager_anchor.sh) with the service's parallelism;
//  - direct: a driver of the API on raw sockets (no code of zem-cli): it
//    subscribes to the progress, includes the folder, compresses everything
//    into an output folder and waits for every image's outcome, timed from
//    its first request to the last outcome;
//  - zem-cli --url against a service started beforehand: the whole zem-cli
//    process, from its start to its exit;
//  - zem-cli as people run it, starting and stopping its own service: the
//    whole process, beside the direct driver plus its service's start.
// Every run works on one snapshot copy of the corpus's images (the service
// renames its inputs while it works on them) and gets a fresh service, cache
// and output folder. The order of the runs turns from round to round; the
// figures are medians, and medians of each round's paired ratios.
// Usage: bench_cli [--rounds N] [--no-cli | --no-own] [CORPUS]   (default: build/corpus)
// (--no-cli: the script and the direct driver only; --no-own: without the
// runs of zem-cli starting its own service.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "support/corpus_jobs.h"
#include "support/service.h"
#include "task/task_manager.h"

extern char** environ;

using namespace zem::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string Call(const std::string& method, const google::protobuf::Message& m) {
  std::string body = zem::grpcweb::EncodeFrame(0, m.SerializeAsString());
  return "POST /Service/" + method +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web+proto\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Outcome {
  double seconds = -1;  // -1: the run failed
  double cpu = 0;       // zem-cli's own user + system time
  size_t images = 0, compressed = 0;
};

// The anchor: the API driven straight from sockets.
Outcome Direct(ServiceProcess& svc, const std::vector<std::string>& folders, const std::string& out) {
  Outcome o;
  int port = svc.port();
  auto t0 = Clock::now();
  HttpConn events(port), calls(port);
  if (!events.ok() || !calls.ok()) return o;
  events.Send(Call("CompressProgress", EmptyRequest()));

  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> waiting;  // ids queued and without an outcome
  bool queued = false;
  size_t compressed = 0;
  std::vector<CompressProgressResponse> early;  // outcomes that came before the ids were known
  std::thread reader([&] {
    zem::grpcweb::FrameReader frames(64u << 20);
    events.Read(std::chrono::minutes(60), [&](const std::string& chunk) {
      frames.Feed(chunk);
      std::lock_guard<std::mutex> lock(mu);
      while (auto f = frames.Next()) {
        CompressProgressResponse e;
        if (f->is_trailers() || !e.ParseFromString(f->payload)) continue;
        if (e.status() == CompressProgressResponse::START) continue;
        if (!queued) {
          early.push_back(e);
          continue;
        }
        if (waiting.erase(e.id()) && e.status() == CompressProgressResponse::SUCCESS) ++compressed;
      }
      cv.notify_all();
      return !(queued && waiting.empty());
    });
  });

  IncludeRequest inc;
  for (const auto& f : folders) inc.add_paths(f);
  calls.Send(Call("Include", inc));
  HttpResponse r = calls.Read(std::chrono::minutes(10));
  zem::grpcweb::FrameReader frames(64u << 20);
  frames.Feed(r.body);
  IncludeProgressResponse last;
  while (auto f = frames.Next()) {
    IncludeProgressResponse m;
    if (!f->is_trailers() && m.ParseFromString(f->payload)) last = m;
  }
  CompressRequest req;
  for (const auto& img : last.images()) req.add_ids(img.id());
  req.mutable_options()->set_output_dir(out);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& img : last.images()) waiting.insert(img.id());
  }
  calls.Send(Call("Compress", req));
  HttpResponse cr = calls.Read(std::chrono::minutes(1));
  if (cr.status != 200 || last.images_size() == 0) {
    svc.Kill(SIGKILL);  // ends the reader's stream
    reader.join();
    return o;
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    queued = true;
    for (const auto& e : early)
      if (waiting.erase(e.id()) && e.status() == CompressProgressResponse::SUCCESS) ++compressed;
    cv.wait(lock, [&] { return waiting.empty(); });
  }
  o.seconds = Since(t0);
  svc.Kill(SIGKILL);  // the reader may wait for more; the service is done with
  reader.join();
  o.images = static_cast<size_t>(last.images_size());
  o.compressed = compressed;
  return o;
}

// zem-cli as a process, output to a file; the process's wall time.
Outcome Cli(const std::vector<std::string>& args, const std::string& log) {
  Outcome o;
  std::vector<std::string> argv{BuildDir() + "/src/zem-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double secs = Since(t0);
  o.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(st) || WEXITSTATUS(st) > 1) {
    std::fprintf(stderr, "zem-cli ended with %d: %s\n", st, ReadFileText(log + ".err").c_str());
    return o;
  }
  o.seconds = secs;
  std::string text = ReadFileText(log);
  auto figure = [&](const char* label) {
    size_t p = text.rfind(label);
    return p == std::string::npos ? 0 : std::strtoul(text.c_str() + p + std::strlen(label), nullptr, 10);
  };
  o.images = figure("\n  images");
  o.compressed = figure("\n  compressed");
  return o;
}

using zem::bench::Median;

// Each round's runs are next to each other in time, so their ratio is least
// touched by a drift in the machine's load.
double PairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return Median(r);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  bool with_cli = true, with_own = true;
  std::string source;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-cli")
      with_cli = false;
    else if (a == "--no-own")
      with_own = false;
    else
      source = fs::absolute(a).lexically_normal().string();
  }
  if (source.empty()) source = fs::absolute(CorpusDir()).lexically_normal().string();
  const std::string script = zem::bench::FindAnchorScript();
  if (!fs::is_directory(source) || script.empty() || !fs::exists(ToolDir() + "/cjpeg-mod")) {
    std::fprintf(stderr, "need the folder %s (scripts/make-corpus.sh build/corpus), bench/manager_anchor.sh and %s\n",
                 source.c_str(), ToolDir().c_str());
    return 1;
  }
  const int slots = zem::task::DefaultWorkerSlots();
  std::string tmpl = (fs::temp_directory_path() / "zem-bench-cli-XXXXXX").string();
  const fs::path work = ::mkdtemp(tmpl.data());
  // The corpus's layout (jpeg, png, gif, large) is what the script's job list is made from.
  std::vector<zem::bench::Job> jobs = zem::bench::CorpusJobs(source);
  if (jobs.empty()) {
    std::fprintf(stderr, "no images in %s/{jpeg,png,gif,large}\n", source.c_str());
    return 1;
  }
  jobs = zem::bench::CopyInputs(jobs, (work / "snapshot").string());
  const std::string snapshot = (work / "snapshot").string();
  uint64_t bytes = 0;
  for (const auto& j : jobs) bytes += fs::file_size(j.name);
  const std::string jobsFile = (work / "jobs.txt").string();
  zem::bench::WriteJobsFile(jobs, (work / "script-out").string(), jobsFile);
  std::printf("%zu images, %.1f MB; %d image(s) at once; %d round(s)\n", jobs.size(), bytes / 1e6, slots, rounds);

  int run = 0;
  auto fresh = [&](const char* tag) {
    fs::path d = work / (std::string(tag) + std::to_string(run++));
    fs::create_directories(d / "out");
    fs::create_directories(d / "cache");
    return d;
  };

  std::vector<double> scripted, direct, cli_url, cli_own, direct_with_start, cpu_url, scripted_cpu, direct_cpu;
  const int arms = !with_cli ? 2 : with_own ? 4 : 3;
  for (int round = 0; round < rounds; ++round) {
    // Turn the order, so a trend in the machine's load falls on every arm.
    for (int k = 0; k < arms; ++k) {
      const int which = (k + round) % arms;
      if (which == 0) {
        fs::remove_all(work / "script-out");
        fs::create_directories(work / "script-out");
        zem::bench::Timing t = zem::bench::RunAnchorScript(script, ToolDir(), jobsFile, slots);
        if (t.wall < 0) return 1;
        scripted.push_back(t.wall);
        scripted_cpu.push_back(t.cpu);
        std::printf("round %d  shell script             %8.2f s  (processor time of the script and its tools %.2f s)\n",
                    round, t.wall, t.cpu);
        std::fflush(stdout);
        continue;
      }
      fs::path d = fresh(which == 1 ? "direct" : which == 2 ? "url" : "own");
      if (which == 3) {
        Outcome o = Cli({"--cache-dir", (d / "cache").string(), "compress", snapshot, "--out", (d / "out").string()},
                        (d / "log").string());
        if (o.seconds < 0) return 1;
        cli_own.push_back(o.seconds);
        std::printf("round %d  zem-cli, own service     %8.2f s  (%zu images, %zu compressed)\n", round, o.seconds,
                    o.images, o.compressed);
        std::fflush(stdout);
        fs::remove_all(d);
        continue;
      }
      auto t_start = Clock::now();
      const double cpu0 = zem::bench::CpuSeconds();
      std::optional<ServiceProcess> svc_holder;
      svc_holder.emplace(ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", (d / "cache").string()}});
      ServiceProcess& svc = *svc_holder;
      double start_secs = Since(t_start);
      if (!svc.ready()) {
        std::fprintf(stderr, "service did not start: %s\n", svc.Stdout().c_str());
        return 1;
      }
      if (which == 1) {
        Outcome o = Direct(svc, {snapshot}, (d / "out").string());
        if (o.seconds < 0) return 1;
        direct.push_back(o.seconds);
        direct_with_start.push_back(o.seconds + start_secs);
        // The service has been killed; once reaped, its processor time and
        // that of every tool it waited for count as this process's children.
        svc_holder.reset();
        direct_cpu.push_back(zem::bench::CpuSeconds() - cpu0);
        std::printf(
            "round %d  direct API driver        %8.2f s  (%zu images, %zu compressed; service start %.2f s; processor "
            "time of the service, its tools and the driver %.2f s)\n",
            round, o.seconds, o.images, o.compressed, start_secs, direct_cpu.back());
      } else {
        Outcome o = Cli({"--url", "http://127.0.0.1:" + std::to_string(svc.port()), "compress", snapshot, "--out",
                         (d / "out").string()},
                        (d / "log").string());
        if (o.seconds < 0) return 1;
        cli_url.push_back(o.seconds);
        cpu_url.push_back(o.cpu);
        std::printf("round %d  zem-cli --url            %8.2f s  (%zu images, %zu compressed; zem-cli CPU %.3f s)\n",
                    round, o.seconds, o.images, o.compressed, o.cpu);
      }
      std::fflush(stdout);
      fs::remove_all(d);
    }
  }
  const double s = Median(scripted), a = Median(direct);
  std::printf("\nmedians over %d round(s)\n", rounds);
  std::printf("anchor  shell script, same tool runs                  %8.2f s\n", s);
  std::printf(
      "direct API driver, first request to last outcome      %8.2f s   ratio %.3f  paired %.3f  (goal <= 1.05)\n", a,
      a / s, PairedRatio(direct, scripted));
  // Whole runs of minutes wander by more than the goal on a shared machine;
  // processor time does not, and with one image at a time it is where an
  // overhead of the service would show.
  std::printf("processor time: API %.2f s, script %.2f s, ratio %.3f  paired %.3f\n", Median(direct_cpu),
              Median(scripted_cpu), Median(direct_cpu) / Median(scripted_cpu), PairedRatio(direct_cpu, scripted_cpu));
  if (with_cli) {
    const double b = Median(cli_url), c = Median(cli_own), a2 = Median(direct_with_start);
    std::printf(
        "zem-cli --url, whole process                          %8.2f s   ratio %.3f  paired %.3f  (goal <= 1.02 "
        "of the direct driver)\n",
        b, b / a, PairedRatio(cli_url, direct));
    if (with_own) {
      std::printf("direct API driver plus its service start              %8.2f s\n", a2);
      std::printf(
          "zem-cli starting its own service, whole process       %8.2f s   ratio %.3f  paired %.3f  (goal <= 1.02 "
          "of the line above)\n",
          c, c / a2, PairedRatio(cli_own, direct_with_start));
    }
    // On a shared machine the wall times of whole runs wander by more than
    // the goal; the processor time zem-cli itself spends is what it can add.
    // (With its own service, the service's time would count as zem-cli's.)
    std::printf(
        "zem-cli --url, its own processor time                 %8.3f s   = %.3f %% of the direct driver's wall "
        "time\n",
        Median(cpu_url), 100 * Median(cpu_url) / a);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
