// The README's run command, taken from the README and run as it stands from
// the top of the checkout, as a new user would: it must start a service that
// answers and makes thumbnails, the same command again must say that a zem
// already runs for its cache folder and where, and Ctrl-C must stop the
// first. When the binary moves, or the README and the script drift apart,
// this fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/printf.h"
#include "cli/cli_process.h"
#include "support/api.h"
#include "support/env.h"
#include "support/process.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The first fenced block of the README's quick start: the run command.
std::string RunCommand(const std::string& readme) {
  size_t at = readme.find("\n## Quick start");
  if (at == std::string::npos) return "";
  size_t open = readme.find("\n```", at);
  if (open == std::string::npos) return "";
  size_t body = readme.find('\n', open + 1);
  size_t close = readme.find("\n```", body);
  if (body == std::string::npos || close == std::string::npos) return "";
  return readme.substr(body + 1, close - body - 1);
}

TEST(ReadmeRunCommand, FoundInTheQuickStart) {
  const struct {
    const char* readme;
    const char* want;
  } cases[] = {
      {"# x\n\n## Quick start\n\nRun:\n\n```sh\nscripts/run.sh\n```\n\nTest:\n\n```sh\nscripts/test.sh\n```\n",
       "scripts/run.sh"},
      {"# x\n\n```sh\nnot this\n```\n\n## Quick start\n\n```\na\nb\n```\n", "a\nb"},
      {"# x\n\n```sh\nscripts/run.sh\n```\n", ""},     // no quick start
      {"# x\n\n## Quick start\n\n```sh\nopen\n", ""},  // unclosed
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommand(c.readme), c.want) << c.readme;
}

TEST(ReadmeRunCommand, StartsTheServiceAndCtrlCStopsIt) {
  if (!HaveCorpus()) GTEST_SKIP() << "no corpus at " << CorpusDir();
  std::string command = RunCommand(ReadFileText(SourceDir() + "/README.md"));
  ASSERT_NE(command, "") << "the README has no run command in its quick start";

  TempDir tmp("readme-run");
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "pictures");
  const std::string picture = tmp / "pictures/rocket.jpg";
  fs::copy_file(CorpusDir() + "/jpeg/sk-rocket.jpg", picture);

  // The command in a terminal of the user's, asking for `port`.
  auto runCommand = [&](int port, const std::string& output) {
    return std::make_unique<Process>(Process::Options{
        .argv = {"/bin/bash", "-c", command},
        .env = {Format("PORT=%d", port), "HOME=" + (tmp / "home"), "XDG_CACHE_HOME=" + (tmp / "cache"), "zem_debug"},
        .cwd = SourceDir(),
        .output_base = tmp / output});
  };
  const int port = FreePort();
  std::unique_ptr<Process> first = runCommand(port, "run");
  Process& run = *first;
  ASSERT_TRUE(run.started());
  // Installing and building are no-ops on a machine the suite runs on, but
  // checking them takes a while.
  ASSERT_TRUE(run.WaitForOutput(Format("open http://127.0.0.1:%d/", port), seconds(600))) << "stdout:\n"
                                                                                          << run.Out() << "\nstderr:\n"
                                                                                          << run.Err();

  HttpResponse info = HttpDo(port, GetRequest("/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"ack":true})");

  Api api(port);
  std::vector<TaskImageInfo> images = api.Include({picture});
  ASSERT_EQ(images.size(), 1u);
  HttpResponse thumb = HttpDo(port, GetRequest(Format("/image/%d/thumbnail", images[0].id())), seconds(60));
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.Header("content-type"), "image/png");
  ASSERT_GE(thumb.body.size(), 24u);
  EXPECT_EQ(thumb.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The thumbnail went to the per-user cache folder, where zem-cli looks too.
  EXPECT_TRUE(fs::is_directory(tmp / "cache/zem/thumbnail")) << run.Out();

  // The same command again, on another port, finds the zem that runs for
  // its cache folder, says where it is, and stops; the first serves on.
  const int other = FreePort();
  std::unique_ptr<Process> second = runCommand(other, "again");
  Process& again = *second;
  ASSERT_TRUE(again.started());
  const int status = again.Wait(seconds(600));
  EXPECT_NE(status, 0) << again.Out() << again.Err();
  EXPECT_NE(status, -1) << "it did not stop";
  EXPECT_NE(again.Err().find("zem is already running for the cache folder " + (tmp / "cache/zem") +
                             Format(": the zem service at http://127.0.0.1:%d/", port)),
            std::string::npos)
      << again.Out() << again.Err();
  EXPECT_EQ(HttpDo(other, GetRequest("/info"), seconds(2)).status, 0);
  EXPECT_EQ(HttpDo(port, GetRequest("/info")).body, R"({"ack":true})");

  // Ctrl-C in the terminal reaches the whole foreground group.
  run.SignalGroup(SIGINT);
  EXPECT_EQ(run.Wait(seconds(30)), 0) << run.Out() << run.Err();
  EXPECT_EQ(HttpDo(port, GetRequest("/info"), seconds(2)).status, 0) << "the service still answers";
}

}  // namespace
}  // namespace zem::testing
