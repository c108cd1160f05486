// The HTTP response reader, fed at every split point.
#include "client/response_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zem::client {
namespace {

struct ReaderCase {
  const char* name;
  std::string wire;
  int status;
  std::string body;
  bool keep_alive;
  std::string leftover;
};

// Feeds `wire` in two pieces cut at `cut`, then (when asked) the end of the
// connection.
ResponseReader FeedSplit(const std::string& wire, size_t cut, std::string* body, bool eof) {
  ResponseReader r;
  r.Feed(std::string_view(wire).substr(0, cut), body);
  r.Feed(std::string_view(wire).substr(cut), body);
  if (eof) r.FeedEof();
  return r;
}

TEST(ResponseReader, SameResponseAtEverySplit) {
  const ReaderCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", 200, "hello", true, ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0A\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       200, "abc0123456789", true, ""},
      {"pipelined leftover", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204", 200, "ok", true,
       "HTTP/1.1 204"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", 404,
       "x", true, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true, ""},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 200, "", false, ""},
      {"http/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz", 200, "z", false, ""},
      {"http/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nz", 200, "z", true,
       ""},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      std::string body;
      ResponseReader r = FeedSplit(c.wire, cut, &body, false);
      ASSERT_EQ(r.phase(), ResponseReader::Phase::Done) << c.name << " cut " << cut << ": " << r.problem();
      EXPECT_EQ(r.status(), c.status) << c.name;
      EXPECT_EQ(body, c.body) << c.name << " cut " << cut;
      EXPECT_EQ(r.KeepAlive(), c.keep_alive) << c.name;
      EXPECT_EQ(r.Leftover(), c.leftover) << c.name;
    }
  }
}

TEST(ResponseReader, BodyUpToTheCloseEndsWithIt) {
  std::string wire = "HTTP/1.1 200 OK\r\n\r\nall of it";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    std::string body;
    ResponseReader r;
    r.Feed(std::string_view(wire).substr(0, cut), &body);
    r.Feed(std::string_view(wire).substr(cut), &body);
    EXPECT_EQ(r.phase(), ResponseReader::Phase::Body);
    EXPECT_EQ(r.FeedEof(), ResponseReader::Phase::Done);
    EXPECT_EQ(body, "all of it");
    EXPECT_FALSE(r.KeepAlive());
  }
}

TEST(ResponseReader, BodyBytesComeOutAsTheyArrive) {
  ResponseReader r;
  std::string body;
  r.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nfirst", &body);
  EXPECT_EQ(body, "first");  // part of a chunk is handed out without waiting for the rest
  r.Feed("-part-of-it\r\n", &body);
  EXPECT_EQ(body, "first-part-of-it");
  EXPECT_EQ(r.phase(), ResponseReader::Phase::Body);

  // A stream's first read: the head and a whole chunk, the next chunk not
  // begun. The head counts as read, so its status can be judged at once.
  ResponseReader first;
  body.clear();
  EXPECT_EQ(first.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", &body),
            ResponseReader::Phase::Body);
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(body, "abc");
}

TEST(ResponseReader, MalformedResponses) {
  struct Case {
    const char* name;
    std::string wire;
    bool eof;
  } cases[] = {
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false},
      // Below 100 is no status at all; taken for an interim answer, the
      // body that follows would be swallowed by the next response.
      {"status below 100", "HTTP/1.0 050 x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n", false},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"unknown encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
      {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\nContent-", true},
      {"closed before anything", "", true},
  };
  for (const auto& c : cases) {
    std::string body;
    ResponseReader r;
    r.Feed(c.wire, &body);
    if (c.eof) r.FeedEof();
    EXPECT_EQ(r.phase(), ResponseReader::Phase::Bad) << c.name;
    EXPECT_FALSE(r.problem().empty()) << c.name;
  }
}

TEST(ResponseReader, OversizedHeadIsRefused) {
  ResponseReader r;
  std::string body;
  r.Feed("HTTP/1.1 200 OK\r\nX: " + std::string(70 << 10, 'a'), &body);
  EXPECT_EQ(r.phase(), ResponseReader::Phase::Bad);
}

TEST(ResponseReader, HeadersKeepTheirOrderWithLowerCasedNames) {
  ResponseReader r;
  std::string body;
  r.Feed("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nGrpc-Status: 0\r\nX-A:  b \r\nContent-Length: 0\r\n\r\n",
         &body);
  ASSERT_EQ(r.phase(), ResponseReader::Phase::Done);
  EXPECT_EQ(r.Header("grpc-status"), "0");
  EXPECT_EQ(r.Header("x-a"), "b");
  EXPECT_EQ(r.Header("absent"), "");
  EXPECT_EQ(r.Headers(),
            (std::vector<std::pair<std::string, std::string>>{
                {"content-type", "text/plain"}, {"grpc-status", "0"}, {"x-a", "b"}, {"content-length", "0"}}));
}

// A server stream is one body that lasts as long as the service: unbounded by
// default, it must outgrow the parser's own default limit (8 MiB). The head
// arriving alone, before any body byte, is the way a stream starts.
TEST(ResponseReader, BodyLimits) {
  constexpr size_t kBig = 9 << 20;
  constexpr size_t kPiece = 64 << 10;
  const std::string piece(kPiece, 'x');
  const std::string chunk = "10000\r\n" + piece + "\r\n";  // kPiece in hex
  struct Case {
    const char* name;
    std::optional<uint64_t> limit;
    bool chunked;
    bool refused;
  } cases[] = {
      {"unbounded chunked stream", std::nullopt, true, false},
      {"unbounded long Content-Length", std::nullopt, false, false},
      {"bounded chunked", kBig / 2, true, true},
      {"bounded Content-Length", kBig / 2, false, true},
  };
  for (const auto& c : cases) {
    ResponseReader r(c.limit);
    std::string body;
    r.Feed(c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n",
           &body);
    size_t handed = 0;
    for (size_t sent = 0; sent < kBig && r.phase() == ResponseReader::Phase::Body; sent += kPiece) {
      r.Feed(c.chunked ? chunk : piece, &body);
      handed += body.size();
      body.clear();  // taken as it comes, as a stream's reader does
    }
    if (c.refused) {
      EXPECT_EQ(r.phase(), ResponseReader::Phase::Bad) << c.name;
      continue;
    }
    if (c.chunked) r.Feed("0\r\n\r\n", &body);
    EXPECT_EQ(r.phase(), ResponseReader::Phase::Done) << c.name << ": " << r.problem();
    EXPECT_EQ(handed, kBig) << c.name;
  }
}

}  // namespace
}  // namespace zem::client
