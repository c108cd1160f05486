// Compressing to a look through the real service: the listing service's
// Compress at each named look on photos, a grey and a CMYK JPEG, a flat
// graphic, a PNG with alpha and a PNG photo. Each result meets its target by the measure recomputed here from
// the files on disk, is the smallest of the tries that met it, and is listed
// with its distance; in place, the backup comes first and a restore gives
// the original back byte for byte; a byte budget wins over the look.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/client.h"
#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "library.pb.h"
#include "look/distance.h"
#include "rpc.pb.h"
#include "support/api.h"
#include "support/process.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Try {
  int quality;
  int64_t bytes;
  double distance;
};

// The tries the service logged since `from` (its log lines "look …: quality
// Q, B bytes, distance D").
std::vector<Try> TriesIn(const std::string& log) {
  static const std::regex line(R"(look [^\n]*: quality (\d+), (\d+) bytes, distance ([0-9.]+))");
  std::vector<Try> out;
  for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i) {
    out.push_back({std::stoi((*i)[1]), std::stoll((*i)[2]), std::stod((*i)[3])});
  }
  return out;
}

// The step the search kept, from its last log line ("look …: D at quality Q
// after N tries"); -1 when there is none.
int KeptIn(const std::string& log) {
  static const std::regex line(R"(look [^\n]*: [0-9.]+ at quality (\d+) after \d+ tries)");
  int kept = -1;
  for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i) kept = std::stoi((*i)[1]);
  return kept;
}

double DistanceOnDisk(const std::string& original, const std::string& result) {
  auto a = img::openImage(original), b = img::openImage(result);
  if (!a.ok() || !b.ok()) return -1;
  auto d = look::Distance(look::ViewOf(a.value), look::ViewOf(b.value), {.threads = 4});
  return d.ok() ? d.value : -1;
}

class Look : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "corpus or tool folder missing";
    root_ = fs::temp_directory_path() / ("zem-look-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "in");
    fs::create_directories(root_ / "cache");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A JPEG made from a corpus picture by ImageMagick.
  std::string Made(const std::string& from, const std::string& options, const std::string& name) {
    const std::string out = (root_ / "in" / name).string();
    int status = 0;
    Shell("convert '" + CorpusDir() + "/" + from + "' " + options + " '" + out + "' 2>&1", &status);
    return status == 0 && fs::exists(out) ? out : "";
  }
  library::CompressToLookResponse CompressToLook(Api& api, const std::vector<uint64_t>& ids,
                                                 const CompressOptions& options, const library::Look& look) {
    library::CompressToLookRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    *req.mutable_options() = options;
    *req.mutable_look() = look;
    library::CompressToLookResponse resp;
    const client::Status st = api.client().Unary("/zem.library.Library/Compress", req, &resp, 30s);
    EXPECT_TRUE(st.ok()) << st.message;
    return resp;
  }
  static std::map<uint64_t, library::ImageRecord> Records(Api& api) {
    std::map<uint64_t, library::ImageRecord> by_id;
    client::Status st;
    auto stream = api.client().Stream("/zem.library.Library/List", library::ListRequest(), 10s, &st);
    if (!stream) return by_id;
    library::ListResponse m;
    while (stream->Read(&m, client::Clock::now() + 30s) == client::ServerStream::Next::Message) {
      for (const auto& r : m.images()) by_id[r.id()] = r;
    }
    return by_id;
  }
  // The outcome of `id` (any image when 0) that ends its run, after its START.
  static CompressProgressResponse Outcome(client::ServerStream& events, uint64_t id = 0) {
    CompressProgressResponse e;
    do {
      if (events.Read(&e, client::Clock::now() + 300s) != client::ServerStream::Next::Message) {
        ADD_FAILURE() << "no outcome";
        return {};
      }
    } while ((id != 0 && e.id() != id) || e.status() == CompressProgressResponse::START);
    return e;
  }
  static library::RestoreOutcome RestoreOne(Api& api, uint64_t id) {
    library::RestoreRequest req;
    req.add_ids(id);
    library::RestoreResponse resp;
    EXPECT_TRUE(api.client().Unary("/zem.library.Library/Restore", req, &resp, 60s).ok());
    return resp.outcomes_size() == 1 ? resp.outcomes(0) : library::RestoreOutcome();
  }
  static library::Look Named(library::Look::Named n) {
    library::Look l;
    l.set_named(n);
    return l;
  }
  fs::path root_;
};

TEST_F(Look, EachNamedLookIsMetWithTheFewestBytesTried) {
  struct Picture {
    const char* name;
    std::string path;
  };
  const std::vector<Picture> pictures = {
      {"photo", CorpusDir() + "/large/wp-Path-2560x1600.jpg"},
      {"photo with sky", CorpusDir() + "/large/wp-EveningGlow-2560x1600.jpg"},
      {"grey", Made("large/wp-ColdRipple-2560x1600.jpg", "-resize 1280x800 -colorspace Gray -quality 92", "grey.jpg")},
      {"cmyk", Made("large/wp-FallenLeaf-2560x1600.jpg", "-resize 1280x800 -colorspace CMYK -quality 92", "cmyk.jpg")},
      {"flat graphic", Made("png/sk-logo.png", "-background white -flatten -quality 95", "graphic.jpg")},
      {"png with alpha", CorpusDir() + "/png/sk-logo.png"},
      {"png photo", CorpusDir() + "/png/sk-astronaut.png"},
  };
  for (const Picture& p : pictures) ASSERT_FALSE(p.path.empty()) << p.name << ": ImageMagick made nothing";
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  std::vector<std::string> paths;
  for (const Picture& p : pictures) paths.push_back(p.path);
  const std::vector<TaskImageInfo> images = api.Include(paths);
  ASSERT_EQ(images.size(), pictures.size());
  std::map<std::string, uint64_t> idOf;
  for (const TaskImageInfo& i : images) idOf[i.path()] = i.id();
  auto events = api.Subscribe();
  ASSERT_TRUE(events);

  int searches = 0, tries = 0, unreached = 0;
  for (auto [named, target] : {std::pair{library::Look::HIGH, 0.9}, std::pair{library::Look::BALANCED, 1.4},
                               std::pair{library::Look::SMALL, 1.65}}) {
    const fs::path out = root_ / ("out-" + library::Look::Named_Name(named));
    fs::create_directories(out);
    CompressOptions options;
    options.set_output_dir(out.string());
    for (const Picture& p : pictures) {
      SCOPED_TRACE(std::string(p.name) + " at " + library::Look::Named_Name(named));
      const size_t logFrom = svc.Stdout().size();
      const uint64_t id = idOf.at(p.path);
      const library::CompressToLookResponse r = CompressToLook(api, {id}, options, Named(named));
      ASSERT_EQ(r.error(), "");
      EXPECT_DOUBLE_EQ(r.distance(), target);
      const CompressProgressResponse e = Outcome(*events, id);
      const std::vector<Try> seen = TriesIn(svc.Stdout().substr(logFrom));
      ASSERT_FALSE(seen.empty());
      EXPECT_LE(seen.size(), 5u);
      ++searches;
      tries += static_cast<int>(seen.size());
      const std::string result = (out / fs::path(p.path).filename()).string();
      const int64_t originalBytes = static_cast<int64_t>(fs::file_size(p.path));
      if (e.status() == CompressProgressResponse::FAILED) {
        // A look the picture cannot reach with fewer bytes than it has: the
        // original stays, and the tries show why.
        EXPECT_NE(e.error().find("LOOK_NOT_REACHED"), std::string::npos) << e.error();
        for (const Try& t : seen) {
          if (t.distance <= target) {
            EXPECT_GE(t.bytes, originalBytes) << "quality " << t.quality;
          }
        }
        EXPECT_FALSE(fs::exists(result));
        EXPECT_FALSE(Records(api).at(id).compressed());
        ++unreached;
        continue;
      }
      ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();

      ASSERT_TRUE(fs::exists(result));
      const int64_t bytes = static_cast<int64_t>(fs::file_size(result));
      EXPECT_LT(bytes, originalBytes);
      const double measured = DistanceOnDisk(p.path, result);
      EXPECT_GE(measured, 0);
      EXPECT_LE(measured, target);
      const library::ImageRecord rec = Records(api).at(id);
      EXPECT_GT(rec.look(), 0) << "compressed to a look";
      EXPECT_NEAR(rec.look(), measured, 2e-3) << "the listing shows the distance measured";

      // The kept try is the one of the fewest bytes that met the target (a
      // PNG's is recompressed after the search, which only makes it smaller).
      const int kept = KeptIn(svc.Stdout().substr(logFrom));
      int fewest = -1;
      int64_t fewestBytes = INT64_MAX;
      for (const Try& t : seen) {
        if (t.distance <= target && t.bytes < fewestBytes) {
          fewest = t.quality;
          fewestBytes = t.bytes;
        }
      }
      EXPECT_EQ(kept, fewest) << "the result is the smallest try that met the target";
      EXPECT_LE(bytes, fewestBytes);

      // Restore leaves the output folder as it was, for the next look.
      const library::RestoreOutcome restored = RestoreOne(api, id);
      EXPECT_EQ(restored.kind(), library::RestoreOutcome::RESTORED) << restored.error();
    }
  }
  RecordProperty("mean_tries", std::to_string(double(tries) / searches));
  EXPECT_LT(unreached, searches / 2) << "most pictures reach most looks";
}

TEST_F(Look, ALossyWebpOfAJpegAndAPngMeetsTheLook) {
  const fs::path in = root_ / "in", out = root_ / "out";
  fs::create_directories(out);
  fs::copy_file(CorpusDir() + "/large/wp-ColdRipple-2560x1600.jpg", in / "ripple.jpg");
  fs::copy_file(CorpusDir() + "/png/sk-astronaut.png", in / "astronaut.png");
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({in.string()});
  ASSERT_EQ(images.size(), 2u);
  auto events = api.Subscribe();
  ASSERT_TRUE(events);
  CompressOptions options;
  options.set_output_dir(out.string());
  options.set_format("webp_lossy");
  ASSERT_EQ(CompressToLook(api, Api::Ids(images), options, Named(library::Look::BALANCED)).error(), "");
  for (int ended = 0; ended < 2; ++ended) {
    const CompressProgressResponse e = Outcome(*events);
    EXPECT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
  }
  const auto records = Records(api);
  for (const TaskImageInfo& i : images) {
    SCOPED_TRACE(i.path());
    const std::string webp = (out / fs::path(i.path()).filename()).string() + ".webp";
    ASSERT_TRUE(fs::exists(webp));
    auto original = img::openImage(i.path());
    auto decoded = img::DecodeWebp(webp, 1u << 24);
    ASSERT_TRUE(original.ok() && decoded.ok()) << decoded.err.text();
    auto d = look::Distance(look::ViewOf(original.value), look::ViewOf(decoded.value), {.threads = 4});
    ASSERT_TRUE(d.ok());
    EXPECT_LE(d.value, 1.4);
    EXPECT_NEAR(records.at(i.id()).look(), d.value, 1e-3);
  }
}

TEST_F(Look, InPlaceTheBackupComesFirstAndTheDistanceOutlivesARestart) {
  const fs::path photo = root_ / "in" / "path.jpg";
  fs::copy_file(CorpusDir() + "/large/wp-Path-2560x1600.jpg", photo);
  const std::string before = ReadFileText(photo.string());
  const std::vector<std::string> args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()};
  double reached = 0;
  {
    ServiceProcess svc({.args = args});
    ASSERT_TRUE(svc.ready()) << svc.Why();
    Api api(svc.port());
    const std::vector<TaskImageInfo> images = api.Include({photo.string()});
    ASSERT_EQ(images.size(), 1u);
    auto events = api.Subscribe();
    ASSERT_TRUE(events);
    library::Look look;
    look.set_distance(1.2);
    ASSERT_EQ(CompressToLook(api, {images[0].id()}, {}, look).error(), "");
    const CompressProgressResponse e = Outcome(*events);
    ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
    const library::ImageRecord rec = Records(api).at(images[0].id());
    EXPECT_TRUE(rec.backed_up());
    EXPECT_GT(rec.look(), 0);
    EXPECT_LE(rec.look(), 1.2);
    EXPECT_LT(fs::file_size(photo), before.size());
    reached = rec.look();
  }

  // A new service takes the result up from the backup index, its distance too.
  ServiceProcess svc({.args = args});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({photo.string()});
  ASSERT_EQ(images.size(), 1u);
  const library::ImageRecord rec = Records(api).at(images[0].id());
  EXPECT_TRUE(rec.compressed());
  EXPECT_NEAR(rec.look(), reached, 1e-3);

  const library::RestoreOutcome restored = RestoreOne(api, images[0].id());
  EXPECT_EQ(restored.kind(), library::RestoreOutcome::RESTORED) << restored.error();
  EXPECT_EQ(ReadFileText(photo.string()), before) << "the original, byte for byte";
  EXPECT_EQ(Records(api).at(images[0].id()).look(), 0) << "no result, no distance";
}

TEST_F(Look, AByteBudgetWinsAndADistanceOutOfRangeQueuesNothing) {
  const fs::path photo = root_ / "in" / "cups.jpg";
  fs::copy_file(CorpusDir() + "/large/wp-ColorfulCups-2560x1600.jpg", photo);
  ServiceProcess svc({.args = {"-binDir", ToolDir(), "-cacheDir", (root_ / "cache").string()}});
  ASSERT_TRUE(svc.ready()) << svc.Why();
  Api api(svc.port());
  const std::vector<TaskImageInfo> images = api.Include({photo.string()});
  ASSERT_EQ(images.size(), 1u);
  auto events = api.Subscribe();
  ASSERT_TRUE(events);

  library::Look far;
  far.set_distance(50);
  const library::CompressToLookResponse refused = CompressToLook(api, {images[0].id()}, {}, far);
  EXPECT_NE(refused.error().find("is not a distance"), std::string::npos) << refused.error();
  CompressProgressResponse e;
  EXPECT_NE(events->Read(&e, client::Clock::now() + 2s), client::ServerStream::Next::Message) << "nothing was queued";

  const fs::path out = root_ / "out";
  fs::create_directories(out);
  CompressOptions options;
  options.set_output_dir(out.string());
  options.set_targetsize(200000);
  const size_t logFrom = svc.Stdout().size();
  ASSERT_EQ(CompressToLook(api, {images[0].id()}, options, Named(library::Look::HIGH)).error(), "");
  e = Outcome(*events);
  ASSERT_EQ(e.status(), CompressProgressResponse::SUCCESS) << e.error();
  const uintmax_t size = fs::file_size(out / "cups.jpg");
  EXPECT_GE(size, 180000u);
  EXPECT_LE(size, 200000u);
  EXPECT_TRUE(TriesIn(svc.Stdout().substr(logFrom)).empty()) << "the budget's search ran, not the look's";
  EXPECT_EQ(Records(api).at(images[0].id()).look(), 0);
}

}  // namespace
}  // namespace zem::testing
