#include "app/flags.h"

#include <gtest/gtest.h>

namespace zem::app {
namespace {

struct Parsed {
  ParseOutcome out;
  int64_t port;
  std::string bin, cache;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("zem");
  fs.Int(&p.port, "port", 8080, "server port");
  fs.String(&p.bin, "binDir", "", "dir for image processing executables");
  fs.String(&p.cache, "cacheDir", "", "dir for image backup and thumbnails");
  p.out = fs.Parse(args);
  return p;
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string bin;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 8080, "", {}},
      {{"-port", "9000"}, 9000, "", {}},
      {{"-port=9001"}, 9001, "", {}},
      {{"--port", "9002"}, 9002, "", {}},
      {{"--port=9003"}, 9003, "", {}},
      {{"-binDir", "/t", "-port", "0"}, 0, "/t", {}},
      {{"-binDir="}, 8080, "", {}},
      {{"-binDir", "-weird"}, 8080, "-weird", {}},  // a value may begin with a dash
      {{"-port", "0x10"}, 16, "", {}},
      {{"-port", "-1"}, -1, "", {}},
      // parsing stops at the first non-option; the rest is ignored
      {{"serve", "-port", "1"}, 8080, "", {"serve", "-port", "1"}},
      {{"-port", "7", "x", "-binDir", "/b"}, 7, "", {"x", "-binDir", "/b"}},
      {{"--", "-port", "1"}, 8080, "", {"-port", "1"}},
      {{"-", "-port", "1"}, 8080, "", {"-", "-port", "1"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.out.status, ParseOutcome::Status::Ok) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.bin, c.bin) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.out.rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, Refused) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Status status;
    std::string message;
  } cases[] = {
      {{"-h"}, ParseOutcome::Status::Help, ""},
      {{"-help"}, ParseOutcome::Status::Help, ""},
      {{"--help"}, ParseOutcome::Status::Help, ""},
      {{"-nope"}, ParseOutcome::Status::Error, "flag provided but not defined: -nope"},
      {{"-port"}, ParseOutcome::Status::Error, "flag needs an argument: -port"},
      {{"-port", "abc"}, ParseOutcome::Status::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       ParseOutcome::Status::Error,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"---port", "1"}, ParseOutcome::Status::Error, "bad flag syntax: ---port"},
      {{"-=1"}, ParseOutcome::Status::Error, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.out.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.out.message, c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, UsageListsOptionsSortedWithDefaults) {
  FlagSet fs("zem");
  int64_t port;
  std::string a, b;
  fs.Int(&port, "port", 8080, "server port");
  fs.String(&a, "cacheDir", "", "dir for image backup and thumbnails");
  fs.String(&b, "binDir", "", "dir for image processing executables");
  EXPECT_EQ(fs.Usage(),
            "Usage of zem:\n"
            "  -binDir string\n"
            "    \tdir for image processing executables\n"
            "  -cacheDir string\n"
            "    \tdir for image backup and thumbnails\n"
            "  -port int\n"
            "    \tserver port (default 8080)\n");
}

TEST(Flags, GoIntegerSyntax) {
  struct Case {
    std::string in;
    bool ok;
    int64_t v;
  } cases[] = {
      {"0", true, 0},
      {"10", true, 10},
      {"+5", true, 5},
      {"0x1F", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"1_000", false, 0},
      {"0x_1F", true, 31},
      {"08", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    bool range = false;
    EXPECT_EQ(ParseGoInt(c.in, &v, &range), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

}  // namespace
}  // namespace zem::app
