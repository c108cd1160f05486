#include "app/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace zem {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v %v", true, false), "true false"},
      {Format("%v|%d|%s", -3, uint64_t{18446744073709551615ULL}, "x"), "-3|18446744073709551615|x"},
      {Format("[%04d]", 7), "[0007]"},
      {Format("[%04d]", 12345), "[12345]"},
      {Format("%-5s|%5s", "ab", "cd"), "ab   |   cd"},
      {Format("%6s", "INFO"), "  INFO"},
      {Format("Error #%02d: %s", 1, "image not found"), "Error #01: image not found"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      {Format("100%%"), "100%"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {Format("%v", 1, 2), "1%!(EXTRA int64=2)"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%.2f", 0.125), "0.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatsAsGoPrintsThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v", 0.99), "0.99"},
      {Format("%v", 0.99f), "0.99"},
      {Format("%v", static_cast<double>(0.99f)), "0.9900000095367432"},
      {Format("%v", 1.0), "1"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 1000000.0), "1e+06"},
      {Format("%v", 1234567.0), "1.234567e+06"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", -2.5), "-2.5"},
      {Format("%v", 0.0), "0"},
      {Format("%v", std::nan("")), "NaN"},
      {Format("%v", HUGE_VAL), "+Inf"},
      {Format("%v", -HUGE_VAL), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLine, Format) {
  using log::Level;
  struct Case {
    Level level;
    int64_t secs;
    std::string msg;
    std::vector<log::Field> fields;
    std::string want;
  } cases[] = {
      {Level::Info, 0, "Server Starting...", {}, "\x1b[34m  INFO\x1b[0m[0000] Server Starting...       \n"},
      {Level::Debug, 3, "d", {}, "\x1b[37m DEBUG\x1b[0m[0003] d                        \n"},
      {Level::Warn, 12, "w", {}, "\x1b[33m  WARN\x1b[0m[0012] w                        \n"},
      {Level::Error,
       99999,
       "a message longer than twenty-five",
       {},
       "\x1b[31m ERROR\x1b[0m[99999] a message longer than twenty-five\n"},
      {Level::Fatal, 1, "f", {}, "\x1b[31m FATAL\x1b[0m[0001] f                        \n"},
      // fields come sorted by name, in the level's colour
      {Level::Error,
       0,
       "[cmd] x: y",
       {{"std", "out"}, {"err", "exit status 1"}},
       "\x1b[31m ERROR\x1b[0m[0000] [cmd] x: y                \x1b[31merr\x1b[0m=exit status 1 "
       "\x1b[31mstd\x1b[0m=out\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatLine(c.level, c.secs, c.msg, c.fields), c.want);
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetThreshold(log::Level::Info);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogCapture, ThresholdDropsDebugOutsideDebugMode) {
  log::SetThreshold(log::Level::Info);
  log::Debugf("hidden %d", 1);
  log::Infof("shown %d", 2);
  log::SetThreshold(log::Level::Debug);
  log::Debugf("now shown %d", 3);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("shown 2"), std::string::npos);
  EXPECT_NE(lines_[1].find("now shown 3"), std::string::npos);
}

TEST_F(LogCapture, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Infof("thread %d line %d", t, i);
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& l : lines_) {
    EXPECT_EQ(l.rfind("\x1b[34m  INFO", 0), 0u) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

TEST(LogFatal, ExitsWithStatusOne) {
  EXPECT_EXIT(log::Fatalf("%v", "listen failed"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zem
