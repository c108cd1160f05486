// The endpoint of the real binary: plain routes, the gRPC-Web split, the
// process's command line and log output, and hostile requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "support/service.h"

namespace zem::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string GrpcPost(const std::string& path, const std::string& body, const std::string& type,
                     const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

struct GrpcOutcome {
  int http_status = 0;
  std::vector<std::string> messages;
  int grpc_status = -1;
  std::string grpc_message;
  HttpResponse raw;
};

GrpcOutcome ParseGrpc(const HttpResponse& r, bool text) {
  GrpcOutcome o;
  o.raw = r;
  o.http_status = r.status;
  std::string bytes = r.body;
  if (text) {
    grpcweb::Base64Reader b;
    bytes.clear();
    b.Feed(r.body, &bytes);
  }
  grpcweb::FrameReader fr(UINT32_MAX);
  fr.Feed(bytes);
  while (auto f = fr.Next()) {
    if (f->is_trailers()) {
      for (auto& [k, v] : grpcweb::ParseTrailers(f->payload)) {
        if (k == "grpc-status") o.grpc_status = std::atoi(v.c_str());
        if (k == "grpc-message") o.grpc_message = grpcweb::PercentDecode(v);
      }
    } else {
      o.messages.push_back(f->payload);
    }
  }
  return o;
}

// The peer closed `c`, or does within a few seconds.
bool ClosedByPeerSoon(HttpConn& c) {
  if (c.ok()) c.Read(5s);
  return !c.ok();
}

GrpcOutcome Call(int port, const std::string& method, const std::string& message, bool text = false) {
  std::string frame = grpcweb::EncodeFrame(0, message);
  std::string body = text ? grpcweb::Base64Encode(frame) : frame;
  return ParseGrpc(HttpDo(port, GrpcPost("/Service/" + method, body,
                                         text ? "application/grpc-web-text" : "application/grpc-web+proto")),
                   text);
}

class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ServiceProcess({});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void TearDown() override {
    // Whatever a test sent, the service still answers.
    HttpResponse r = HttpDo(svc_->port(), GetRequest("/info"));
    EXPECT_EQ(r.status, 200) << "service stopped answering";
  }
  static int port() { return svc_->port(); }
  static ServiceProcess* svc_;
};
ServiceProcess* Endpoint::svc_ = nullptr;

TEST_F(Endpoint, InfoAnswersExactly) {
  HttpResponse r = HttpDo(port(), GetRequest("/info"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"ack":true})");
  EXPECT_FALSE(r.HasHeader("access-control-allow-origin"));
  EXPECT_FALSE(r.HasHeader("access-control-allow-headers"));
}

TEST_F(Endpoint, PlainRoutesAnswers) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {GetRequest("/nope"), 404, "404 page not found", ""},
      {"POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 404, "404 page not found", ""},
      {GetRequest("/info/"), 301, "", "/info"},
      {"OPTIONS /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       404, "404 page not found", ""},
      {GrpcPost("/Service/Compress", "", "application/grpc"), 404, "404 page not found", ""},
      {GrpcPost("/Service/Compress", "{}", "application/json"), 404, "404 page not found", ""},
      {"GET /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\n\r\n", 404,
       "404 page not found", ""},
      {GetRequest("/image/abc/original"), 404, "", ""},
      {GetRequest("/image/7/original"), 404, "", ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = HttpDo(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    if (c.status == 404 && !c.body.empty()) {
      EXPECT_EQ(r.Header("content-type"), "text/plain") << c.request;
    }
    EXPECT_EQ(r.Header("location"), c.location) << c.request;
    EXPECT_FALSE(r.HasHeader("access-control-allow-origin")) << c.request;
  }
}

// A page that rebinds its own host name to 127.0.0.1 sends its own name as
// Host: it gets nothing, whichever route or call it aims at.
TEST_F(Endpoint, ForeignHostRefusedBeforeAnyHandling) {
  const std::string frame = grpcweb::EncodeFrame(0, CompressRequest().SerializeAsString());
  auto requests = [&](const std::string& host_lines) {
    return std::vector<std::string>{
        "GET /info HTTP/1.1\r\n" + host_lines + "\r\n",
        "GET /image/1/original HTTP/1.1\r\n" + host_lines + "\r\n",
        "POST /Service/Compress HTTP/1.1\r\n" + host_lines +
            "Content-Type: application/grpc-web+proto\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n" +
            frame,
        "OPTIONS /Service/Compress HTTP/1.1\r\n" + host_lines + "Origin: http://evil.example\r\n\r\n",
    };
  };
  const std::string refused[] = {
      "Host: evil.example\r\n",
      "Host: evil.example:" + std::to_string(port()) + "\r\n",
      "Host: 127.0.0.1.evil.example\r\n",
      "",  // no Host at all
      "Host: 127.0.0.1\r\nHost: evil.example\r\n",
  };
  for (const auto& host : refused) {
    for (const auto& req : requests(host)) {
      HttpResponse r = HttpDo(port(), req);
      EXPECT_EQ(r.status, 403) << req;
      EXPECT_EQ(r.body, "403 forbidden\n") << req;
      EXPECT_FALSE(r.HasHeader("access-control-allow-origin")) << req;
    }
  }
  // Refused requests never reach the router, so none of them was logged.
  EXPECT_EQ(svc_->Stdout().find("/image/1/original"), std::string::npos);

  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1", "localhost:" + std::to_string(port()), "[::1]:1"}) {
    HttpResponse r = HttpDo(port(), "GET /info HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, R"({"ack":true})") << host;
  }
  GrpcOutcome ok = Call(port(), "Compress", CompressRequest().SerializeAsString());
  EXPECT_EQ(ok.http_status, 200);
  EXPECT_EQ(ok.grpc_status, 0);
}

TEST_F(Endpoint, AccessLogLineAfterEveryRoutedRequest) {
  HttpDo(port(), GetRequest("/image/abc/original"));
  ASSERT_TRUE(svc_->WaitForOutput("GET      /image/abc/original"));
  std::string out = svc_->Stdout();
  size_t at = out.find("GET      /image/abc/original");
  size_t begin = out.rfind('\n', at) + 1;
  std::string line = out.substr(begin, out.find('\n', at) - begin);
  EXPECT_EQ(line.rfind("[ZEM] ", 0), 0u) << line;
  EXPECT_NE(line.find(" | 404 | "), std::string::npos) << line;
  EXPECT_NE(line.find("|       127.0.0.1 |"), std::string::npos) << line;
  EXPECT_EQ(out.substr(out.find('\n', at) + 1, 27), "Error #01: image not found\n");
  // Output is not a terminal: no colour escapes in access lines.
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  // gRPC-Web calls are not logged by the router.
  Call(port(), "Restore", "");
  HttpDo(port(), GetRequest("/info"));
  ASSERT_TRUE(svc_->WaitForOutput("GET      /info"));
  EXPECT_EQ(svc_->Stdout().find("/Service/Restore"), std::string::npos);
}

TEST_F(Endpoint, GrpcWebAnswersCarryCorsHeadersAndStatus) {
  for (bool text : {false, true}) {
    GrpcOutcome o = Call(port(), "Nope", "", text);
    EXPECT_EQ(o.http_status, 200);
    EXPECT_EQ(o.raw.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(o.raw.Header("access-control-allow-headers"), "*");
    EXPECT_EQ(o.raw.Header("content-type"), text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
    EXPECT_EQ(o.grpc_status, 12) << text;
    EXPECT_EQ(o.grpc_message, "unknown method Nope for service Service");
    EXPECT_TRUE(o.messages.empty());
  }
}

TEST_F(Endpoint, BadGrpcWebRequests) {
  // Field 1 (path) of CompressSyncRequest holding 0xFF 0xFE, encoded by hand.
  std::string bad_utf8 = "\x0a\x02\xff\xfe"s;
  struct Case {
    std::string name;
    std::string request;
    int grpc_status;
    bool text;
  } cases[] = {
      {"unknown method", GrpcPost("/Service/Nope", grpcweb::EncodeFrame(0, ""), "application/grpc-web"), 12, false},
      {"unknown service", GrpcPost("/Other/Compress", grpcweb::EncodeFrame(0, ""), "application/grpc-web"), 12, false},
      {"length prefix past the body",
       GrpcPost("/Service/CompressSync",
                "\x00\x00\x00\x00\x09"
                "ab"s,
                "application/grpc-web"),
       13, false},
      {"frame of 100 MB", GrpcPost("/Service/CompressSync", "\x00\x05\xf5\xe1\x00"s + "abc", "application/grpc-web"), 8,
       false},
      {"invalid base64", GrpcPost("/Service/CompressSync", "AAAA$$$$", "application/grpc-web-text"), 13, true},
      {"invalid UTF-8 in a string field",
       GrpcPost("/Service/CompressSync", grpcweb::EncodeFrame(0, bad_utf8), "application/grpc-web"), 13, false},
      {"not a protobuf message",
       GrpcPost("/Service/CompressSync", grpcweb::EncodeFrame(0, "\xff\xff\xff"s), "application/grpc-web"), 13, false},
      {"empty body", GrpcPost("/Service/CompressSync", "", "application/grpc-web"), 13, false},
  };
  for (const auto& c : cases) {
    GrpcOutcome o = ParseGrpc(HttpDo(port(), c.request), c.text);
    EXPECT_EQ(o.http_status, 200) << c.name;
    EXPECT_EQ(o.grpc_status, c.grpc_status) << c.name << ": " << o.grpc_message;
    EXPECT_EQ(o.raw.Header("access-control-allow-origin"), "*") << c.name;
  }
}

TEST_F(Endpoint, ChunkedRequestBodyAndKeepAlive) {
  HttpConn c(port());
  std::string frame = grpcweb::EncodeFrame(0, "");
  std::string req =
      "POST /Service/Remove HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web+proto\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string("2\r\n") + frame.substr(0, 2) + "\r\n3\r\n" + frame.substr(2) + "\r\n0\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(req));
    GrpcOutcome o = ParseGrpc(c.Read(), false);
    EXPECT_EQ(o.grpc_status, 0);
    ASSERT_EQ(o.messages.size(), 1u);
    SuccessResponse ok;
    EXPECT_TRUE(ok.ParseFromString(o.messages[0]));
    EXPECT_TRUE(ok.success());
    ASSERT_TRUE(c.Send(GetRequest("/info")));
    EXPECT_EQ(c.Read().body, R"({"ack":true})");
  }
}

TEST_F(Endpoint, HostileConnections) {
  {  // garbage instead of HTTP
    HttpResponse r = HttpDo(port(), "\x16\x03\x01\x02\x00garbage\r\n\r\n");
    EXPECT_EQ(r.status, 400);
  }
  {  // a header section over the limit
    std::string big = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
    HttpConn c(port());
    c.Send(big);
    HttpResponse r = c.Read();
    EXPECT_EQ(r.status, 431);
  }
  {  // a body cut off mid-frame, then the client goes away
    HttpConn c(port());
    c.Send(
        "POST /Service/CompressSync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\n"
        "Content-Length: 100\r\n\r\n\x00\x00\x00"s);
    c.Close();
  }
  {  // a client that leaves in the middle of a stream
    HttpConn c(port());
    c.Send(GrpcPost("/Service/SubscribeTick", grpcweb::EncodeFrame(0, ""), "application/grpc-web"));
    HttpResponse r = c.Read(1500ms, [](const std::string&) { return false; });
    EXPECT_EQ(r.status, 200);
    c.Close();
  }
}

// Heads made to break a parser that copies them without limits: each is
// answered (431 over a limit, 400 when malformed, served within the limits)
// and closed, while a kept-alive observer opened first is answered after
// every one, so the process never went down in between.
TEST_F(Endpoint, HeaderFloods) {
  auto names = [](int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + "x-custom-header-" + std::to_string(i);
    return out;
  };
  auto lines = [](int n, const std::function<std::string(int)>& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line(i) + "\r\n";
    return out;
  };
  const std::string cookie(4096 - 8, 'c');
  const std::string frame = grpcweb::EncodeFrame(0, CompressRequest().SerializeAsString());
  const std::string preflight =
      "OPTIONS /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://any.example\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: ";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a 64 KB value", GetRequest("/info", "X-Big: " + std::string(64 << 10, 'v') + "\r\n"), 431},
      {"a 64 KB name", GetRequest("/info", std::string(64 << 10, 'n') + ": 1\r\n"), 431},
      {"4,000 names in a preflight", preflight + names(4000, ",") + "\r\n\r\n", 431},
      {"4,000 header names on a gRPC-Web POST",
       GrpcPost("/Service/Compress", frame, "application/grpc-web+proto",
                lines(4000, [](int i) { return "x-custom-header-" + std::to_string(i) + ": 1"; })),
       431},
      {"20 cookies of 4 KB, one line each",
       GetRequest("/info", lines(20, [&](int i) { return "Cookie: c" + std::to_string(i) + "=" + cookie; })), 431},
      {"20 cookies of 4 KB on one line",
       GetRequest(
           "/info", "Cookie: " +
                        [&] {
                          std::string all;
                          for (int i = 0; i < 20; ++i) all += (i ? "; c" : "c") + std::to_string(i) + "=" + cookie;
                          return all;
                        }() +
                        "\r\n"),
       431},
      {"3 cookies of 4 KB",
       GetRequest("/info", lines(3, [&](int i) { return "Cookie: c" + std::to_string(i) + "=" + cookie; })), 200},
      {"a preflight of 20 names", preflight + names(20, ", ") + "\r\n\r\n", 404},
      {"90 custom headers on a gRPC-Web POST",
       GrpcPost("/Service/Compress", frame, "application/grpc-web+proto",
                lines(90, [](int i) { return "x-custom-header-" + std::to_string(i) + ": 1"; })),
       200},
      {"a field line without a colon", GetRequest("/info", "Broken header line\r\n"), 400},
      {"a header cut by a bare LF", "GET /info HTTP/1.1\r\nHost: 127.0.0.1\nX: 1\r\n\r\n", 400},
  };
  HttpConn observer(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn flood(port());
    ASSERT_TRUE(flood.Send(c.request));
    HttpResponse r = flood.Read(30s);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 431 || c.status == 400) {
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_FALSE(r.HasHeader("access-control-allow-origin"));
      EXPECT_TRUE(ClosedByPeerSoon(flood));
    }
    ASSERT_TRUE(observer.Send(GetRequest("/info")));
    HttpResponse seen = observer.Read();
    ASSERT_EQ(seen.status, 200) << "the service stopped answering";
    ASSERT_EQ(seen.body, R"({"ack":true})");
  }
  EXPECT_EQ(svc_->Stderr().find("terminate"), std::string::npos) << svc_->Stderr();
}

TEST_F(Endpoint, StreamEndsWhenClientLeaves) {
  // Many tick streams opened and dropped: each call's thread must end, or the
  // service would pile them up; the service keeps answering meanwhile.
  for (int i = 0; i < 20; ++i) {
    HttpConn c(port());
    c.Send(GrpcPost("/Service/SubscribeTick", grpcweb::EncodeFrame(0, ""), "application/grpc-web"));
  }
  HttpConn c(port());
  c.Send(GrpcPost("/Service/SubscribeTick", grpcweb::EncodeFrame(0, ""), "application/grpc-web"));
  int ticks = 0;
  // The body comes in pieces as read, which need not end at a frame's end.
  grpcweb::FrameReader fr;
  HttpResponse r = c.Read(2500ms, [&](const std::string& piece) {
    fr.Feed(piece);
    while (auto f = fr.Next()) {
      Tick t;
      EXPECT_TRUE(t.ParseFromString(f->payload));
      EXPECT_NEAR(static_cast<double>(t.timestamp()), static_cast<double>(std::time(nullptr)), 2.0);
      ++ticks;
    }
    return ticks < 2;
  });
  EXPECT_EQ(ticks, 2);
}

TEST(Process, StartupReportAndDebugMode) {
  {
    ServiceProcess s({});
    ASSERT_TRUE(s.ready()) << s.Why();
    ASSERT_TRUE(s.WaitForOutput("port=" + std::to_string(s.port())));
    std::string out = s.Stdout();
    for (std::string want : {"Debug: false", "CacheDir: ", "BinDir: ", "Server Starting..."})
      EXPECT_NE(out.find(want), std::string::npos) << want;
    size_t a = out.find("Debug: false"), b = out.find("CacheDir:"), c = out.find("BinDir:"),
           d = out.find("Server Starting..."), e = out.find("port=");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << out;
    EXPECT_EQ(s.Stderr(), "");  // quiet router outside debug mode
  }
  {
    // A cache folder of its own: the service takes it for itself.
    const std::string cache = std::filesystem::temp_directory_path() / ("zem-it-cache-" + std::to_string(::getpid()));
    ServiceProcess s({.args = {"-cacheDir", cache, "--binDir=/b"}, .env = {"zem_debug=0"}});
    ASSERT_TRUE(s.ready()) << s.Why();
    ASSERT_TRUE(s.WaitForOutput("port="));
    std::filesystem::remove_all(cache);
    EXPECT_NE(s.Stdout().find("Debug: true"), std::string::npos);
    EXPECT_NE(s.Stdout().find("CacheDir: " + cache), std::string::npos);
    EXPECT_NE(s.Stdout().find("BinDir: /b"), std::string::npos);
    EXPECT_NE(s.Stderr().find("/image/:id/:type"), std::string::npos) << s.Stderr();
  }
  {
    ServiceProcess s({.env = {"zem_debug="}});
    ASSERT_TRUE(s.WaitForOutput("Debug: false"));
  }
}

// Without a cache folder nothing is held and nothing written at start-up:
// not in the working folder, where the cache would otherwise be, and not to
// a folder named like the journal's that is there already (whose files are
// somebody else's).
TEST(Process, WithoutACacheFolderNothingIsWrittenAtStartUp) {
  namespace fs = std::filesystem;
  const fs::path work = fs::temp_directory_path() / ("zem-it-nocache-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "journal");
  std::ofstream(work / "journal" / "notes.tmp") << "a user's notes";
  auto listing = [&] {
    std::string names;
    for (const auto& e : fs::recursive_directory_iterator(work))
      names += e.path().lexically_relative(work).string() + "\n";
    return names;
  };
  const std::string before = listing();
  {
    ServiceProcess s({.cwd = work.string()});
    ASSERT_TRUE(s.ready()) << s.Why();
    ASSERT_TRUE(s.WaitForOutput("port="));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(ReadFileText((work / "journal" / "notes.tmp").string()), "a user's notes");
    // Nothing to hold, so a second one in the same folder starts as well.
    ServiceProcess other({.cwd = work.string()});
    EXPECT_TRUE(other.ready()) << other.Why();
    EXPECT_EQ(listing(), before);
  }
  fs::remove_all(work);
}

TEST(Process, PortTakenIsFatal) {
  ServiceProcess first({});
  ASSERT_TRUE(first.ready()) << first.Why();
  ServiceProcess second({.args = {"-port", std::to_string(first.port())}, .add_port = false, .wait_ready = false});
  EXPECT_EQ(second.Wait(10s), 1);
  std::string out = second.Stdout();
  EXPECT_NE(out.find("\x1b[31m FATAL\x1b[0m[0000] listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                     ": bind: address already in use"),
            std::string::npos)
      << out;
}

TEST(Process, BadCommandLineGivesUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: parse error\n"},
      {{"-h"}, "Usage of "},
      {{"--help"}, "Usage of "},
  };
  for (const auto& c : cases) {
    ServiceProcess s({.args = c.args, .add_port = false, .wait_ready = false});
    EXPECT_EQ(s.Wait(10s), 2);
    std::string err = s.Stderr();
    EXPECT_EQ(err.rfind(c.first_line, 0), 0u) << err;
    EXPECT_NE(err.find("  -binDir string\n    \tdir for image processing executables\n"), std::string::npos);
    EXPECT_NE(err.find("  -port int\n    \tserver port (default 8080)\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace zem::testing
