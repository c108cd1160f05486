// Which Host headers the endpoint lets in.
#include "web/endpoint.h"

#include <gtest/gtest.h>

namespace zem::web {
namespace {

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"localhost:1", true},
      {"LocalHost:65535", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"127.0.0.2", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"[::1", false},
      {"[::2]:80", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80:80", false},
      {"localhost :80", false},
      {" localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.allowed) << '"' << c.host << '"';
  EXPECT_FALSE(IsLoopbackHost(std::string_view("localhost\0", 10)));
}

}  // namespace
}  // namespace zem::web
