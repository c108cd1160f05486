#include "web/request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

namespace zem::web {
namespace {

TEST(DecodePath, DecodesOnceAndRefusesWhatNoRouteTakes) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;  // nullopt: refused (400)
  };
  const std::vector<Case> cases = {
      {"/image/7/thumbnail", "/image/7/thumbnail"},
      {"/image/%37/thumbnail", "/image/7/thumbnail"},
      {"/image/%37%38/%74humbnail", "/image/78/thumbnail"},
      {"/a%20b/%C3%a9", "/a b/\xC3\xA9"},
      {"/%2537", "/%37"},                    // decoded once, not twice
      {"/image/1%2F2/x", "/image/1%2F2/x"},  // an escaped slash never splits a segment
      {"/image/1%2f2/x", "/image/1%2f2/x"},
      {"/a+b", "/a+b"},
      {"", ""},
      {"/image/%zz/x", std::nullopt},
      {"/image/%3", std::nullopt},
      {"/image/%", std::nullopt},
      {"/%g1", std::nullopt},
      {"/image/%00/x", std::nullopt},
      {"/a%0d%0aSet-Cookie:x", std::nullopt},
      {"/a%1b[31m", std::nullopt},
      {"/a%7F", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string got = "untouched";
    const bool ok = DecodePath(c.raw, &got);
    EXPECT_EQ(ok, c.want.has_value()) << c.raw;
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.raw;
    }
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/image/7/thumbnail"), "/image/7/thumbnail");
  EXPECT_EQ(EscapePath("/a b/\xC3\xA9?#%"), "/a%20b/%C3%A9%3F%23%25");
  EXPECT_EQ(EscapePath("/-._~$&+,:;=@"), "/-._~$&+,:;=@");
  for (const std::string p : {"/a b/c", "/x%2Fy", "/\xC3\xA9"}) {
    std::string back;
    ASSERT_TRUE(DecodePath(EscapePath(p), &back)) << p;
    EXPECT_EQ(back, p);
  }
}

// The head as the server reads it: Beast's parser, then FillRequest.
std::optional<Request> Parse(const std::string& head) {
  boost::beast::http::request_parser<boost::beast::http::empty_body> p;
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (ec || !p.is_header_done()) return std::nullopt;
  Request req;
  if (!FillRequest(p.get(), &req)) return std::nullopt;
  return req;
}

TEST(FillRequest, SplitsTheTargetAndDecodesThePathOnly) {
  auto req = Parse("GET /image/%37/thumbnail?a=%37&b HTTP/1.1\r\nHost: x\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "/image/%37/thumbnail?a=%37&b");
  EXPECT_EQ(req->path, "/image/7/thumbnail");
  EXPECT_EQ(req->query, "a=%37&b");
  EXPECT_EQ(req->version, 11);
  EXPECT_EQ(req->headers.fields().size(), 3u);
  EXPECT_EQ(req->headers.Get("x-two"), "1");

  auto old = Parse("POST /S/M HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, 10);
  EXPECT_EQ(old->query, "");
  EXPECT_FALSE(Parse("GET /image/%zz/x HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(Parse("GET /a%00 HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace zem::web
