// What a tile shows of an image's files: the original's stored size and
// EXIF orientation from its header (its backup once a result in place is
// retained), the retained result's size (also of a WebP result), the last
// failure's text, and nothing read through a symbolic link.
#include "task/describe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "img/decode.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "task_fixture.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Options;

class DescribeTest : public zem::testing::TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }
};

TEST_F(DescribeTest, HeadersOfTheOriginalAndOfTheResult) {
  // The stored sizes are the corpus's own (MANIFEST.tsv): the orientations 5
  // to 8 store the picture on its side.
  struct Case {
    const char* rel;
    uint32_t width, height;
    uint16_t orientation;
  } cases[] = {
      {"jpeg/imaging-orientation_0.jpg", 50, 70, 1},  // no orientation tag
      {"jpeg/imaging-orientation_3.jpg", 50, 70, 3},
      {"jpeg/imaging-orientation_6.jpg", 70, 50, 6},
      {"jpeg/imaging-orientation_8.jpg", 70, 50, 8},
      {"png/sk-horse.png", 400, 328, 1},
      {"gif/tk-earth.gif", 0, 0, 1},  // filled in below from the header
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string p = Put(c.rel, fs::path(c.rel).filename().string());
    if (c.width == 0) {
      const Result<img::Dimensions> d = img::GetDimensions(p);  // the full decode, another reader
      ASSERT_TRUE(d.ok());
      c.width = static_cast<uint32_t>(d.value.width);
      c.height = static_cast<uint32_t>(d.value.height);
    }
    const TaskImagePtr ti = NewTaskImage(p, static_cast<int64_t>(fs::file_size(p)));
    const ImageDetails d = DescribeImage(*ti);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.orientation, c.orientation);
    EXPECT_EQ(d.resultWidth, 0u);
    EXPECT_EQ(d.resultHeight, 0u);
    EXPECT_EQ(d.error, "");
  }
}

TEST_F(DescribeTest, ResizedWebpAndInPlaceResults) {
  const std::string jpg = Put("jpeg/goexif-sample1.jpg", "a.jpg");  // 500 x 375
  const std::string png = Put("png/sk-coffee.png", "b.png");        // 600 x 400
  const std::string inPlace = Put("png/sk-horse.png", "c.png", root_ + "/here");
  Manager m;
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({jpg, png, inPlace});
  ASSERT_EQ(imgs.size(), 3u);
  // In the order asked, not the inclusion's path order.
  std::sort(imgs.begin(), imgs.end(), [&](const TaskImagePtr& x, const TaskImagePtr& y) {
    auto rank = [&](const TaskImagePtr& t) { return t->Path() == jpg ? 0 : t->Path() == png ? 1 : 2; };
    return rank(x) < rank(y);
  });
  // A byte budget with a width: the search may make the picture smaller.
  auto resized = std::make_shared<CompressOptions>(*Options(out_ + "/small", "", 8000));
  resized->set_targetwidth(200);
  fs::create_directories(out_ + "/small");
  m.Compress({imgs[0]->ID()}, resized);
  m.Compress({imgs[1]->ID()}, Options(out_, "webp_lossless"));
  m.Compress({imgs[2]->ID()}, Options());
  m.WaitIdle();
  for (const TaskImagePtr& ti : imgs) ASSERT_TRUE(ti->IsCompressed()) << ti->Path();

  const ImageDetails a = DescribeImage(*imgs[0]);
  EXPECT_EQ(a.width, 500u);
  EXPECT_EQ(a.height, 375u);
  const Result<img::Dimensions> made = img::GetDimensions(imgs[0]->CompressedImagePath());
  ASSERT_TRUE(made.ok());
  EXPECT_LT(made.value.width, 500);
  EXPECT_EQ(a.resultWidth, uint32_t(made.value.width));
  EXPECT_EQ(a.resultHeight, uint32_t(made.value.height));

  const ImageDetails b = DescribeImage(*imgs[1]);
  EXPECT_EQ(imgs[1]->CompressedImagePath(), out_ + "/b.png.webp");
  EXPECT_EQ(b.width, 600u);
  EXPECT_EQ(b.resultWidth, 600u);  // converted, not resized
  EXPECT_EQ(b.resultHeight, 400u);

  // In place: the original is the backup, the result the file itself.
  const ImageDetails c = DescribeImage(*imgs[2]);
  EXPECT_EQ(c.width, 400u);
  EXPECT_EQ(c.height, 328u);
  EXPECT_EQ(c.resultWidth, 400u);
  EXPECT_EQ(c.resultHeight, 328u);
}

TEST_F(DescribeTest, TheLastFailureAndALinkThatIsNotFollowed) {
  const std::string real = Put("jpeg/imaging-orientation_6.jpg", "real.jpg", root_ + "/elsewhere");
  const std::string link = in_ + "/link.jpg";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Manager m;
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({link});
  ASSERT_EQ(imgs.size(), 1u);
  m.Compress({imgs[0]->ID()}, Options(out_));
  m.WaitIdle();
  const ImageDetails d = DescribeImage(*imgs[0]);
  EXPECT_EQ(d.width, 0u);
  EXPECT_EQ(d.orientation, 1u);
  EXPECT_EQ(d.error, "a symbolic link, which is not followed");
}

}  // namespace
}  // namespace zem::task
