// A library through the real service: an inclusion of 10,000 images keeps
// the progress cadence and lists exactly what find(1) finds, in byte order
// of the paths; two images of one name from two folders compressed into
// one output folder: the second fails with an error that names the first,
// whose result stays; a stop during a run; a compression asked again for an
// image in work; what a tile is told of its files; and the folders of a
// folder picker and of an output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "client/client.h"
#include "library.pb.h"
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
  // A call of the service's own listing service.
  template <class Resp>
  static Resp Call(Api& api, const std::string& method, const google::protobuf::Message& req) {
    Resp resp;
    const client::Status st = api.client().Unary("/zem.library.Library/" + method, req, &resp, 60s);
    EXPECT_TRUE(st.ok()) << method << ": " << st.message;
    return resp;
  }
  static std::map<uint64_t, library::ImageRecord> Records(Api& api) {
    std::map<uint64_t, library::ImageRecord> by_id;
    client::Status st;
    auto stream = api.client().Stream("/zem.library.Library/List", library::ListRequest(), 10s, &st);
    EXPECT_TRUE(stream) << st.message;
    if (!stream) return by_id;
    library::ListResponse m;
    while (stream->Read(&m, client::Clock::now() + 30s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) by_id[r.id()] = r;
    }
    return by_id;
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

// A stop during a run of 200 images: what waits is taken off the queue and
// gets its one final event (STOPPED), no image the stop named starts, what
// was in work finishes, and every image sent has exactly one final event.
// The stopped images stay uncompressed, and a later request compresses them.
TEST_F(Library, StopDuringARun) {
  if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "corpus or tool folder missing";
  const fs::path in = root_ / "in";
  fs::create_directories(in);
  for (int i = 0; i < 200; ++i) {
    fs::copy_file(fs::path(CorpusDir()) / "jpeg/goexif-sample1.jpg", in / ("p" + std::to_string(1000 + i) + ".jpg"));
  }
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({in.string()});
  ASSERT_EQ(images.size(), 200u);
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  CompressOptions options;
  options.set_output_dir((root_ / "out").string());
  fs::create_directories(root_ / "out");
  ASSERT_TRUE(api.Compress(Api::Ids(images), options).ok());

  // Stop once the first result is in.
  std::map<uint64_t, std::vector<CompressProgressResponse>> seen;
  CompressProgressResponse e;
  while (events->Read(&e, client::Clock::now() + 120s) == client::ServerStream::Next::Message) {
    seen[e.id()].push_back(e);
    if (e.status() != CompressProgressResponse::START) break;
  }
  const library::StopResponse stopped = Call<library::StopResponse>(api, "Stop", library::StopRequest());
  const std::set<uint64_t> stoppedIds(stopped.stopped_ids().begin(), stopped.stopped_ids().end());
  EXPECT_EQ(stoppedIds.size(), size_t(stopped.stopped_ids_size())) << "an id twice";
  EXPECT_GT(stoppedIds.size(), 0u);
  EXPECT_LT(stoppedIds.size(), 200u);
  auto finals = [&] {
    size_t n = 0;
    for (const auto& [id, list] : seen) {
      for (const auto& ev : list) n += ev.status() != CompressProgressResponse::START;
    }
    return n;
  };
  while (finals() < 200 && events->Read(&e, client::Clock::now() + 300s) == client::ServerStream::Next::Message) {
    seen[e.id()].push_back(e);
  }
  ASSERT_EQ(finals(), 200u);
  size_t compressed = 0;
  for (const TaskImageInfo& img : images) {
    SCOPED_TRACE(img.path());
    const auto& list = seen[img.id()];
    if (stoppedIds.contains(img.id())) {
      ASSERT_EQ(list.size(), 1u) << "a stopped image never starts";
      EXPECT_EQ(list[0].status(), CompressProgressResponse::FAILED);
      EXPECT_EQ(list[0].error(), "STOPPED: taken off the queue before its compression started");
      EXPECT_FALSE(fs::exists(root_ / "out" / fs::path(img.path()).filename()));
    } else {
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0].status(), CompressProgressResponse::START);
      EXPECT_EQ(list[1].status(), CompressProgressResponse::SUCCESS) << list[1].error();
      ++compressed;
    }
  }
  EXPECT_EQ(compressed + stoppedIds.size(), 200u);
  for (const auto& [id, r] : Records(api)) {
    EXPECT_EQ(r.state(), library::ImageRecord::IDLE) << r.path();
    EXPECT_EQ(r.compressed(), !stoppedIds.contains(id)) << r.path();
  }

  // A stop with nothing waiting stops nothing; the stopped ones compress later.
  EXPECT_EQ(Call<library::StopResponse>(api, "Stop", library::StopRequest()).stopped_ids_size(), 0);
  const std::vector<uint64_t> again(stoppedIds.begin(), stoppedIds.end());
  ASSERT_TRUE(api.Compress(again, options).ok());
  for (const auto& [id, ev] : Api::Outcomes(*events, again.size(), 300s)) {
    EXPECT_TRUE(stoppedIds.contains(id));
    EXPECT_EQ(ev.status(), CompressProgressResponse::SUCCESS) << ev.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()), 200);
}

// A compression asked again while the image is in work answers as ever, and
// queues nothing: its one run ends with one outcome, and no second starts.
TEST_F(Library, CompressOfAnImageInWorkDoesNotQueueItTwice) {
  if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "corpus or tool folder missing";
  const fs::path p = root_ / "in" / "big.png";
  fs::create_directories(p.parent_path());
  fs::copy_file(fs::path(CorpusDir()) / "large/wp-Canopee-3840x2160.png", p);
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({p.string()});
  ASSERT_EQ(images.size(), 1u);
  const uint64_t id = images[0].id();
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  CompressOptions options;
  options.set_output_dir((root_ / "out").string());
  fs::create_directories(root_ / "out");
  ASSERT_TRUE(api.Compress({id}, options).ok());
  CompressProgressResponse e;
  ASSERT_EQ(events->Read(&e, client::Clock::now() + 60s), client::ServerStream::Next::Message);
  ASSERT_EQ(e.status(), CompressProgressResponse::START);
  ASSERT_TRUE(api.Compress({id}, options).ok());
  EXPECT_EQ(Records(api)[id].state(), library::ImageRecord::IN_WORK);
  ASSERT_EQ(events->Read(&e, client::Clock::now() + 300s), client::ServerStream::Next::Message);
  EXPECT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
  EXPECT_EQ(Records(api)[id].state(), library::ImageRecord::IDLE);
  // Nothing more comes: a second run would start within the scheduler's
  // poll (100 ms) and fail at once with ALREADY_COMPRESSED.
  EXPECT_NE(events->Read(&e, client::Clock::now() + 2s), client::ServerStream::Next::Message)
      << "another event: " << CompressProgressResponse::Status_Name(e.status()) << " " << e.error();
}

// What a tile is told: the stored size and EXIF orientation of a JPEG
// turned by 90 degrees, the size of a result a byte budget made smaller,
// the reason of a failure, and an id no image has.
TEST_F(Library, DescribeTellsOrientationSizesAndTheLastFailure) {
  if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "corpus or tool folder missing";
  const fs::path in = root_ / "in", out = root_ / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  fs::copy_file(fs::path(CorpusDir()) / "jpeg/imaging-orientation_6.jpg", in / "turned.jpg");
  fs::copy_file(fs::path(CorpusDir()) / "large/wp-ColorfulCups-2560x1600.jpg", in / "cups.jpg");
  fs::copy_file(fs::path(CorpusDir()) / "bad/derived-text-named.png", in / "text.png");
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  std::map<std::string, uint64_t> id;
  for (const TaskImageInfo& i : api.Include({in.string()})) id[fs::path(i.path()).filename().string()] = i.id();
  ASSERT_EQ(id.size(), 3u);
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  CompressOptions options;
  options.set_output_dir(out.string());
  options.set_targetsize(100 * 1024);
  ASSERT_TRUE(api.Compress({id["cups.jpg"], id["text.png"]}, options).ok());
  const auto outcomes = Api::Outcomes(*events, 2, 300s);
  ASSERT_EQ(outcomes.at(id["cups.jpg"]).status(), CompressProgressResponse::SUCCESS);
  const std::string failure = outcomes.at(id["text.png"]).error();
  ASSERT_FALSE(failure.empty());

  library::DescribeRequest req;
  const uint64_t unknown = id["turned.jpg"] + id["cups.jpg"] + id["text.png"] + 1000;
  for (uint64_t i : {id["turned.jpg"], id["cups.jpg"], unknown, id["text.png"]}) req.add_ids(i);
  const auto resp = Call<library::DescribeResponse>(api, "Describe", req);
  ASSERT_EQ(resp.details_size(), 4);
  const library::ImageDetails& turned = resp.details(0);
  EXPECT_TRUE(turned.found());
  EXPECT_EQ(turned.id(), id["turned.jpg"]);
  EXPECT_EQ(turned.width(), 70u);  // stored on its side (the corpus's MANIFEST.tsv)
  EXPECT_EQ(turned.height(), 50u);
  EXPECT_EQ(turned.orientation(), 6u);
  EXPECT_EQ(turned.result_width(), 0u);
  EXPECT_EQ(turned.error(), "");
  const library::ImageDetails& cups = resp.details(1);
  EXPECT_EQ(cups.width(), 2560u);
  EXPECT_EQ(cups.height(), 1600u);
  EXPECT_EQ(cups.orientation(), 1u);
  EXPECT_GT(cups.result_width(), 0u);
  EXPECT_LT(cups.result_width(), 2560u) << "the budget needs a smaller picture";
  // The aspect is kept, to a pixel of rounding.
  EXPECT_NEAR(double(cups.result_height()), cups.result_width() * 1600.0 / 2560.0, 1.0);
  EXPECT_FALSE(resp.details(2).found());
  EXPECT_EQ(resp.details(2).id(), unknown);
  EXPECT_EQ(resp.details(3).error(), failure);
  EXPECT_EQ(resp.details(3).width(), 0u);  // not a picture
}

// Output folders made before a compression is sent, and a folder picker's
// listing: each path's outcome in words, and picture counts by name.
TEST_F(Library, MakeFoldersAndListFolders) {
  const fs::path home = root_ / "home";
  for (const char* f : {"Pictures/a.jpg", "Pictures/b.PNG", "Pictures/notes.txt", "Pictures/2024/c.gif",
                        "Pictures/.thumbs/d.png", "file"}) {
    fs::create_directories((home / f).parent_path());
    std::ofstream(home / f) << "x";
  }
  fs::create_directories(home / ".config");
  fs::create_symlink(home / "file", home / "link-to-file");
  ServiceProcess svc({.args = {"-cacheDir", (root_ / "cache").string()}, .env = {"HOME=" + home.string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());

  library::MakeFoldersRequest make;
  const std::string made = (home / "out/2024/summer").string();
  for (const std::string& p : {made, std::string("out/relative"), (home / "file/below").string(),
                               (home / "link-to-file/below").string(), made}) {
    make.add_paths(p);
  }
  const auto folders = Call<library::MakeFoldersResponse>(api, "MakeFolders", make);
  ASSERT_EQ(folders.folders_size(), 5);
  EXPECT_EQ(folders.folders(0).path(), made);
  EXPECT_EQ(folders.folders(0).error(), "");
  EXPECT_EQ(folders.folders(1).error(), "the path is not absolute");
  EXPECT_EQ(folders.folders(2).error(), "a file is in the way: " + (home / "file").string());
  EXPECT_EQ(folders.folders(3).error(),
            "a symbolic link to something that is not a folder is in the way: " + (home / "link-to-file").string());
  EXPECT_EQ(folders.folders(4).error(), "");  // there already
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_FALSE(fs::exists(root_ / "cache/out"));

  // The home folder when no path is given.
  const auto top = Call<library::ListFoldersResponse>(api, "ListFolders", library::ListFoldersRequest());
  EXPECT_EQ(top.error(), "");
  EXPECT_EQ(top.path(), home.string());
  EXPECT_EQ(top.home(), home.string());
  EXPECT_EQ(top.parent(), root_.string());
  std::vector<std::string> names;
  for (const auto& f : top.folders()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Pictures", "out"}));
  ASSERT_EQ(top.folders_size(), 2);
  EXPECT_EQ(top.folders(0).path(), (home / "Pictures").string());
  EXPECT_EQ(top.folders(0).image_count(), 2);
  EXPECT_TRUE(top.folders(0).has_subfolders());
  EXPECT_FALSE(top.folders(0).partial());

  library::ListFoldersRequest inside;
  inside.set_path((home / "Pictures").string());
  const auto pictures = Call<library::ListFoldersResponse>(api, "ListFolders", inside);
  EXPECT_EQ(pictures.image_count(), 2);
  ASSERT_EQ(pictures.folders_size(), 1);
  EXPECT_EQ(pictures.folders(0).name(), "2024");
  EXPECT_EQ(pictures.folders(0).image_count(), 1);
  EXPECT_FALSE(pictures.folders(0).has_subfolders());

  library::ListFoldersRequest root;
  root.set_path("/");
  EXPECT_EQ(Call<library::ListFoldersResponse>(api, "ListFolders", root).parent(), "");
  library::ListFoldersRequest link;
  link.set_path((home / "link-to-file").string());
  EXPECT_EQ(Call<library::ListFoldersResponse>(api, "ListFolders", link).error(),
            "a symbolic link, which is not followed");
}

}  // namespace
}  // namespace zem::testing
