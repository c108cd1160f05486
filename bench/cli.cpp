// zem-cli against a direct driver of the API, on the whole corpus (or the
// folders given), in one run. Each run gets a fresh service and a fresh
// output folder, and does the same calls: subscribe to the progress, include
// the folder, compress everything into the output folder, wait for every
// image's outcome.
//  - anchor: a driver on raw sockets (no code of zem-cli), timed from its
//    first request to the last outcome;
//  - zem-cli --url against a service started beforehand: the whole zem-cli
//    process, from its start to its exit;
//  - zem-cli as people run it, starting and stopping its own service: the
//    whole process, beside the anchor plus the time the bench took to start
//    its service.
// Runs alternate in order from round to round; the figures are medians.
// Usage: bench_cli [--rounds N] [FOLDER...]   (build folder from ZEM_BUILD_DIR)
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc.pb.h"
#include "support/service.h"
#include "web/grpcweb/codec.h"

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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      folders.push_back(fs::absolute(a).lexically_normal().string());
  }
  if (folders.empty()) folders.push_back(fs::absolute(CorpusDir()).lexically_normal().string());
  for (const auto& f : folders) {
    if (!fs::is_directory(f)) {
      std::fprintf(stderr, "no folder %s (build the corpus: scripts/make-corpus.sh build/corpus)\n", f.c_str());
      return 1;
    }
  }
  fs::path work = fs::temp_directory_path() / ("zem-bench-cli-" + std::to_string(getpid()));
  int run = 0;
  auto fresh = [&](const char* tag) {
    fs::path d = work / (std::string(tag) + std::to_string(run++));
    fs::create_directories(d / "out");
    fs::create_directories(d / "cache");
    return d;
  };

  std::vector<double> direct, cli_url, cli_own, direct_with_start, cpu_url;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so a trend in the machine's load falls on both.
    for (int k = 0; k < 3; ++k) {
      int which = (k + round) % 3;
      fs::path d = fresh(which == 0 ? "direct" : which == 1 ? "url" : "own");
      if (which == 2) {
        Outcome o = Cli({"--cache-dir", (d / "cache").string(), "compress", folders[0], "--out", (d / "out").string()},
                        (d / "log").string());
        if (o.seconds < 0) return 1;
        cli_own.push_back(o.seconds);
        std::printf("round %d  zem-cli, own service     %8.2f s  (%zu images, %zu compressed)\n", round, o.seconds,
                    o.images, o.compressed);
        continue;
      }
      auto t_start = Clock::now();
      ServiceProcess svc({{"-binDir", ToolDir(), "-cacheDir", (d / "cache").string()}});
      double start_secs = Since(t_start);
      if (!svc.ready()) {
        std::fprintf(stderr, "service did not start: %s\n", svc.Stdout().c_str());
        return 1;
      }
      if (which == 0) {
        Outcome o = Direct(svc, folders, (d / "out").string());
        if (o.seconds < 0) return 1;
        direct.push_back(o.seconds);
        direct_with_start.push_back(o.seconds + start_secs);
        std::printf("round %d  direct driver            %8.2f s  (%zu images, %zu compressed; service start %.2f s)\n",
                    round, o.seconds, o.images, o.compressed, start_secs);
      } else {
        std::vector<std::string> args{"--url", "http://127.0.0.1:" + std::to_string(svc.port()), "compress"};
        args.insert(args.end(), folders.begin(), folders.end());
        args.insert(args.end(), {"--out", (d / "out").string()});
        Outcome o = Cli(args, (d / "log").string());
        if (o.seconds < 0) return 1;
        cli_url.push_back(o.seconds);
        cpu_url.push_back(o.cpu);
        std::printf("round %d  zem-cli --url            %8.2f s  (%zu images, %zu compressed; zem-cli CPU %.3f s)\n",
                    round, o.seconds, o.images, o.compressed, o.cpu);
      }
      std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  if (folders.size() > 1) std::printf("(the own-service runs take the first folder only)\n");
  double a = Median(direct), b = Median(cli_url), c = Median(cli_own), a2 = Median(direct_with_start);
  std::printf("\nmedians over %d rounds\n", rounds);
  std::printf("anchor  direct driver, first request to last outcome   %8.2f s\n", a);
  std::printf("zem-cli --url, whole process                          %8.2f s   ratio %.3f  (goal <= 1.02)\n", b, b / a);
  std::printf("anchor  direct driver plus its service start           %8.2f s\n", a2);
  std::printf("zem-cli starting its own service, whole process       %8.2f s   ratio %.3f  (goal <= 1.02)\n", c,
              c / a2);
  // On a shared machine the wall times of whole runs wander by more than the
  // goal; the processor time zem-cli itself spends is what it can add.
  // (With its own service, the service's time would count as zem-cli's.)
  std::printf("zem-cli --url, its own processor time                 %8.3f s   = %.3f %% of the anchor's wall time\n",
              Median(cpu_url), 100 * Median(cpu_url) / a);
  return 0;
}
