// The real binary under more connections than it may hold, and under heads
// that never end: idle connections make room for new ones, the longest-idle
// first, a running stream is never closed for it, and a head that stalls or
// trickles is cut at the head's time limit.
#include <gtest/gtest.h>

#include "client/client.h"
#include "rpc.pb.h"
#include "support/service.h"
#include "web/server.h"

namespace zem::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the peer has closed `c`: a look that waits a little for its end.
bool ClosedByPeer(HttpConn& c, std::chrono::milliseconds wait) {
  if (c.ok()) c.Read(wait);
  return !c.ok();
}

TEST(Connections, IdleOnesMakeRoomLongestIdleFirstAndStreamsStay) {
  // The service raises its soft limit to the hard one, so both are set low:
  // a cap of a few dozen connections, cheap to pass.
  constexpr rlim_t kFiles = 320;
  const size_t cap = web::ConnectionCap(kFiles);
  ASSERT_LT(cap, 100u);
  ServiceProcess svc({.open_files = rlimit{kFiles, kFiles}});
  ASSERT_TRUE(svc.ready()) << svc.Why();

  // A stream first: the oldest connection, but busy for as long as it runs.
  client::Client api("127.0.0.1", svc.port());
  client::Status st;
  auto ticks = api.Stream("/Service/SubscribeTick", EmptyRequest(), 10s, &st);
  ASSERT_TRUE(ticks) << st.message;
  Tick tick;
  ASSERT_EQ(ticks->Read(&tick, client::Clock::now() + 10s), client::ServerStream::Next::Message);

  // Kept-alive connections each served once, then idle: twice the cap.
  const size_t opened = 2 * cap;
  std::vector<std::unique_ptr<HttpConn>> idle;
  for (size_t i = 0; i < opened; ++i) {
    auto c = std::make_unique<HttpConn>(svc.port());
    ASSERT_TRUE(c->Send(GetRequest("/info"))) << i;
    HttpResponse r = c->Read();
    ASSERT_EQ(r.status, 200) << "connection " << i << " of " << opened << ", cap " << cap;
    ASSERT_EQ(r.body, R"({"ack":true})");
    idle.push_back(std::move(c));
  }

  // Every room made came from the longest-idle: the closed ones are the
  // first opened, and at least as many as the cap demands (the stream holds
  // one place).
  const size_t must_close = opened - (cap - 1);
  for (size_t i = 0; i < must_close; ++i) EXPECT_TRUE(ClosedByPeer(*idle[i], 10s)) << "connection " << i;
  size_t closed = must_close;
  while (closed < opened && ClosedByPeer(*idle[closed], 100ms)) ++closed;
  EXPECT_LE(closed, must_close + 2) << "more idle connections closed than the cap asks";
  for (size_t i = closed; i < opened; ++i) EXPECT_FALSE(ClosedByPeer(*idle[i], 100ms)) << "connection " << i;

  // The stream goes on, and a new connection is served.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ticks->Read(&tick, client::Clock::now() + 10s), client::ServerStream::Next::Message) << i;
  }
  EXPECT_EQ(HttpDo(svc.port(), GetRequest("/info")).status, 200);
  // A new connection that sends nothing is idle too: it makes room for the next.
  std::vector<std::unique_ptr<HttpConn>> silent;
  for (size_t i = 0; i < cap; ++i) silent.push_back(std::make_unique<HttpConn>(svc.port()));
  EXPECT_EQ(HttpDo(svc.port(), GetRequest("/info")).status, 200);
  EXPECT_EQ(ticks->Read(&tick, client::Clock::now() + 10s), client::ServerStream::Next::Message);
  EXPECT_EQ(svc.Stderr(), "");
}

// Beside a kept-alive observer that must be answered throughout: one
// connection sends part of a head and stops, another sends a head a byte at
// a time, under the head's limit for each byte but never whole.
TEST(Connections, HeadThatNeverCompletesIsCutAtTheLimit) {
  ServiceProcess svc({});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  HttpConn observer(svc.port());
  const auto start = Clock::now();
  HttpConn stalled(svc.port()), trickled(svc.port());
  ASSERT_TRUE(stalled.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const std::string endless = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
  std::optional<Clock::duration> stalled_cut, trickled_cut;
  for (size_t i = 0; (!stalled_cut || !trickled_cut) && Clock::now() - start < web::kHeaderTimeout + 30s; ++i) {
    if (!trickled_cut) trickled.Send(endless.substr(i % endless.size(), 1));
    if (!stalled_cut && ClosedByPeer(stalled, 250ms)) stalled_cut = Clock::now() - start;
    if (!trickled_cut && ClosedByPeer(trickled, 250ms)) trickled_cut = Clock::now() - start;
    if (i % 8 == 0) {
      ASSERT_TRUE(observer.Send(GetRequest("/info")));
      ASSERT_EQ(observer.Read().status, 200) << "the observer was not answered";
    }
  }
  ASSERT_TRUE(stalled_cut) << "a stalled head was never cut";
  ASSERT_TRUE(trickled_cut) << "a trickled head was never cut";
  // Never before the limit; the upper bound only says it was the limit that cut.
  EXPECT_GE(*stalled_cut, web::kHeaderTimeout);
  EXPECT_GE(*trickled_cut, web::kHeaderTimeout);
  EXPECT_LT(*trickled_cut, web::kHeaderTimeout + 30s);
  EXPECT_EQ(HttpDo(svc.port(), GetRequest("/info")).status, 200);
}

}  // namespace
}  // namespace zem::testing
