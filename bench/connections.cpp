// GET /info under a flood of idle connections, each figure beside its anchor
// from the same run. The service starts with a soft RLIMIT_NOFILE of 1,024;
// the anchor is 50 requests on the idle service, each on a new connection
// (connect, request, answer), timed for their median and max. Then the same
// 50 with 2,000 connections open: ones that send nothing, timed right after
// they were opened (the first requests wait behind their accepts) and once
// the service has accepted them all; and ones kept alive after an answer
// each. Twice: with the hard limit above 1,024 (the service raises its soft
// limit to it and holds every connection), and at 1,024 (its cap is below
// 2,000: each new connection makes room by closing the longest-idle one).
// Goal: within 100 ms.
// Usage: bench_connections [path-to-build-folder]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"
#include "web/server.h"

using namespace zem::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr rlim_t kSoftLimit = 1024;
constexpr int kIdle = 2000;
constexpr int kRequests = 50;

struct Stats {
  double median_ms = 0, max_ms = 0;
  int failed = 0;
};

Stats TimeInfo(int port) {
  std::vector<double> ms;
  Stats s;
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    HttpResponse r = HttpDo(port, GetRequest("/info"), std::chrono::seconds(10));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) ++s.failed;
  }
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[ms.size() / 2];
  s.max_ms = ms.back();
  return s;
}

void Print(const char* what, const Stats& s) {
  std::printf("  %-58s median %8.2f ms   max %8.2f ms%s\n", what, s.median_ms, s.max_ms,
              s.failed ? ("   FAILED " + std::to_string(s.failed)).c_str() : "");
}

// Connections waiting in the listener's queue for the service to accept
// them (rx_queue of the listening socket in /proc/net/tcp), or -1.
long AcceptBacklog(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

std::vector<std::unique_ptr<HttpConn>> Open(int port, bool kept_alive, int* failed) {
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < kIdle; ++i) {
    conns.push_back(std::make_unique<HttpConn>(port));
    HttpConn& c = *conns.back();
    if (kept_alive && !(c.Send(GetRequest("/info")) && c.Read().status == 200)) ++*failed;
    if (!kept_alive && !c.ok()) ++*failed;
  }
  return conns;
}

int ClosedByService(std::vector<std::unique_ptr<HttpConn>>& conns) {
  int closed = 0;
  for (auto& c : conns) {
    if (c->ok()) c->Read(std::chrono::milliseconds(1));
    if (!c->ok()) ++closed;
  }
  return closed;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Verdict(const Stats& s, const Stats& anchor) {
  std::printf("  %-58s ratio of medians %.2f; max within 100 ms: %s\n", "", s.median_ms / anchor.median_ms,
              s.max_ms < 100 && s.failed == 0 ? "met" : "NOT MET");
}

// One service with the given hard limit: the anchor, then the floods.
bool Run(rlim_t hard) {
  ServiceProcess svc({.open_files = rlimit{kSoftLimit, hard}});
  if (!svc.ready()) {
    std::fprintf(stderr, "service did not start: %s\n", svc.Why().c_str());
    return false;
  }
  const size_t cap = zem::web::ConnectionCap(hard);
  std::printf("soft RLIMIT_NOFILE %lu, hard %lu: the service's cap %zu connections\n",
              static_cast<unsigned long>(kSoftLimit), static_cast<unsigned long>(hard), cap);
  TimeInfo(svc.port());  // warm-up
  const Stats anchor = TimeInfo(svc.port());
  Print("anchor: GET /info on the idle service", anchor);

  {  // Silent connections, as a flood opens them: right after, and once accepted.
    int failed = 0;
    const auto opening = Clock::now();
    auto silent = Open(svc.port(), false, &failed);
    const double open_ms = Ms(Clock::now() - opening);
    const Stats burst = TimeInfo(svc.port());
    while (AcceptBacklog(svc.port()) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double accepted_ms = Ms(Clock::now() - opening);
    const Stats held = TimeInfo(svc.port());
    // The silent ones are cut at the head's time limit: measured well before.
    const bool in_time = Clock::now() - opening < zem::web::kHeaderTimeout;
    const int closed = ClosedByService(silent);
    Print(("right after " + std::to_string(kIdle) + " new connections that send nothing").c_str(), burst);
    Verdict(burst, anchor);
    Print("once the service has accepted them all", held);
    Verdict(held, anchor);
    std::printf(
        "  (opened in %.0f ms, all accepted %.0f ms after the first; %d failed to open; %d closed by the\n"
        "   service to make room%s)\n",
        open_ms, accepted_ms, failed, closed, in_time ? "" : "; measured past the head's time limit: void");
  }
  {  // Kept-alive connections, each answered once, then idle.
    int failed = 0;
    auto kept = Open(svc.port(), true, &failed);
    const Stats held = TimeInfo(svc.port());
    const int closed = ClosedByService(kept);
    Print((std::to_string(kIdle) + " kept-alive connections idle after an answer each").c_str(), held);
    Verdict(held, anchor);
    std::printf("  (%d not answered; %d closed by the service to make room)\n", failed, closed);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("ZEM_BUILD_DIR", argv[1], 1);
  // This side holds the 2,000 connections too.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kIdle + 256) {
    std::fprintf(stderr, "the hard RLIMIT_NOFILE (%lu) is too low for %d connections\n",
                 static_cast<unsigned long>(own.rlim_max), kIdle);
    return 1;
  }
  if (!Run(own.rlim_max)) return 1;
  if (!Run(kSoftLimit)) return 1;
  return 0;
}
