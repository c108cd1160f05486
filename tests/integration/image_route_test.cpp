// The image routes of the real binary serve pictures only: included names
// that are text, a link (to a picture, or to a private file of the
// service's user) or a FIFO get 404 with their reason in the access log, and
// never hold the answer; real PNG, JPEG, GIF and WebP files are served whole,
// typed by their bytes, with the file answer's conditions and ranges.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/api.h"
#include "support/service.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ImageRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cwebp")) GTEST_SKIP() << "no corpus or tool folder";
    std::string tmpl = (fs::temp_directory_path() / "zem-image-route-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    in_ = root_ + "/in";
    fs::create_directories(in_);
    svc_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", root_ + "/cache"}});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
    api_ = std::make_unique<Api>(svc_->port());
  }
  void TearDown() override {
    svc_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  HttpResponse Get(uint64_t id, const std::string& type, const std::string& extra = "") {
    return HttpDo(svc_->port(), GetRequest("/image/" + std::to_string(id) + "/" + type, extra), 10s);
  }
  // The reason logged for the `nth` request of `path` (its access line and
  // the line after it, both of which may still be on their way).
  std::string LoggedReason(const std::string& path, int nth = 1) {
    const std::string needle = "GET      " + path + "\n";
    EXPECT_TRUE(svc_->WaitForOutput(needle));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string out = svc_->Stdout();
      size_t at = std::string::npos;
      for (int k = 0, from = 0; k < nth; ++k) {
        at = out.find(needle, from);
        if (at == std::string::npos) break;
        from = static_cast<int>(at + needle.size());
      }
      const size_t begin = at == std::string::npos ? at : at + needle.size();
      const size_t end = at == std::string::npos ? at : out.find('\n', begin);
      if (end == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const std::string next = out.substr(begin, end - begin);
      return next.rfind("Error #01: ", 0) == 0 ? next.substr(11) : "";
    }
  }

  std::string root_, in_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<Api> api_;
};

TEST_F(ImageRoutes, OnlyRegularFilesWithAPicturesBytes) {
  const auto copies = CopyCorpusFiles(
      in_, {"jpeg/goexif-has-lens-info.jpg", "png/imaging-flowers_small.png", "gif/go-triangle-001.gif"});
  const std::string jpeg = in_ + "/goexif-has-lens-info.jpg";
  std::ofstream(in_ + "/words.jpg") << "plain words, named as a picture\n";
  // What another local user could leave: a link with a picture's name to a
  // file only the service's user may read.
  const std::string secret = root_ + "/secret.txt";
  std::ofstream(secret) << "the service user's own notes\n";
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, in_ + "/x.jpg");
  fs::create_symlink(jpeg, in_ + "/link-to-picture.jpg");
  ASSERT_EQ(::mkfifo((in_ + "/fifo.jpg").c_str(), 0644), 0);

  const std::vector<TaskImageInfo> images = api_->Include({in_}, 60s);
  std::map<std::string, uint64_t> id_of;
  for (const auto& i : images) id_of[fs::path(i.path()).filename().string()] = i.id();

  struct Refused {
    std::string name, reason;
  } refused[] = {
      {"words.jpg", "not a picture"},
      {"x.jpg", "a symbolic link, which is not followed"},
      {"link-to-picture.jpg", "a symbolic link, which is not followed"},
      {"fifo.jpg", "not a regular file"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(id_of.count(r.name)) << "not included";
    const uint64_t id = id_of[r.name];
    HttpResponse got = Get(id, "original");
    EXPECT_TRUE(got.complete) << "no whole answer";
    EXPECT_EQ(got.status, 404);
    EXPECT_TRUE(got.body == "404 page not found") << got.body.size() << " bytes";
    EXPECT_EQ(LoggedReason("/image/" + std::to_string(id) + "/original"), r.reason);
  }

  struct Served {
    std::string name, type;
  } served[] = {
      {"goexif-has-lens-info.jpg", "image/jpeg"},
      {"imaging-flowers_small.png", "image/png"},
      {"go-triangle-001.gif", "image/gif"},
  };
  for (const auto& s : served) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(id_of.count(s.name)) << "not included";
    const uint64_t id = id_of[s.name];
    HttpResponse got = Get(id, "original");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("content-type"), s.type);
    EXPECT_TRUE(got.body == copies.at(in_ + "/" + s.name)) << got.body.size() << " bytes";
    const std::string modified = got.Header("last-modified");
    EXPECT_EQ(Get(id, "original", "If-Modified-Since: " + modified + "\r\n").status, 304);
    HttpResponse part = Get(id, "original", "Range: bytes=2-5\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, got.body.substr(2, 4));
  }

  // A WebP result through the compressed route, then the result replaced by
  // a link to the private file: the same route refuses it.
  const std::string out = root_ + "/out";
  fs::create_directories(out);
  auto events = api_->Subscribe();
  ASSERT_TRUE(events);
  CompressOptions webp;
  webp.set_format("webp_lossy");
  webp.set_output_dir(out);
  const uint64_t png = id_of["imaging-flowers_small.png"];
  ASSERT_TRUE(api_->Compress({png}, webp).ok());
  auto outcomes = Api::Outcomes(*events, 1, 120s);
  ASSERT_EQ(outcomes[png].status(), CompressProgressResponse::SUCCESS) << outcomes[png].error();
  std::vector<std::string> results;
  for (const auto& e : fs::directory_iterator(out)) results.push_back(e.path().string());
  ASSERT_EQ(results.size(), 1u);
  const std::string result = results[0];
  HttpResponse compressed = Get(png, "compressed");
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.Header("content-type"), "image/webp");
  EXPECT_TRUE(compressed.body == ReadFileText(result)) << compressed.body.size() << " bytes";
  fs::remove(result);
  fs::create_symlink(secret, result);
  HttpResponse linked = Get(png, "compressed");
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.body.find("notes"), std::string::npos);
  // The second request of that path (the first was served). The route may
  // also refuse it earlier, as no longer the result the run made, and then
  // logs no reason; what it never does is serve the link.
  const std::string why = LoggedReason("/image/" + std::to_string(png) + "/compressed", 2);
  EXPECT_TRUE(why.empty() || why == "a symbolic link, which is not followed") << why;
}

}  // namespace
}  // namespace zem::testing
