// One connection served by ServeConnection over loopback TCP: the head's
// limits in bytes and fields, failures that end the connection and nothing
// else, and the time limits on heads, idle connections and bodies, which
// never cut an answer while its handler runs.
#include "web/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/log.h"
#include "support/service.h"

namespace zem::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::GetRequest;
using testing::HttpConn;
using testing::HttpResponse;

// Answers "fields=N body=M" once it has read the body; 400 when the body
// broke off.
void Echo(Request& req, ResponseWriter& w) {
  std::string body;
  bool failed = false;
  while (req.body->Read(&body, 4096, &failed) > 0) {
  }
  const std::string text =
      failed ? "body broke off"
             : "fields=" + std::to_string(req.headers.fields().size()) + " body=" + std::to_string(body.size());
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(failed ? 400 : 200);
  w.Write(text);
}

// ServeConnection on a thread of its own for one accepted connection, and
// the client's end of it.
class Served {
 public:
  explicit Served(Handler handler, ServerLimits limits = {}) {
    int port = 0;
    const util::UniqueFd listener(testing::BoundLoopbackSocket(&port));
    ::listen(listener.get(), 1);
    client_ = std::make_unique<HttpConn>(port);
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ended_ = std::async(std::launch::async, [fd, handler = std::move(handler), limits] {
      ServeConnection(fd, handler, limits);
      return Clock::now();
    });
  }
  ~Served() {
    client_->Close();
    ended_.wait();
  }

  HttpConn& client() { return *client_; }
  // When the client saw the server close the connection, if it did within
  // `wait`; what came before is read and dropped.
  std::optional<Clock::time_point> ClosedWithin(Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    while (client_->ok() && Clock::now() < deadline) {
      client_->Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    if (client_->ok()) return std::nullopt;
    return Clock::now();
  }
  // When ServeConnection returned, if it did within `wait` (rethrowing what
  // it threw, had it thrown).
  std::optional<Clock::time_point> EndedWithin(Clock::duration wait) {
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  std::unique_ptr<HttpConn> client_;
  std::shared_future<Clock::time_point> ended_;
};

std::string Fields(size_t n, size_t value_bytes = 1) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "X-Field-" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
  return out;
}

TEST(ServeConnection, HeadLimits) {
  // A field line's name and value together, at the limit.
  const std::string line_at_limit = "X-Line: " + std::string(kMaxHeaderLineBytes - 6, 'v') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"a line at the limit", GetRequest("/", line_at_limit), 200},
      {"a line a byte over", GetRequest("/", "X-Line: " + std::string(kMaxHeaderLineBytes - 5, 'v') + "\r\n"), 431},
      {"as many fields as allowed", GetRequest("/", Fields(kMaxHeaderFields - 1)), 200},
      {"one field more", GetRequest("/", Fields(kMaxHeaderFields)), 431},
      {"lines within the limit, the head over", GetRequest("/", Fields(3, kMaxHeaderBytes / 3)), 431},
      // Longer than Beast's fields can hold: these threw out of the thread.
      {"a 64 KB value", GetRequest("/", "X-Big: " + std::string(64 << 10, 'v') + "\r\n"), 431},
      {"a 64 KB name", GetRequest("/", std::string(64 << 10, 'n') + ": v\r\n"), 431},
      {"a 1 MB value", GetRequest("/", "X-Big: " + std::string(1 << 20, 'v') + "\r\n"), 431},
      {"a 64 KB target", GetRequest("/" + std::string(64 << 10, 't')), 431},
      {"a line without a colon", GetRequest("/", "No colon here\r\n"), 400},
      {"a name with a blank", GetRequest("/", "X Y: 1\r\n"), 400},
      {"not HTTP", "\x16\x03\x01\x02\x00 hello\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(Echo);
    ASSERT_TRUE(s.client().Send(c.request));
    HttpResponse r = s.client().Read(30s);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // Served, and the connection kept for the next request.
      ASSERT_TRUE(s.client().Send(GetRequest("/")));
      EXPECT_EQ(s.client().Read().body, "fields=1 body=0");
    } else {
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_TRUE(s.ClosedWithin(10s)) << "the connection was kept after its refusal";
    }
  }
}

TEST(ServeConnection, AFailureEndsItsConnectionOnly) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  struct Case {
    std::string name;
    Handler handler;
    std::string logged;
  } cases[] = {
      {"a standard exception", [](Request&, ResponseWriter&) { throw std::runtime_error("handler broke"); },
       "ended by a failure: handler broke"},
      {"anything else thrown", [](Request&, ResponseWriter&) { throw 7; },
       "ended by a failure: an exception of no known type"},
      {"a failure half way through an answer",
       [](Request&, ResponseWriter& w) {
         w.WriteHeader(200);
         w.Write("part of it");
         throw std::runtime_error("broke mid-answer");
       },
       "ended by a failure: broke mid-answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.handler);
    ASSERT_TRUE(s.client().Send(GetRequest("/")));
    HttpResponse r = s.client().Read();
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(s.ClosedWithin(10s)) << "the connection was not closed";
    s.client().Close();
    EXPECT_TRUE(s.EndedWithin(10s));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("WARN"), std::string::npos) << lines.back();
  }
  log::SetSink(nullptr);
}

TEST(ServeConnection, HeadsMustArriveWithinTheirLimit) {
  const ServerLimits limits{.header_timeout = 300ms, .idle_timeout = 5s};
  {  // part of a head, then nothing
    Served s(Echo, limits);
    const auto sent = Clock::now();
    ASSERT_TRUE(s.client().Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    auto ended = s.ClosedWithin(10s);
    ASSERT_TRUE(ended) << "a stalled head was never cut";
    EXPECT_GE(*ended - sent, limits.header_timeout);
  }
  {  // a head a byte at a time, each byte well within the limit
    Served s(Echo, limits);
    const auto start = Clock::now();
    const std::string endless = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(10000, 'a');
    std::optional<Clock::time_point> ended;
    for (size_t i = 0; i < endless.size() && !(ended = s.ClosedWithin(20ms)); ++i)
      s.client().Send(endless.substr(i, 1));
    ASSERT_TRUE(ended) << "a trickled head was never cut";
    EXPECT_GE(*ended - start, limits.header_timeout);
  }
  {  // a kept-alive connection's next head: its limit runs from its first byte
    Served s(Echo, limits);
    ASSERT_TRUE(s.client().Send(GetRequest("/")));
    ASSERT_EQ(s.client().Read().status, 200);
    const auto sent = Clock::now();
    ASSERT_TRUE(s.client().Send("G"));
    auto ended = s.ClosedWithin(limits.idle_timeout - 1s);
    ASSERT_TRUE(ended) << "the rest of a begun head was given the idle limit";
    EXPECT_GE(*ended - sent, limits.header_timeout);
  }
}

TEST(ServeConnection, IdleConnectionsCloseAfterTheirLimit) {
  const ServerLimits limits{.header_timeout = 300ms, .idle_timeout = 1500ms};
  Served s(Echo, limits);
  ASSERT_TRUE(s.client().Send(GetRequest("/")));
  ASSERT_EQ(s.client().Read().status, 200);
  // A next request well within the idle limit is served on the same connection.
  std::this_thread::sleep_for(200ms);
  const auto sent = Clock::now();
  ASSERT_TRUE(s.client().Send(GetRequest("/")));
  ASSERT_EQ(s.client().Read().status, 200);
  auto ended = s.ClosedWithin(10s);
  ASSERT_TRUE(ended) << "an idle connection was never closed";
  EXPECT_GE(*ended - sent, limits.idle_timeout);
}

TEST(ServeConnection, NoLimitCutsARunningAnswer) {
  const ServerLimits limits{.header_timeout = 200ms, .idle_timeout = 200ms, .body_stall_timeout = 200ms};
  constexpr int kChunks = 15;
  Served s(
      [](Request& req, ResponseWriter& w) {
        if (req.path == "/stream") {
          for (int i = 0; i < kChunks; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!w.Write("tick\n")) return;
          }
          return;
        }
        Echo(req, w);
      },
      limits);
  ASSERT_TRUE(s.client().Send(GetRequest("/stream")));
  HttpResponse r = s.client().Read(30s);
  EXPECT_TRUE(r.complete);
  std::string want;
  for (int i = 0; i < kChunks; ++i) want += "tick\n";
  EXPECT_EQ(r.body, want);
  ASSERT_TRUE(s.client().Send(GetRequest("/")));
  EXPECT_EQ(s.client().Read().status, 200) << "the connection did not survive its long answer";
}

TEST(ServeConnection, BodiesMayPauseWithinTheirLimit) {
  const ServerLimits limits{.header_timeout = 300ms, .idle_timeout = 5s, .body_stall_timeout = 1s};
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n";
  {  // 15 pieces 100 ms apart: longer in all than the limit, never paused as long
    Served s(Echo, limits);
    ASSERT_TRUE(s.client().Send(head));
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(s.client().Send("b"));
    }
    HttpResponse r = s.client().Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fields=2 body=15");
  }
  {  // a body that stops: the handler's read fails after the limit
    Served s(Echo, limits);
    const auto sent = Clock::now();
    ASSERT_TRUE(s.client().Send(head + "bbb"));
    HttpResponse r = s.client().Read(30s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "body broke off");
    EXPECT_GE(Clock::now() - sent, limits.body_stall_timeout);
    EXPECT_TRUE(s.ClosedWithin(10s));
  }
}

}  // namespace
}  // namespace zem::web
