#include "web/router.h"

#include <gtest/gtest.h>

#include "app/log.h"
#include "support/fake_writer.h"
#include "web/routes/image.h"

namespace zem::web {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, AsGoPrintsIt) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},        {812, "812ns"},          {1000, "1µs"},        {1500, "1.5µs"},       {22683, "22.683µs"},
      {1000000, "1ms"}, {2000001, "2.000001ms"}, {1500000000, "1.5s"}, {65000000000, "1m5s"}, {3723000000000, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want);
}

TEST(AccessLine, Layout) {
  AccessEntry e{"2026/12/15 - 02:58:34", 404, nanoseconds(28103), "127.0.0.1", "GET", "/image/abc/original",
                {"image not found"}};
  EXPECT_EQ(FormatAccessLine(e, false),
            "[ZEM] 2026/12/15 - 02:58:34 | 404 |     28.103µs |       127.0.0.1 | GET      /image/abc/original\n"
            "Error #01: image not found\n");
  // On a terminal the status and the method are coloured inside their blanks.
  EXPECT_EQ(FormatAccessLine(e, true).substr(0, 60),
            std::string("[ZEM] 2026/12/15 - 02:58:34 |\x1b[90;43m 404 \x1b[0m|     28.103µs |  ").substr(0, 60));
  // Over a minute the latency is cut to whole seconds.
  e.latency = nanoseconds(61500000000);
  e.errors.clear();
  EXPECT_NE(FormatAccessLine(e, false).find("|          1m1s |"), std::string::npos);
}

TEST(ClientIP, ForwardingHeadersFirst) {
  Request r;
  r.remote_addr = "127.0.0.1:5555";
  EXPECT_EQ(ClientIP(r), "127.0.0.1");
  r.headers.Set("X-Real-Ip", "10.0.0.2");
  EXPECT_EQ(ClientIP(r), "10.0.0.2");
  r.headers.Set("X-Forwarded-For", " 10.0.0.9 , 10.0.0.1");
  EXPECT_EQ(ClientIP(r), "10.0.0.9");
}

TEST(ImageId, Parse) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseImageId(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zem::web

namespace zem::web {
namespace {

using zem::testing::FakeWriter;

class RouterServe : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  FakeWriter Serve(Router& r, const std::string& method, const std::string& path) {
    Request req;
    req.method = method;
    req.path = path;
    req.remote_addr = "127.0.0.1:1";
    FakeWriter w;
    r.Serve(req, w);
    return w;
  }
  std::vector<std::string> lines;
};

TEST_F(RouterServe, ParamsRedirectsAndRecovery) {
  Router r(true);
  std::string seen;
  r.GET("/image/:id/:type", [&](RouteContext& c) {
    seen = c.Param("id") + "|" + c.Param("type");
    c.w.Write("ok");
  });
  r.GET("/boom", [](RouteContext&) { throw std::runtime_error("handler failed"); });

  EXPECT_EQ(Serve(r, "GET", "/image/007/thumbnail").status, 200);
  EXPECT_EQ(seen, "007|thumbnail");
  EXPECT_EQ(Serve(r, "GET", "/image//thumbnail").status, 404);  // an empty parameter does not match
  EXPECT_EQ(Serve(r, "GET", "/image/1/thumbnail/extra").status, 404);

  FakeWriter redirect = Serve(r, "GET", "/image/1/original/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/image/1/original");
  // The path arrives decoded; the redirect escapes it again for the header.
  EXPECT_EQ(Serve(r, "GET", "/image/a b\xC3\xA9/original/").headers.Get("Location"), "/image/a%20b%C3%A9/original");

  FakeWriter boom = Serve(r, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  // The router goes on after a failing handler, and logs every request.
  EXPECT_EQ(Serve(r, "GET", "/image/2/original").status, 200);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[5].find(" 500 "), std::string::npos) << lines[5];
}

}  // namespace
}  // namespace zem::web
