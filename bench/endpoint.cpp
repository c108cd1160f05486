// Endpoint figures, each printed beside its anchor from the same run:
//  - unary gRPC-Web round trip on a kept-alive connection (p50, p99) beside a
//    GET /info round trip on the same kind of connection;
//  - GET /info latency while 200 SubscribeTick streams are open, beside the
//    same without streams;
//  - resident memory of the idle service, and with the 200 streams open.
// Usage: bench_endpoint [path-to-service-binary]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "support/service.h"

using namespace zem::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50_us, p99_us;
};

Stats Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::vector<double> Timed(HttpConn& c, const std::string& req, int n) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.Send(req);
    HttpResponse r = c.Read();
    if (r.status != 200) {
      std::fprintf(stderr, "unexpected status %d\n", r.status);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

std::string UnaryRequest() {
  CompressRequest msg;
  msg.add_ids(1);
  msg.add_ids(2);
  msg.mutable_options()->set_output_dir("/tmp/out");
  std::string body = zem::grpcweb::EncodeFrame(0, msg.SerializeAsString());
  return "POST /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web+proto\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("ZEM_BUILD_DIR", std::string(argv[1]).c_str(), 1);
  ServiceProcess svc({});
  if (!svc.ready()) {
    std::fprintf(stderr, "service did not start: %s\n", svc.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_kb = RssKb(svc.pid());

  const int n = 5000;
  HttpConn a(svc.port()), b(svc.port());
  Timed(a, UnaryRequest(), 200);  // warm-up
  Timed(b, GetRequest("/info"), 200);
  Stats unary = Percentiles(Timed(a, UnaryRequest(), n));
  Stats info = Percentiles(Timed(b, GetRequest("/info"), n));
  std::printf("unary gRPC-Web round trip, kept-alive: p50 %.1f us  p99 %.1f us   (goal p50 < 200 us)\n", unary.p50_us,
              unary.p99_us);
  std::printf("anchor GET /info round trip, kept-alive: p50 %.1f us  p99 %.1f us   ratio p50 %.2f\n", info.p50_us,
              info.p99_us, unary.p50_us / info.p50_us);

  Stats quiet = Percentiles(Timed(b, GetRequest("/info"), 2000));
  std::vector<std::unique_ptr<HttpConn>> streams;
  std::string tick =
      "POST /Service/SubscribeTick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/grpc-web+proto\r\nContent-Length: 5\r\n\r\n" +
      zem::grpcweb::EncodeFrame(0, "");
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<HttpConn>(svc.port()));
    streams.back()->Send(tick);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Stats busy = Percentiles(Timed(b, GetRequest("/info"), 2000));
  long streams_kb = RssKb(svc.pid());
  std::printf("GET /info with 200 tick streams open: p50 %.1f us  p99 %.1f us   (goal p99 < 10000 us)\n", busy.p50_us,
              busy.p99_us);
  std::printf("anchor GET /info without streams:     p50 %.1f us  p99 %.1f us   ratio p99 %.2f\n", quiet.p50_us,
              quiet.p99_us, busy.p99_us / quiet.p99_us);
  std::printf("resident memory idle: %.1f MB (goal < 15 MB); with 200 streams: %.1f MB\n", idle_kb / 1024.0,
              streams_kb / 1024.0);
  return 0;
}
