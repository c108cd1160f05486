#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "rpc.pb.h"
#include "support/service.h"

namespace zem::client {
namespace {

using grpcweb::EncodeFrame;
using grpcweb::kCancelled;
using grpcweb::kDataFlag;
using grpcweb::kDeadlineExceeded;
using grpcweb::kInternal;
using grpcweb::kOk;
using grpcweb::kResourceExhausted;
using grpcweb::kTrailersFlag;
using grpcweb::kUnavailable;
using grpcweb::kUnimplemented;
using grpcweb::kUnknown;
using grpcweb::TrailersPayload;

using namespace std::string_literals;
using namespace std::chrono_literals;

// ---- The gRPC-Web answer reader -------------------------------------------

TEST(AnswerReader, MessagesThenStatusAtEverySplit) {
  std::string body = EncodeFrame(kDataFlag, "one") + EncodeFrame(kDataFlag, "") +
                     EncodeFrame(kDataFlag, std::string(300, 'x')) +
                     EncodeFrame(kTrailersFlag, TrailersPayload(2, "FORMAT_NOT_SUPPORTED 100%"));
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    AnswerReader a;
    std::vector<std::string> got;
    std::string m;
    ASSERT_TRUE(a.Feed(std::string_view(body).substr(0, cut)));
    while (a.NextMessage(&m)) got.push_back(m);
    ASSERT_TRUE(a.Feed(std::string_view(body).substr(cut)));
    while (a.NextMessage(&m)) got.push_back(m);
    ASSERT_EQ(got, (std::vector<std::string>{"one", "", std::string(300, 'x')})) << "cut " << cut;
    ASSERT_TRUE(a.HasTrailers());
    Status s = a.Finish(nullptr);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "FORMAT_NOT_SUPPORTED 100%");
  }
}

TEST(AnswerReader, EndingsWithoutAProperStatus) {
  Status from_headers{12, "unknown method"};
  struct Case {
    const char* name;
    std::string body;
    const Status* headers;
    int want;
  } cases[] = {
      {"trailers-only answer", "", &from_headers, 12},
      {"no trailers", EncodeFrame(kDataFlag, "m"), nullptr, kInternal},
      {"cut inside a frame", EncodeFrame(kDataFlag, "message").substr(0, 7), nullptr, kInternal},
      {"trailers without a status", EncodeFrame(kTrailersFlag, "grpc-message:x\r\n"), nullptr, kInternal},
      {"data after the trailers", EncodeFrame(kTrailersFlag, TrailersPayload(0, "")) + EncodeFrame(kDataFlag, "x"),
       nullptr, kInternal},
      {"status zero in trailers", EncodeFrame(kTrailersFlag, TrailersPayload(0, "")), &from_headers, kOk},
  };
  for (const auto& c : cases) {
    AnswerReader a;
    a.Feed(c.body);
    EXPECT_EQ(a.Finish(c.headers).code, c.want) << c.name;
  }
}

TEST(AnswerReader, RefusesAnOversizedMessageByItsHeader) {
  AnswerReader a(1024);
  std::string head = "\x00\x00\x10\x00\x00"s;  // 1 MiB announced, nothing of it sent
  EXPECT_FALSE(a.Feed(head));
  EXPECT_EQ(a.Finish(nullptr).code, kResourceExhausted);
}

TEST(StatusFromPairs, ReadsCodeAndDecodedMessage) {
  Status s;
  EXPECT_TRUE(StatusFromPairs({{"Grpc-Status", "13"}, {"grpc-message", "bad%0D%0Aline"}}, &s));
  EXPECT_EQ(s.code, 13);
  EXPECT_EQ(s.message, "bad\r\nline");
  EXPECT_FALSE(StatusFromPairs({{"grpc-status", "x1"}}, &s));
  EXPECT_FALSE(StatusFromPairs({{"grpc-message", "only"}}, &s));
}

TEST(ParseHttpUrl, Forms) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"http://localhost:9/", true, "localhost", 9},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"http://[::1]:80", true, "::1", 80},
      {"http://127.0.0.1", false, "", 0},
      {"http://127.0.0.1:0", false, "", 0},
      {"http://127.0.0.1:65536", false, "", 0},
      {"http://127.0.0.1:80/path", false, "", 0},
      {"http://:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    ASSERT_EQ(ParseHttpUrl(c.url, &host, &port), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

TEST(CallRequest, BinaryPostWithTheFrame) {
  std::string r = CallRequest("127.0.0.1:1", "/Service/Compress", "ab");
  EXPECT_EQ(r,
            "POST /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Type: application/grpc-web+proto\r\n"
            "Accept: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: 7\r\n\r\n"
            "\x00\x00\x00\x00\x02"
            "ab"s);
}

// ---- The client against a scripted server ---------------------------------

// A loopback server whose every connection runs `serve` on a thread of its
// own; it counts the connections it accepted.
class ScriptServer {
 public:
  using Serve = std::function<void(int fd, int index)>;
  explicit ScriptServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = testing::BoundLoopbackSocket(&port_);
    ::listen(fd_, 16);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int index = accepted_++;
        conns_.emplace_back([this, c, index] {
          serve_(c, index);
          ::close(c);
        });
      }
    });
  }
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

  // Reads one request (head and Content-Length body); false at the close.
  static bool ReadRequest(int fd, std::string* carry) {
    for (;;) {
      size_t end = carry->find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        size_t cl = carry->find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::strtoul(carry->c_str() + cl + 16, nullptr, 10);
        if (carry->size() >= end + 4 + len) {
          carry->erase(0, end + 4 + len);
          return true;
        }
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      carry->append(buf, static_cast<size_t>(n));
    }
  }
  static void Write(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

std::string UnaryAnswer(const google::protobuf::Message& m, const std::string& extra_headers = "") {
  std::string body = EncodeFrame(kDataFlag, m.SerializeAsString()) + EncodeFrame(kTrailersFlag, TrailersPayload(0, ""));
  return "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

SuccessResponse Ok() {
  SuccessResponse r;
  r.set_success(true);
  return r;
}

TEST(Client, UnaryCallsAndGetsShareOneConnection) {
  ScriptServer server([](int fd, int) {
    std::string carry;
    while (ScriptServer::ReadRequest(fd, &carry)) {
      if (carry.empty()) ScriptServer::Write(fd, UnaryAnswer(Ok()));
    }
  });
  Client c("127.0.0.1", server.port());
  IdsRequest req;
  req.add_ids(7);
  for (int i = 0; i < 3; ++i) {
    SuccessResponse resp;
    Status s = c.Unary("/Service/Restore", req, &resp, 5s);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(resp.success());
    Result<HttpAnswer> get = c.Get("/info", 5s);
    ASSERT_TRUE(get.ok()) << get.err.text();
    EXPECT_EQ(get.value.status, 200);
  }
  EXPECT_EQ(c.connections_opened(), 1);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Client, ConnectionClosedByTheServerIsReplaced) {
  struct Case {
    const char* name;
    std::string extra;  // headers of the first answer
    bool server_closes;
  } cases[] = {
      {"closed after a kept-alive answer", "", true},
      {"answer says Connection: close", "Connection: close\r\n", true},
  };
  for (const auto& cs : cases) {
    ScriptServer server([&](int fd, int) {
      std::string carry;
      if (!ScriptServer::ReadRequest(fd, &carry)) return;
      ScriptServer::Write(fd, UnaryAnswer(Ok(), cs.extra));
      if (cs.server_closes) return;  // the connection closes without a word
    });
    Client c("127.0.0.1", server.port());
    IdsRequest req;
    SuccessResponse resp;
    ASSERT_TRUE(c.Unary("/Service/Remove", req, &resp, 5s).ok()) << cs.name;
    // Give the close time to arrive, as an idle connection would.
    std::this_thread::sleep_for(50ms);
    Status s = c.Unary("/Service/Remove", req, &resp, 5s);
    EXPECT_TRUE(s.ok()) << cs.name << ": " << s.message;
    EXPECT_EQ(c.connections_opened(), 2) << cs.name;
  }
}

TEST(Client, WaitsEndByDeadlineOrCancel) {
  std::atomic<bool> done{false};
  ScriptServer server([&](int fd, int) {
    std::string carry;
    ScriptServer::ReadRequest(fd, &carry);
    while (!done) std::this_thread::sleep_for(10ms);  // never answers
  });
  {
    Client c("127.0.0.1", server.port());
    IdsRequest req;
    SuccessResponse resp;
    EXPECT_EQ(c.Unary("/Service/Remove", req, &resp, 300ms).code, kDeadlineExceeded);

    std::atomic<bool> stop{false};
    c.SetCancel([&] { return stop.load(); });
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      stop = true;
    });
    EXPECT_EQ(c.Unary("/Service/Remove", req, &resp, 60s).code, kCancelled);
    later.join();
  }
  done = true;
}

TEST(Client, ConnectionRefusedIsUnavailable) {
  int port = zem::testing::FreePort();
  Client c("127.0.0.1", port);
  IdsRequest req;
  SuccessResponse resp;
  Status s = c.Unary("/Service/Remove", req, &resp, 2s);
  EXPECT_EQ(s.code, kUnavailable);
  EXPECT_NE(s.message.find("connection refused"), std::string::npos) << s.message;
}

TEST(Client, StreamMessagesArriveOneByOne) {
  // The server sends the second message only once the client has read the
  // first: a client that waited for the whole answer would never see it.
  std::mutex mu;
  std::condition_variable cv;
  bool first_read = false;
  ScriptServer server([&](int fd, int) {
    std::string carry;
    if (!ScriptServer::ReadRequest(fd, &carry)) return;
    auto chunk = [](const std::string& data) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    Tick t;
    t.set_timestamp(1);
    ScriptServer::Write(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nTransfer-Encoding: "
                        "chunked\r\n\r\n" +
                            chunk(EncodeFrame(kDataFlag, t.SerializeAsString())));
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return first_read; })) return;
    t.set_timestamp(2);
    std::string rest = EncodeFrame(kDataFlag, t.SerializeAsString()) + EncodeFrame(kTrailersFlag, "grpc-status:0\r\n");
    // Cut inside a frame, so the reader must carry a partial frame over.
    ScriptServer::Write(fd, chunk(rest.substr(0, 3)));
    ScriptServer::Write(fd, chunk(rest.substr(3)) + "0\r\n\r\n");
  });
  Client c("127.0.0.1", server.port());
  Status st;
  EmptyRequest req;
  auto stream = c.Stream("/Service/SubscribeTick", req, 5s, &st);
  ASSERT_TRUE(stream) << st.message;
  Tick t;
  auto deadline = Clock::now() + 10s;
  ASSERT_EQ(stream->Read(&t, deadline), ServerStream::Next::Message);
  EXPECT_EQ(t.timestamp(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    first_read = true;
  }
  cv.notify_all();
  ASSERT_EQ(stream->Read(&t, deadline), ServerStream::Next::Message);
  EXPECT_EQ(t.timestamp(), 2);
  ASSERT_EQ(stream->Read(&t, deadline), ServerStream::Next::End);
  EXPECT_TRUE(stream->status().ok()) << stream->status().message;
}

TEST(Client, StreamEndings) {
  struct Case {
    const char* name;
    std::string answer;
    int want;
  } cases[] = {
      {"connection dropped inside the answer",
       "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nTransfer-Encoding: chunked\r\n\r\n",
       kUnavailable},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n404",
       kUnimplemented},
      {"not grpc-web", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi", kUnknown},
      {"trailers-only",
       "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\ngrpc-status: 12\r\nContent-Length: 0\r\n\r\n",
       kUnimplemented},
  };
  for (const auto& cs : cases) {
    ScriptServer server([&](int fd, int) {
      std::string carry;
      if (ScriptServer::ReadRequest(fd, &carry)) ScriptServer::Write(fd, cs.answer);
    });
    Client c("127.0.0.1", server.port());
    Status st;
    EmptyRequest req;
    auto stream = c.Stream("/Service/CompressProgress", req, 5s, &st);
    ASSERT_TRUE(stream) << st.message;
    CompressProgressResponse m;
    auto deadline = Clock::now() + 10s;
    ServerStream::Next n;
    while ((n = stream->Read(&m, deadline)) == ServerStream::Next::Message) {
    }
    ASSERT_EQ(n, ServerStream::Next::End) << cs.name;
    EXPECT_EQ(stream->status().code, cs.want) << cs.name << ": " << stream->status().message;
  }
}

// A subscriber waits for the answer's head, which the service sends once the
// subscription is in place; what came with the head is still read after.
TEST(Client, WaitOpenWaitsForTheHead) {
  std::mutex mu;
  std::condition_variable cv;
  bool send_head = false;
  ScriptServer server([&](int fd, int) {
    std::string carry;
    if (!ScriptServer::ReadRequest(fd, &carry)) return;
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return send_head; })) return;
    Tick t;
    t.set_timestamp(7);
    const std::string body =
        EncodeFrame(kDataFlag, t.SerializeAsString()) + EncodeFrame(kTrailersFlag, "grpc-status:0\r\n");
    ScriptServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Client c("127.0.0.1", server.port());
  Status st;
  auto stream = c.Stream("/Service/SubscribeTick", EmptyRequest(), 5s, &st);
  ASSERT_TRUE(stream) << st.message;
  EXPECT_FALSE(stream->WaitOpen(Clock::now() + 200ms)) << "open before the head came";
  {
    std::lock_guard<std::mutex> lock(mu);
    send_head = true;
  }
  cv.notify_all();
  ASSERT_TRUE(stream->WaitOpen(Clock::now() + 10s)) << stream->status().message;
  Tick t;
  ASSERT_EQ(stream->Read(&t, Clock::now() + 10s), ServerStream::Next::Message);
  EXPECT_EQ(t.timestamp(), 7);

  ScriptServer refusing([&](int fd, int) {
    std::string carry;
    if (ScriptServer::ReadRequest(fd, &carry))
      ScriptServer::Write(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n404");
  });
  Client r("127.0.0.1", refusing.port());
  auto refused = r.Stream("/Service/CompressProgress", EmptyRequest(), 5s, &st);
  ASSERT_TRUE(refused) << st.message;
  EXPECT_FALSE(refused->WaitOpen(Clock::now() + 10s));
  EXPECT_EQ(refused->status().code, kUnimplemented);
}

// ---- The client against the real service ----------------------------------

TEST(Client, AgainstTheService) {
  if (!std::filesystem::exists(zem::testing::ServiceBinary())) GTEST_SKIP() << "service binary not built";
  zem::testing::ServiceProcess svc({});
  ASSERT_TRUE(svc.ready()) << svc.Stdout();
  Client c("127.0.0.1", svc.port());

  Result<HttpAnswer> info = c.Get("/info", 5s);
  ASSERT_TRUE(info.ok()) << info.err.text();
  EXPECT_EQ(info.value.status, 200);
  EXPECT_EQ(info.value.body, R"({"ack":true})");

  // A file that is no image: the call fails with status 2 and the error text.
  auto dir = std::filesystem::temp_directory_path() / ("zem-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "x.png").string()) << "not a picture";
  CompressSyncRequest sync;
  sync.set_path((dir / "x.png").string());
  CompressSyncResponse sync_resp;
  Status s = c.Unary("/Service/CompressSync", sync, &sync_resp, 10s);
  EXPECT_EQ(s.code, kUnknown);
  EXPECT_EQ(s.message, "FORMAT_NOT_SUPPORTED");

  IdsRequest ids;
  SuccessResponse ok;
  s = c.Unary("/Service/Nope", ids, &ok, 5s);
  EXPECT_EQ(s.code, kUnimplemented) << s.message;

  s = c.Unary("/Service/Restore", ids, &ok, 5s);
  EXPECT_TRUE(s.ok()) << s.message;
  EXPECT_TRUE(ok.success());
  // Everything so far went over one kept-alive connection.
  EXPECT_EQ(c.connections_opened(), 1);

  IncludeRequest inc;
  inc.add_paths(dir.string());
  Status st;
  auto stream = c.Stream("/Service/Include", inc, 5s, &st);
  ASSERT_TRUE(stream) << st.message;
  IncludeProgressResponse m, last;
  auto deadline = Clock::now() + 20s;
  ServerStream::Next n;
  while ((n = stream->Read(&m, deadline)) == ServerStream::Next::Message) last = m;
  ASSERT_EQ(n, ServerStream::Next::End);
  EXPECT_TRUE(stream->status().ok()) << stream->status().message;
  EXPECT_TRUE(last.done());
  ASSERT_EQ(last.images_size(), 1);
  EXPECT_EQ(last.images(0).path(), (dir / "x.png").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zem::client
