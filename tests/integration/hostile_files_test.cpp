// Hostile files through the real service and tools: pictures that claim to
// be enormous, an EXIF block of looping links, an empty file, a file that
// turns into a folder, a link loop, a name of 255 bytes, and a FIFO, a
// socket, a device and a symbolic link named as pictures. Each gets an
// outcome (a clear failure, or a result that is whole and smaller), the
// files stay as they were unless a result replaced them, and the service
// goes on answering.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/api.h"
#include "support/claims.h"
#include "support/service.h"
#include "task/compress.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real JPEG with a 64 KB EXIF segment in front: IFD after IFD, each
// pointing at the next and the last back at the first, and every IFD also
// naming IFD0 as its EXIF sub-IFD.
std::string LoopingExifJpeg(const std::string& jpeg) {
  std::string tiff = "MM";
  tiff += std::string("\x00\x2a", 2);
  PutBE32(tiff, 8);
  constexpr uint32_t kIfdSize = 2 + 12 + 4;
  const uint32_t count = (65000 - 8 - 8) / kIfdSize;
  for (uint32_t i = 0; i < count; ++i) {
    tiff += std::string("\x00\x01", 2);                         // one entry
    tiff += std::string("\x87\x69\x00\x04", 4);                 // ExifIFDPointer, LONG
    PutBE32(tiff, 1);                                           // count
    PutBE32(tiff, 8);                                           // -> IFD0
    PutBE32(tiff, i + 1 < count ? 8 + (i + 1) * kIfdSize : 8);  // next, the last back to IFD0
  }
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = "\xff\xe1";
  app1.push_back(static_cast<char>((payload.size() + 2) >> 8));
  app1.push_back(static_cast<char>((payload.size() + 2) & 0xff));
  return jpeg.substr(0, 2) + app1 + payload + jpeg.substr(2);
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCorpus() || !fs::exists(ToolDir() + "/cjpeg-mod")) GTEST_SKIP() << "no corpus or tool folder";
    std::string tmpl = (fs::temp_directory_path() / "zem-hostile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    in_ = root_ + "/in";
    out_ = root_ + "/out";
    fs::create_directories(in_);
    fs::create_directories(out_);
    svc_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"-binDir", ToolDir(), "-cacheDir", root_ + "/cache"}});
    ASSERT_TRUE(svc_->ready()) << svc_->Why();
    api_ = std::make_unique<Api>(svc_->port());
  }
  void TearDown() override {
    if (svc_ && !svc_->Stderr().empty()) std::printf("service stderr:\n%s\n", svc_->Stderr().c_str());
    svc_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(in_ + "/" + name, std::ios::binary) << bytes;
  }

  // The service still answers, with nothing left under a temporary name.
  void ExpectHealthy() {
    EXPECT_EQ(HttpDo(svc_->port(), GetRequest("/info")).body, R"({"ack":true})");
    for (const auto& dir : {in_, out_}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(task::looksTemporary(name) || name.ends_with(".out")) << "left behind " << e.path();
      }
    }
  }

  std::string root_, in_, out_;
  std::unique_ptr<ServiceProcess> svc_;
  std::unique_ptr<Api> api_;
};

TEST_F(HostileFiles, EachGetsAnOutcomeAndNothingIsLost) {
  const std::string real_jpeg = ReadFileText(CorpusDir() + "/jpeg/goexif-has-lens-info.jpg");
  const std::string long_name = std::string(255 - 4, 'n') + ".jpg";
  struct Case {
    std::string name, bytes;
    bool must_fail;
  } cases[] = {
      {"huge.png", PngClaiming(100000, 100000), true},
      {"huge-screen.gif", GifScreen(65535, 65535), false},
      {"looping-exif.jpg", LoopingExifJpeg(real_jpeg), false},
      {"empty.jpg", "", true},
      {long_name, real_jpeg, false},
  };
  for (const auto& c : cases) Write(c.name, c.bytes);
  // A link loop inside the folder, and one more level of it.
  fs::create_directory_symlink(".", in_ + "/loop");
  fs::create_directory(in_ + "/sub");
  fs::create_directory_symlink("..", in_ + "/sub/up");

  const std::vector<TaskImageInfo> images = api_->Include({in_}, 60s);
  ASSERT_EQ(images.size(), std::size(cases)) << "the link loop must neither hang nor repeat pictures";
  std::map<std::string, uint64_t> id_of;
  for (const auto& i : images) id_of[fs::path(i.path()).filename().string()] = i.id();

  for (const auto& [what, options] : std::vector<std::pair<std::string, CompressOptions>>{
           {"to a folder",
            [&] {
              CompressOptions o;
              o.set_output_dir(out_);
              return o;
            }()},
           {"in place as WebP",
            [&] {
              CompressOptions o;
              o.set_format("webp_lossy");
              return o;
            }()},
       }) {
    SCOPED_TRACE(what);
    auto events = api_->Subscribe();
    ASSERT_TRUE(events);
    ASSERT_TRUE(api_->Compress(Api::Ids(images), options).ok());
    auto outcomes = Api::Outcomes(*events, images.size(), 300s);
    ASSERT_EQ(outcomes.size(), images.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name.substr(0, 40));
      const CompressProgressResponse& e = outcomes[id_of[c.name]];
      const std::string path = in_ + "/" + c.name;
      std::printf("%s, %.40s: %s %s\n", what.c_str(), c.name.c_str(),
                  CompressProgressResponse::Status_Name(e.status()).c_str(), e.error().c_str());
      if (e.status() == CompressProgressResponse::FAILED) {
        EXPECT_FALSE(e.error().empty());
        EXPECT_EQ(ReadFileText(path), c.bytes) << "a failure must leave the file as it was: " << e.error();
      } else {
        EXPECT_FALSE(c.must_fail) << "compressed to " << e.compressed_size() << " bytes";
        EXPECT_GT(e.compressed_size(), 0);
        EXPECT_LT(size_t(e.compressed_size()), c.bytes.size());
      }
      // The thumbnail route answers for every one of them (a thumbnail or
      // the fallback picture).
      HttpResponse t = HttpDo(svc_->port(), GetRequest("/image/" + std::to_string(id_of[c.name]) + "/thumbnail"), 60s);
      EXPECT_EQ(t.status, 200);
      EXPECT_EQ(t.Header("content-type"), "image/png");
    }
    ExpectHealthy();
    // Back to the originals for the next round.
    IdsRequest restore;
    for (const auto& i : images) restore.add_ids(i.id());
    SuccessResponse ok;
    EXPECT_TRUE(api_->client().Unary("/Service/Restore", restore, &ok, 30s).ok());
    for (const auto& c : cases) EXPECT_EQ(ReadFileText(in_ + "/" + c.name), c.bytes) << c.name.substr(0, 40);
  }
}

// Between include and compress the picture became a folder: the run fails
// with a clear text and the folder is left alone.
TEST_F(HostileFiles, FileReplacedByAFolderBeforeItsTurn) {
  Write("a.jpg", ReadFileText(CorpusDir() + "/jpeg/goexif-has-lens-info.jpg"));
  const std::vector<TaskImageInfo> images = api_->Include({in_});
  ASSERT_EQ(images.size(), 1u);
  fs::remove(in_ + "/a.jpg");
  fs::create_directory(in_ + "/a.jpg");
  std::ofstream(in_ + "/a.jpg/inside.txt") << "keep me";

  auto events = api_->Subscribe();
  ASSERT_TRUE(events);
  for (const std::string& out : {out_, std::string()}) {
    CompressOptions o;
    o.set_output_dir(out);
    ASSERT_TRUE(api_->Compress(Api::Ids(images), o).ok());
    auto outcomes = Api::Outcomes(*events, 1, 60s);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.begin()->second.status(), CompressProgressResponse::FAILED);
    EXPECT_FALSE(outcomes.begin()->second.error().empty());
  }
  EXPECT_TRUE(fs::is_directory(in_ + "/a.jpg"));
  EXPECT_EQ(ReadFileText(in_ + "/a.jpg/inside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root_ + "/cache/backup") && !fs::is_empty(root_ + "/cache/backup"));
  HttpResponse t = HttpDo(svc_->port(), GetRequest("/image/" + std::to_string(images[0].id()) + "/original"));
  EXPECT_NE(t.status, 200);
  ExpectHealthy();
}

// Entries with picture names that are no regular file, a link to a good
// picture, a picture whose header claims 65000 x 65000 and an empty file,
// beside good pictures in one folder. Opening the FIFO the ordinary way held
// a worker for good (on a 2-core machine the only one: every later picture
// stayed queued, and Restore of its id never answered). Each odd one now
// fails at once in words, the good ones compress, and Restore and Remove of
// the odd ids answer at once; nothing of them is changed.
TEST_F(HostileFiles, OddEntriesFailInWordsAndHoldNothing) {
  const std::string jpeg = ReadFileText(CorpusDir() + "/jpeg/goexif-has-lens-info.jpg");
  Write("a.jpg", jpeg);
  Write("b.png", ReadFileText(CorpusDir() + "/png/sk-coins.png"));
  Write("c.gif", ReadFileText(CorpusDir() + "/gif/tk-earth.gif"));
  Write("huge.jpg", JpegClaiming(jpeg, 65000, 65000));
  Write("empty.jpg", "");
  ASSERT_EQ(::mkfifo((in_ + "/fifo.jpg").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sock_path = in_ + "/socket.png";
  ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A character device (the one /dev/null is) needs the privilege to make it.
  const bool device = ::geteuid() == 0 && ::mknod((in_ + "/device.gif").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (!device) std::printf("not privileged to make a device node: device.gif is left out\n");
  fs::create_symlink("a.jpg", in_ + "/link.jpg");
  // A folder with a picture's name is walked as the folder it is.
  fs::create_directory(in_ + "/folder.jpg");

  const std::string not_regular = "not a regular file";
  std::map<std::string, std::string> want = {
      {"fifo.jpg", not_regular},
      {"socket.png", not_regular},
      {"link.jpg", "a symbolic link, which is not followed"},
      {"huge.jpg", "the picture is too large: 65000×65000 pixels, more than the 134 million this service decodes"},
      {"empty.jpg", "FORMAT_NOT_SUPPORTED"},
      {"a.jpg", ""},
      {"b.png", ""},
      {"c.gif", ""},
  };
  if (device) want["device.gif"] = not_regular;

  const std::vector<TaskImageInfo> images = api_->Include({in_}, 60s);
  std::map<std::string, TaskImageInfo> by_name;
  for (const auto& i : images) by_name[fs::path(i.path()).filename().string()] = i;
  ASSERT_EQ(by_name.size(), want.size());
  for (const auto& [name, text] : want) ASSERT_TRUE(by_name.count(name)) << name << " was not included";
  // The link is listed as the link it is, with its own size.
  EXPECT_EQ(by_name["link.jpg"].original_size(), int64_t(std::string("a.jpg").size()));
  std::vector<uint64_t> odd;
  for (const auto& [name, text] : want) {
    if (!text.empty()) odd.push_back(by_name[name].id());
  }

  auto events = api_->Subscribe();
  ASSERT_TRUE(events);
  for (const std::string& out : {out_, std::string()}) {
    SCOPED_TRACE(out.empty() ? "in place" : "to a folder");
    CompressOptions o;
    o.set_output_dir(out);
    ASSERT_TRUE(api_->Compress(Api::Ids(images), o).ok());
    auto outcomes = Api::Outcomes(*events, images.size(), 120s);
    ASSERT_EQ(outcomes.size(), images.size()) << "an odd entry held a worker";
    for (const auto& [name, text] : want) {
      const CompressProgressResponse& e = outcomes[by_name[name].id()];
      if (text.empty()) {
        EXPECT_EQ(e.status(), CompressProgressResponse::SUCCESS) << name << ": " << e.error();
      } else {
        EXPECT_EQ(e.status(), CompressProgressResponse::FAILED) << name;
        EXPECT_EQ(e.error(), text) << name;
      }
    }
    // Restore of the odd ids answers at once (the unary call's own deadline
    // is short): there is nothing to give back.
    IdsRequest ids;
    for (uint64_t id : odd) ids.add_ids(id);
    SuccessResponse ok;
    EXPECT_TRUE(api_->client().Unary("/Service/Restore", ids, &ok, 10s).ok());
    ExpectHealthy();
    // The good ones back to their originals for the next round.
    IdsRequest all;
    for (const auto& i : images) all.add_ids(i.id());
    EXPECT_TRUE(api_->client().Unary("/Service/Restore", all, &ok, 30s).ok());
  }
  IdsRequest ids;
  for (uint64_t id : odd) ids.add_ids(id);
  SuccessResponse ok;
  EXPECT_TRUE(api_->client().Unary("/Service/Remove", ids, &ok, 10s).ok());

  // Nothing of the odd ones was touched.
  struct stat st {};
  EXPECT_TRUE(::lstat((in_ + "/fifo.jpg").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(::lstat((in_ + "/socket.png").c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
  if (device) {
    EXPECT_TRUE(::lstat((in_ + "/device.gif").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
  }
  EXPECT_TRUE(fs::is_symlink(in_ + "/link.jpg"));
  EXPECT_EQ(fs::read_symlink(in_ + "/link.jpg"), "a.jpg");
  EXPECT_EQ(ReadFileText(in_ + "/huge.jpg"), JpegClaiming(jpeg, 65000, 65000));
  EXPECT_EQ(fs::file_size(in_ + "/empty.jpg"), 0u);
  ::close(sock);
}

}  // namespace
}  // namespace zem::testing
