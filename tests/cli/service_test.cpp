#include "cli/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/cli_process.h"

namespace zem::cli {
namespace {

using zem::testing::ReadFileText;
using zem::testing::TempDir;

TEST(ServiceLayout, DefaultCacheDir) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/zem"},
      {nullptr, "/home/u", "/home/u/.cache/zem"},
      {"", "/home/u", "/home/u/.cache/zem"},
      {"relative/cache", "/home/u", "/home/u/.cache/zem"},  // the XDG rule: relative values are ignored
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultCacheDir(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "");
  }
}

TEST(ServiceLayout, BesideTheBinary) {
  // An installation's tool folder wins over a build's; a build has none.
  const struct {
    const char* cli;
    const char* existing_dir;
    const char* service;
    const char* bin_dir;
  } cases[] = {
      {"/b/release/src/zem-cli", "", "/b/release/src/zem", "/b/release/toolbin"},
      {"/usr/bin/zem-cli", "/usr/lib/zem/tools", "/usr/bin/zem", "/usr/lib/zem/tools"},
      {"/opt/p/bin/zem-cli", "/opt/p/lib/zem/tools", "/opt/p/bin/zem", "/opt/p/lib/zem/tools"},
      {"/opt/p/bin/zem-cli", "/usr/lib/zem/tools", "/opt/p/bin/zem", "/opt/p/toolbin"},
  };
  for (const auto& c : cases) {
    Layout l = LayoutBeside(c.cli, [&](const std::string& p) { return p == c.existing_dir; });
    EXPECT_EQ(l.service, c.service) << c.cli;
    EXPECT_EQ(l.bin_dir, c.bin_dir) << c.cli << " with " << c.existing_dir;
  }
  EXPECT_NE(SelfPath().find("cli_service_test"), std::string::npos);
}

TEST(ServicePorts, FreeAndTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_TRUE(PortTaken(ntohs(sa.sin_port)));
  ::close(fd);
  int free_port = FreePort();
  ASSERT_GT(free_port, 0);
  EXPECT_FALSE(PortTaken(free_port));
}

// A stand-in for the service: a shell script.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ChildService, AServiceThatEndsAtOnceIsReportedWithItsOutput) {
  TempDir dir("svc");
  ChildService::Options o;
  o.binary = Script(dir, "fatal",
                    "echo \"$@\" >> " + (dir / "calls") +
                        "\necho 'FATAL listen tcp 127.0.0.1: bind: address already in use'\nexit 1");
  o.bin_dir = dir.str();
  o.cache_dir = dir.str();
  ChildService child;
  // A chosen port that turns out to be taken is tried again on another one,
  // a bounded number of times.
  Error e = StartService(o, &child, nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("exit status 1"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("address already in use"), std::string::npos) << e.text();
  std::string calls = ReadFileText(dir / "calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3) << calls;
  EXPECT_NE(calls.find("-binDir " + dir.str() + " -cacheDir " + dir.str()), std::string::npos) << calls;

  // A port given by the user is not changed.
  std::filesystem::remove(dir / "calls");
  o.port = FreePort();
  e = StartService(o, &child, nullptr);
  ASSERT_TRUE(e);
  calls = ReadFileText(dir / "calls");
  EXPECT_EQ(calls, "-port " + std::to_string(o.port) + " -binDir " + dir.str() + " -cacheDir " + dir.str() + "\n");
}

TEST(ChildService, ServiceLogGetsWhatWasStartedAndItsOutput) {
  TempDir dir("svc");
  ChildService::Options o;
  o.binary = Script(dir, "talker", "echo hello from the service\nexec sleep 300");
  o.bin_dir = dir / "tools";
  o.cache_dir = dir / "cache";
  o.port = FreePort();
  o.log_path = dir / "service.log";
  std::ofstream(o.log_path) << "kept\n";
  ChildService child;
  ASSERT_FALSE(child.Start(o));
  for (int i = 0; i < 500 && child.OutputTail().find("hello") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.Stop();
  std::string log = ReadFileText(o.log_path);
  EXPECT_EQ(log, "kept\nzem-cli: starting " + o.binary + " -port " + std::to_string(o.port) + " -binDir " + o.bin_dir +
                     " -cacheDir " + o.cache_dir + "\nhello from the service\n");

  o.log_path = dir / "no-such-folder/service.log";
  Error e = child.Start(o);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("cannot open the service log"), std::string::npos) << e.text();
}

TEST(ChildService, MissingBinary) {
  TempDir dir("svc");
  ChildService child;
  ChildService::Options o;
  o.binary = dir / "no-such-service";
  Error e = child.Start(o);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("cannot start the service"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("no such file"), std::string::npos) << e.text();
}

TEST(ChildService, StopEndsTheServiceAndWhatItStarted) {
  TempDir dir("svc");
  ChildService::Options o;
  // Ignores the terminate signal, and has a child of its own.
  o.binary = Script(
      dir, "stubborn",
      "trap '' TERM\nsleep 300 &\necho $! > " + (dir / "grandchild") + "\necho started\nwhile :; do sleep 1; done");
  o.port = FreePort();
  ChildService child;
  ASSERT_FALSE(child.Start(o));
  for (int i = 0; i < 500 && child.OutputTail().find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(child.OutputTail().find("started"), std::string::npos);
  pid_t grandchild = std::stoi(ReadFileText(dir / "grandchild"));
  pid_t pid = child.pid();
  EXPECT_FALSE(child.Exited());
  child.Stop(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_TRUE(child.Exited(&status));
  EXPECT_NE(::kill(pid, 0), 0);
  // The grandchild may linger as a zombie of init for a moment.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = ReadFileText("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the service's own child outlived it";
}

TEST(ChildService, WaitReadyGivesUpWhenNothingAnswers) {
  TempDir dir("svc");
  ChildService::Options o;
  o.binary = Script(dir, "mute", "exec sleep 300");
  o.port = FreePort();
  ChildService child;
  ASSERT_FALSE(child.Start(o));
  client::Client client("127.0.0.1", o.port);
  Error e = WaitReady(client, &child, std::chrono::milliseconds(300), nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("did not answer"), std::string::npos) << e.text();
  // And a cancel check ends the wait too.
  e = WaitReady(client, &child, std::chrono::seconds(60), [] { return true; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "interrupted");
}

}  // namespace
}  // namespace zem::cli
