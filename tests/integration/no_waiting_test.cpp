// No call waits behind a compression: while one runs (a fake encoder that
// sleeps until the test opens its gate), an inclusion of another folder,
// Compress and Restore of other images, Remove of the image in work, and the
// original and the thumbnail of another image all answer, with generous
// bounds (the figures themselves come from bench_library). A Restore and a
// thumbnail of the image in work wait for that image alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "client/client.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call that waited behind the compression would not answer at all while
// the gate is shut: the bound only has to stay below the calls' own 10 s
// deadline, and leaves room for a machine busy with other work.
constexpr auto kAnswerBound = 5s;

const char* const kPhotos[] = {"jpeg/goexif-f1-exif.jpg", "jpeg/imaging-orientation_1.jpg",
                               "jpeg/goexif-has-lens-info.jpg"};

class NoWaiting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus()) GTEST_SKIP() << "no corpus";
    root_ = fs::temp_directory_path() / ("zem-nowait-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"work", "other", "bin", "cache"}) fs::create_directories(root_ / d);
    for (size_t i = 0; i < std::size(kPhotos); ++i) {
      fs::copy_file(fs::path(CorpusDir()) / kPhotos[i], root_ / "work" / ("p" + std::to_string(i) + ".jpg"));
      fs::copy_file(fs::path(CorpusDir()) / kPhotos[i], root_ / "other" / ("q" + std::to_string(i) + ".jpg"));
    }
    gate_ = (root_ / "gate").string();
    const std::string tool = (root_ / "bin" / "cjpeg-mod").string();
    std::ofstream(tool) << "#!/bin/sh\nwhile [ ! -e " << gate_ << " ]; do sleep 0.05; done\nexit 1\n";
    ::chmod(tool.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::string gate_;
};

// The time a call takes.
template <class F>
std::chrono::milliseconds Took(F call) {
  const auto t0 = Clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

TEST_F(NoWaiting, CallsAnswerWhileACompressionRuns) {
  ServiceProcess svc({.args = {"-binDir", (root_ / "bin").string(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> work = api.Include({(root_ / "work").string()});
  ASSERT_EQ(work.size(), 3u);
  const uint64_t inWork = work[0].id();
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  ASSERT_TRUE(api.Compress({inWork}).ok());
  CompressProgressResponse e;
  ASSERT_EQ(events->Read(&e, client::Clock::now() + 30s), client::ServerStream::Next::Message);
  ASSERT_EQ(e.id(), inWork);
  ASSERT_EQ(e.status(), CompressProgressResponse::START);

  // These two wait for the image in work.
  auto restoreInWork = std::async(std::launch::async, [&] {
    client::Client c("127.0.0.1", svc.port());
    IdsRequest req;
    req.add_ids(inWork);
    SuccessResponse resp;
    return c.Unary("/Service/Restore", req, &resp, 120s);
  });
  auto thumbnailInWork = std::async(std::launch::async, [&] {
    client::Client c("127.0.0.1", svc.port());
    return c.Get("/image/" + std::to_string(inWork) + "/thumbnail", 120s);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(restoreInWork.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(thumbnailInWork.wait_for(0s), std::future_status::timeout);

  client::Client c("127.0.0.1", svc.port());
  const uint64_t another = work[1].id();
  std::vector<TaskImageInfo> other;
  EXPECT_LT(Took([&] { other = api.Include({(root_ / "other").string()}, 10s); }), kAnswerBound) << "Include";
  EXPECT_EQ(other.size(), 3u);
  EXPECT_LT(Took([&] { EXPECT_TRUE(api.Compress({another, other[0].id()}).ok()); }), kAnswerBound) << "Compress";
  // Images that are neither queued nor in work: with many worker slots the
  // ones just queued may already run (at the gate), and a restore or a
  // thumbnail of an image in work waits for its run.
  const uint64_t idle = other[2].id();
  IdsRequest restore;
  restore.add_ids(work[2].id());
  restore.add_ids(other[1].id());
  SuccessResponse ok;
  EXPECT_LT(Took([&] { EXPECT_TRUE(c.Unary("/Service/Restore", restore, &ok, 10s).ok()); }), kAnswerBound)
      << "Restore of other images";
  Result<client::HttpAnswer> original, thumbnail;
  EXPECT_LT(Took([&] { original = c.Get("/image/" + std::to_string(idle) + "/original", 10s); }), kAnswerBound)
      << "the original of another image";
  EXPECT_LT(Took([&] { thumbnail = c.Get("/image/" + std::to_string(idle) + "/thumbnail", 10s); }), kAnswerBound)
      << "the thumbnail of another image";
  ASSERT_TRUE(original.ok() && thumbnail.ok());
  EXPECT_EQ(original.value.status, 200);
  EXPECT_EQ(thumbnail.value.status, 200);
  EXPECT_EQ(thumbnail.value.content_type, "image/png");
  IdsRequest remove;
  remove.add_ids(inWork);
  EXPECT_LT(Took([&] { EXPECT_TRUE(c.Unary("/Service/Remove", remove, &ok, 10s).ok()); }), kAnswerBound)
      << "Remove of the image in work";
  // Still waiting: nothing above ended the compression.
  EXPECT_EQ(restoreInWork.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(thumbnailInWork.wait_for(0s), std::future_status::timeout);

  std::ofstream(gate_) << "";
  EXPECT_TRUE(restoreInWork.get().ok());
  const Result<client::HttpAnswer> t = thumbnailInWork.get();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.status, 200);  // the placeholder: the image was removed meanwhile
  // The run in work ends with its own outcome, and nothing follows for it;
  // the images queued meanwhile run beside or after it.
  const auto outcomes = Api::Outcomes(*events, 3, 60s);
  ASSERT_TRUE(outcomes.contains(inWork));
  EXPECT_EQ(outcomes.at(inWork).status(), CompressProgressResponse::FAILED);
  EXPECT_TRUE(outcomes.contains(another));
  EXPECT_TRUE(outcomes.contains(other[0].id()));
  while (events->Read(&e, client::Clock::now() + 500ms) == client::ServerStream::Next::Message) {
    EXPECT_NE(e.id(), inWork) << "an event for the removed image after its run";
  }
}

}  // namespace
}  // namespace zem::testing
