// A library through the real service: an inclusion of 10,000 images keeps
// the progress cadence and lists exactly what find(1) finds, in byte order
// of the paths; and two images of one name from two folders compressed into
// one output folder: the second fails with an error that names the first,
// whose result stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "client/client.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/process.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zem-library-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "cache");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(Library, IncludeOfTenThousandImagesKeepsCadenceAndByteOrder) {
  // 100 folders of 100 (empty) files, with names whose byte order differs
  // from the walk's (a folder "x" is walked before "x.jpg", but "x.jpg" comes
  // first by bytes) and from the alphabet's (upper case first).
  const fs::path tree = root_ / "tree";
  int made = 0;
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = tree / ("d" + std::to_string(d));
    fs::create_directories(dir / "x");
    const char* const names[] = {"x.jpg", "x-y.JPEG", "Z.png", "a.gif", "x/in.jpg"};
    for (int i = 0; made < 10000 && i < 100; ++i, ++made) {
      const std::string name = i < 5 ? names[i] : "img" + std::to_string(i) + ".jpg";
      std::ofstream(dir / name) << "";
    }
    std::ofstream(dir / "notes.txt") << "";
  }
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();

  // The tree many times over in one request, so the walk lasts long enough
  // for progress messages; each file is registered once.
  constexpr int kRepeats = 40;
  IncludeRequest req;
  for (int i = 0; i < kRepeats; ++i) req.add_paths(tree.string());
  client::Client client("127.0.0.1", svc.port());
  client::Status st;
  const Clock::time_point asked = Clock::now();
  auto stream = client.Stream("/Service/Include", req, 10s, &st);
  ASSERT_TRUE(stream) << st.message;
  std::vector<Clock::time_point> arrivals;
  std::vector<IncludeProgressResponse> progress;
  IncludeProgressResponse m, last;
  while (stream->Read(&m, client::Clock::now() + 120s) == client::ServerStream::Next::Message) {
    if (m.done()) {
      last = m;
      continue;
    }
    arrivals.push_back(Clock::now());
    progress.push_back(m);
  }
  EXPECT_EQ(stream->status().code, 0) << stream->status().message;
  ASSERT_TRUE(last.done());

  // Cadence: at most one progress message per 50 ms, so the service cannot
  // have sent message k (from 0) before k times 50 ms after the request.
  // Arrival times only bound that from above: a loaded machine that holds
  // messages up and hands several over at once must not fail the test, so
  // gaps between arrivals are not compared. The slack is for the two clocks'
  // readings. The count never goes back; names of image files.
  constexpr auto kSlack = 5ms;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - asked, static_cast<int>(i) * 50ms - kSlack) << "progress message " << i;
    if (i == 0) continue;
    EXPECT_GE(progress[i].included(), progress[i - 1].included());
  }
  for (const IncludeProgressResponse& p : progress) {
    EXPECT_LE(p.included(), uint64_t(10000 * kRepeats));
    if (p.included() > 0) {
      EXPECT_TRUE(p.sample_name().ends_with(".jpg") || p.sample_name().ends_with(".JPEG") ||
                  p.sample_name().ends_with(".png") || p.sample_name().ends_with(".gif"))
          << p.sample_name();
      EXPECT_EQ(p.sample_name().find('/'), std::string::npos);
    }
  }
  std::printf("%zu progress messages\n", progress.size());

  // The final list: what find finds, in byte order, ids rising with it.
  std::vector<std::string> want;
  std::istringstream found(Shell("find '" + tree.string() +
                                 "' -type f \\( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' -o -iname "
                                 "'*.gif' \\)"));
  for (std::string line; std::getline(found, line);) want.push_back(line);
  std::sort(want.begin(), want.end());
  ASSERT_EQ(want.size(), 10000u);
  EXPECT_EQ(last.included(), 10000u);
  std::vector<std::string> listed;
  for (int i = 0; i < last.images_size(); ++i) {
    listed.push_back(last.images(i).path());
    if (i > 0) {
      EXPECT_GT(last.images(i).id(), last.images(i - 1).id());
    }
    EXPECT_EQ(last.images(i).original_size(), 0);
  }
  EXPECT_EQ(listed, want);
  EXPECT_EQ(last.sample_name(), "x.jpg");  // the last file of the last walk
}

TEST_F(Library, SameNamedImagesIntoOneFolderNeverReplaceEachOther) {
  if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "corpus or tool folder missing";
  const fs::path a = root_ / "a" / "x.jpg", b = root_ / "b" / "x.jpg", out = root_ / "out";
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  fs::create_directories(out);
  fs::copy_file(fs::path(CorpusDir()) / "jpeg/goexif-f1-exif.jpg", a);
  fs::copy_file(fs::path(CorpusDir()) / "jpeg/imaging-orientation_1.jpg", b);
  const std::string bOriginal = ReadFileText(b.string());
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({a.string(), b.string()});
  ASSERT_EQ(images.size(), 2u);
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  CompressOptions options;
  options.set_output_dir(out.string());
  ASSERT_TRUE(api.Compress(Api::Ids(images), options).ok());
  const auto outcomes = Api::Outcomes(*events, 2, 120s);
  ASSERT_EQ(outcomes.size(), 2u);

  // Several workers run at once: either image may claim the name first.
  ASSERT_EQ(images[0].path(), a.string());
  const bool aWon = outcomes.at(images[0].id()).status() == CompressProgressResponse::SUCCESS;
  const TaskImageInfo& winner = images[aWon ? 0 : 1];
  const TaskImageInfo& loser = images[aWon ? 1 : 0];
  const CompressProgressResponse& won = outcomes.at(winner.id());
  const CompressProgressResponse& lost = outcomes.at(loser.id());
  EXPECT_EQ(won.status(), CompressProgressResponse::SUCCESS) << won.error();
  EXPECT_EQ(lost.status(), CompressProgressResponse::FAILED);
  EXPECT_TRUE(lost.error().starts_with("OUTPUT_TAKEN")) << lost.error();
  EXPECT_NE(lost.error().find(winner.path()), std::string::npos) << "the error names the other image: " << lost.error();
  // The first result stays, and both images are as they were.
  EXPECT_EQ(int64_t(fs::file_size(out / "x.jpg")), won.compressed_size());
  EXPECT_EQ(ReadFileText(b.string()), bOriginal);
  client::Client c("127.0.0.1", svc.port());
  const Result<client::HttpAnswer> served = c.Get("/image/" + std::to_string(winner.id()) + "/compressed", 10s);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served.value.body, ReadFileText((out / "x.jpg").string()));
}

}  // namespace
}  // namespace zem::testing
