// A photo library through the real service, each figure beside its anchor
// from the same run:
//  - Include of the root to the final message (a binary gRPC-Web request
//    from curl) against find(1) with the same name filter over the same tree,
//    both with a warm cache (limit: 3 times find);
//  - the service's resident memory per included image, beyond the bytes of
//    its path, once the final message has arrived (limit 350 B);
//  - Compress with every id to an output folder, and Restore and Remove of
//    every id with nothing to restore or delete: the time to the answer
//    (limit 100 ms each);
//  - while one compression runs for 60 s (a fake tool that sleeps), and a
//    Restore and a thumbnail of that image wait for it: Include of another
//    folder, Compress and Restore of other images, Remove of the image in
//    work, and the original and the thumbnail of another image (limit 50 ms
//    each).
//
//   bench_library [--count N] [--root DIR] [--empty] [--memory-only] [--sleep S]
//
// N images (100,000 by default) of a small JPEG in 100 folders. With --root
// the tree is made (or reused) there and kept, say in a tmpfs; --empty makes
// the files empty (Include never reads them). --memory-only stops after the
// memory figure. ZEM_BUILD_DIR picks the service binary (<dir>/src/zem).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/corpus_jobs.h"
#include "support/process.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using zem::testing::RssKiB;
using zem::testing::Shell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFolders = 100;
constexpr double kIncludeLimit = 3.0;
constexpr double kBytesPerImageLimit = 350;
constexpr double kManyIdsLimitMs = 100;
constexpr double kNoWaitLimitMs = 50;
constexpr std::chrono::milliseconds kNoWaitTimeout = 5s;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The smallest baseline JPEG of the repository's fixtures: a small JPEG
// every image of the library is a copy of.
std::string SmallJpeg() {
  const std::string p = zem::testing::SourceDir() + "/tests/img/fixtures/gray.jpg";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FolderName(int d) {
  char b[16];
  std::snprintf(b, sizeof b, "d%03d", d);
  return b;
}

// Makes (or finds made) `count` images in kFolders folders below `root`;
// returns the sum of their paths' lengths.
uint64_t MakeTree(const std::string& root, long count, const std::string& content) {
  uint64_t pathBytes = 0;
  const long perFolder = (count + kFolders - 1) / kFolders;
  long made = 0;
  for (int d = 0; d < kFolders && made < count; ++d) {
    const std::string dir = root + "/" + FolderName(d);
    fs::create_directories(dir);
    for (long i = 0; i < perFolder && made < count; ++i, ++made) {
      char name[32];
      std::snprintf(name, sizeof name, "/IMG_%07ld.jpg", i);
      const std::string p = dir + name;
      pathBytes += p.size();
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(content.size())) continue;
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || (!content.empty() && ::write(fd, content.data(), content.size()) < 0)) {
        std::perror(p.c_str());
        std::exit(2);
      }
      ::close(fd);
    }
  }
  return pathBytes;
}

// Processor time of a process so far (user and system), in ms.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i >= 14) ticks += std::strtod(f.c_str(), nullptr);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time of the waited-for children so far, in ms.
double ChildrenCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct FindRun {
  double ms;
  double cpuMs;
};

FindRun Find(const std::string& root, long* found) {
  const double c0 = ChildrenCpuMs();
  const auto t0 = Clock::now();
  const std::string out = Shell("find '" + root + "' -iname '*.jpg' | wc -l");
  const double ms = MsSince(t0);
  *found = std::strtol(out.c_str(), nullptr, 10);
  return {ms, ChildrenCpuMs() - c0};
}

// Include of `root` through curl; the final message, parsed.
struct Included {
  double ms = -1;
  IncludeProgressResponse done;
  size_t progress = 0;
};

Included CurlInclude(int port, const std::string& root, const std::string& work) {
  IncludeRequest req;
  req.add_paths(root);
  const std::string reqFile = work + "/include.bin", outFile = work + "/include.out";
  {
    std::ofstream f(reqFile, std::ios::binary);
    f << zem::grpcweb::EncodeFrame(zem::grpcweb::kDataFlag, req.SerializeAsString());
  }
  const std::string cmd = "curl -s -o '" + outFile +
                          "' -H 'Content-Type: application/grpc-web+proto' --data-binary @'" + reqFile +
                          "' http://127.0.0.1:" + std::to_string(port) + "/Service/Include";
  Included r;
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return r;
  r.ms = MsSince(t0);
  std::ifstream in(outFile, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  size_t at = 0;
  while (at + 5 <= body.size()) {
    const auto flag = static_cast<uint8_t>(body[at]);
    const uint32_t len = (uint32_t(uint8_t(body[at + 1])) << 24) | (uint32_t(uint8_t(body[at + 2])) << 16) |
                         (uint32_t(uint8_t(body[at + 3])) << 8) | uint32_t(uint8_t(body[at + 4]));
    if (flag == zem::grpcweb::kDataFlag) {
      IncludeProgressResponse m;
      m.ParseFromArray(body.data() + at + 5, static_cast<int>(len));
      if (m.done()) {
        r.done = std::move(m);
      } else {
        ++r.progress;
      }
    }
    at += 5 + len;
  }
  return r;
}

// A unary call's time to its answer; a call that gets no answer within
// `timeout` counts as that long (the row then says so).
template <class Req>
double TimedUnary(zem::client::Client& c, const char* method, const Req& req,
                  std::chrono::milliseconds timeout = 120s) {
  SuccessResponse resp;
  const auto t0 = Clock::now();
  zem::client::Status st = c.Unary(method, req, &resp, timeout);
  const double ms = MsSince(t0);
  if (!st.ok()) std::printf("  (%s: status %d %s)\n", method, st.code, st.message.c_str());
  return ms;
}

IdsRequest IdsOf(const std::vector<uint64_t>& ids) {
  IdsRequest r;
  for (uint64_t id : ids) r.add_ids(id);
  return r;
}

void Row(const char* what, double ms, double limitMs) {
  std::printf("%-62s %10.1f ms   (limit %.0f ms)%s\n", what, ms, limitMs, ms <= limitMs ? "" : "   OVER");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long count = 100000;
  std::string root;
  bool empty = false, memoryOnly = false;
  int sleepSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::atol(argv[++i]);
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    if (a == "--sleep" && i + 1 < argc) sleepSeconds = std::atoi(argv[++i]);
    if (a == "--empty") empty = true;
    if (a == "--memory-only") memoryOnly = true;
  }
  std::string tmpl = (fs::temp_directory_path() / "zem-bench-library-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  if (root.empty()) root = work + "/library";

  const std::string content = empty ? std::string() : SmallJpeg();
  std::printf("library: %ld %s images in %d folders under %s\n", count,
              empty ? "empty" : (std::to_string(content.size()) + "-byte JPEG").c_str(), kFolders, root.c_str());
  std::fflush(stdout);
  const uint64_t pathBytes = MakeTree(root, count, content);
  const std::string other = work + "/other";
  MakeTree(other, 10, SmallJpeg());

  // A tool folder whose JPEG encoder sleeps, then writes a small result.
  const std::string bin = work + "/bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin + "/cjpeg-mod") << "#!/bin/sh\nsleep " << sleepSeconds
                                      << "\nfor a; do in=$a; done\nhead -c 100 \"$in\"\n";
    ::chmod((bin + "/cjpeg-mod").c_str(), 0755);
  }
  zem::testing::ServiceProcess svc({.args = {"-binDir", bin, "-cacheDir", work + "/cache"}});
  if (!svc.ready()) {
    std::fprintf(stderr, "the service did not start: %s\n", svc.Why().c_str());
    return 2;
  }
  std::printf("service: %s (pid %d)\n", zem::testing::ServiceBinary().c_str(), svc.pid());

  // Warm the cache for both, then time find before and after the include.
  // The machine is shared: processor times are printed beside wall times,
  // as they suffer less from other work.
  long found = 0;
  Find(root, &found);
  std::vector<double> finds, findCpus;
  auto findOnce = [&] {
    const FindRun f = Find(root, &found);
    finds.push_back(f.ms);
    findCpus.push_back(f.cpuMs);
  };
  findOnce();
  const long rssBefore = RssKiB(svc.pid());
  const double cpu0 = CpuMs(svc.pid());
  const Included inc = CurlInclude(svc.port(), root, work);
  const double includeCpu = CpuMs(svc.pid()) - cpu0;
  const long rssAfter = RssKiB(svc.pid());
  findOnce();
  findOnce();
  const double findMs = zem::bench::Median(finds), findCpu = zem::bench::Median(findCpus);
  std::printf(
      "\nInclude of %ld images: %.0f ms to the final message (%d listed, %zu progress messages); "
      "the service's processor time %.0f ms\n",
      found, inc.ms, inc.done.images_size(), inc.progress, includeCpu);
  std::printf("anchor find -iname '*.jpg' over the same tree, warm: %.0f ms, processor time %.0f ms (medians of %zu)\n",
              findMs, findCpu, finds.size());
  std::printf("ratio %.2f (limit %.1f)%s; processor time ratio %.2f\n", inc.ms / findMs, kIncludeLimit,
              inc.ms / findMs <= kIncludeLimit ? "" : "   OVER", includeCpu / findCpu);
  const double perImage = (static_cast<double>(rssAfter - rssBefore) * 1024 - static_cast<double>(pathBytes)) / count;
  std::printf("\nRSS %ld kB before the include, %ld kB after its final message\n", rssBefore, rssAfter);
  std::printf("memory per image beyond its path (%.1f bytes on average): %.0f B (limit %.0f B)%s\n",
              static_cast<double>(pathBytes) / count, perImage, kBytesPerImageLimit,
              perImage <= kBytesPerImageLimit ? "" : "   OVER");
  std::fflush(stdout);
  if (memoryOnly || inc.done.images_size() == 0) {
    svc.Kill(SIGKILL);
    svc.Wait(5s);
    fs::remove_all(work);
    return inc.done.images_size() == 0 ? 1 : 0;
  }

  std::vector<uint64_t> ids;
  for (const TaskImageInfo& i : inc.done.images()) ids.push_back(i.id());
  const uint64_t inWork = ids.front();  // the queue's head
  std::vector<uint64_t> rest(ids.begin() + 1, ids.end());

  zem::client::Client client("127.0.0.1", svc.port());
  zem::client::Status st;
  auto events = client.Stream("/Service/CompressProgress", EmptyRequest(), 10s, &st);
  std::printf("\n");
  CompressRequest creq;
  for (uint64_t id : ids) creq.add_ids(id);
  creq.mutable_options()->set_output_dir(work + "/out");
  Row("Compress with every id, to an output folder", TimedUnary(client, "/Service/Compress", creq), kManyIdsLimitMs);

  // Wait for the start of the head's run.
  CompressProgressResponse e;
  const auto startDeadline = Clock::now() + 60s;
  bool started = false;
  while (!started && events && events->Read(&e, startDeadline) == zem::client::ServerStream::Next::Message) {
    started = e.id() == inWork && e.status() == CompressProgressResponse::START;
  }
  if (!started) {
    std::fprintf(stderr, "no compression started\n");
    return 1;
  }
  // A Restore and a thumbnail of the image in work wait for its run.
  auto waitingRestore = std::async(std::launch::async, [&] {
    zem::client::Client c("127.0.0.1", svc.port());
    return TimedUnary(c, "/Service/Restore", IdsOf({inWork}));
  });
  auto waitingThumb = std::async(std::launch::async, [&] {
    zem::client::Client c("127.0.0.1", svc.port());
    const auto t0 = Clock::now();
    (void)c.Get("/image/" + std::to_string(inWork) + "/thumbnail", 120s);
    return MsSince(t0);
  });
  std::this_thread::sleep_for(300ms);

  // Each call gets a few seconds: a call that waits for the compression
  // would otherwise hold the next ones up as well.
  std::printf("while one compression runs for %d s (each call is given %lld ms):\n", sleepSeconds,
              static_cast<long long>(kNoWaitTimeout.count()));
  {
    zem::client::Client c("127.0.0.1", svc.port());
    const uint64_t another = rest.empty() ? inWork : rest.back();
    auto t1 = Clock::now();
    (void)c.Get("/image/" + std::to_string(another) + "/thumbnail", kNoWaitTimeout);
    Row("  the thumbnail of another image (made on request)", MsSince(t1), kNoWaitLimitMs);
    zem::client::Client c2("127.0.0.1", svc.port());
    t1 = Clock::now();
    (void)c2.Get("/image/" + std::to_string(another) + "/original", kNoWaitTimeout);
    Row("  the original of another image", MsSince(t1), kNoWaitLimitMs);
    t1 = Clock::now();
    zem::testing::Api api(svc.port());
    const auto otherImages = api.Include({other}, std::chrono::duration_cast<std::chrono::seconds>(kNoWaitTimeout));
    Row("  Include of another folder (10 images), to the final message", MsSince(t1), kNoWaitLimitMs);
    CompressRequest oreq;
    const size_t tail = std::min<size_t>(10, rest.size());
    for (size_t i = rest.size() - tail; i < rest.size(); ++i) oreq.add_ids(rest[i]);
    oreq.mutable_options()->set_output_dir(work + "/out");
    zem::client::Client c3("127.0.0.1", svc.port());
    Row("  Compress of 10 other images", TimedUnary(c3, "/Service/Compress", oreq, kNoWaitTimeout), kNoWaitLimitMs);
    zem::client::Client c4("127.0.0.1", svc.port());
    Row("  Restore of 10 other images",
        TimedUnary(c4, "/Service/Restore", IdsOf({rest.end() - static_cast<long>(tail), rest.end()}), kNoWaitTimeout),
        kNoWaitLimitMs);
    zem::client::Client c5("127.0.0.1", svc.port());
    Row("  Remove of the image in work", TimedUnary(c5, "/Service/Remove", IdsOf({inWork}), kNoWaitTimeout),
        kNoWaitLimitMs);
  }
  std::printf("\n");
  Row("Restore of every id but the one in work (nothing to restore)",
      TimedUnary(client, "/Service/Restore", IdsOf(rest)), kManyIdsLimitMs);
  Row("Compress with every id again", TimedUnary(client, "/Service/Compress", creq), kManyIdsLimitMs);
  Row("Remove of every id (nothing to delete)", TimedUnary(client, "/Service/Remove", IdsOf(ids)), kManyIdsLimitMs);
  std::printf(
      "(the Restore and the thumbnail of the image in work answered %.0f and %.0f ms after they were "
      "asked; its run took %d s)\n",
      waitingRestore.get(), waitingThumb.get(), sleepSeconds);
  svc.Kill(SIGKILL);
  svc.Wait(5s);
  {
    // The run killed in work left its input under a temporary name: a new
    // start on the same cache folder puts it back.
    zem::testing::ServiceProcess again({.args = {"-binDir", bin, "-cacheDir", work + "/cache"}});
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
