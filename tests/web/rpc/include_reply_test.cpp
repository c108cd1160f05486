// The final message of an inclusion, written straight from the records, has
// the bytes the message object gives for the same content, whole or in
// pieces of any size.
#include "web/rpc/include_reply.h"

#include <gtest/gtest.h>

#include "grpcweb/codec.h"
#include "rpc.pb.h"
#include "util/text.h"

namespace zem::rpc {
namespace {

// The same final message built as an object, as the handler used to.
std::string AsMessage(uint64_t included, const std::string& sample, const std::vector<task::TaskImagePtr>& images) {
  IncludeProgressResponse done;
  done.set_included(included);
  done.set_sample_name(util::MakeUtf8Valid(sample));
  done.set_done(true);
  for (const auto& ti : images) {
    TaskImageInfo* info = done.add_images();
    info->set_id(ti->ID());
    info->set_path(util::MakeUtf8Valid(ti->Path()));
    info->set_original_size(ti->OriginalSize());
    if (ti->IsCompressed()) info->set_compressed_size(ti->CompressedSize());
  }
  return grpcweb::EncodeFrame(grpcweb::kDataFlag, done.SerializeAsString());
}

TEST(IncludeReply, BytesOfTheMessageObject) {
  const struct {
    const char* name;
    uint64_t included;
    std::string sample;
    std::vector<std::pair<std::string, int64_t>> images;  // path, original size
  } cases[] = {
      {"nothing new", 0, "", {}},
      {"one image", 1, "a.png", {{"/x/a.png", 1234}}},
      {"empty file, long path", 2, "b.jpg", {{"/x/" + std::string(300, 'p') + ".jpg", 0}, {"/y/b.jpg", 1}}},
      {"not UTF-8 in a path and in the name", 2, "\xff.gif", {{"/x/\xff.gif", 99}, {"/x/\xc3\xa9t\xc3\xa9.png", 5}}},
      {"a correctly encoded U+FFFD becomes ?", 1, "\xef\xbf\xbd.png", {{"/x/\xef\xbf\xbd.png", 7}}},
      {"large sizes", 1, "c.png", {{"/c.png", int64_t(1) << 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<task::TaskImagePtr> images;
    for (const auto& [path, size] : c.images) images.push_back(task::NewTaskImage(path, size));
    const std::string want = AsMessage(c.included, c.sample, images);
    EXPECT_EQ(EncodeIncludeDoneFrame(c.included, c.sample, images), want);
    // Piece by piece, however small the pieces.
    for (size_t max : {size_t(1), size_t(7), size_t(100)}) {
      IncludeDoneEncoder enc(c.included, c.sample, images);
      std::string payload;
      int pieces = 0;
      while (enc.Next(&payload, max)) ++pieces;
      EXPECT_EQ(grpcweb::EncodeFrame(grpcweb::kDataFlag, payload), want) << "pieces of " << max;
      EXPECT_EQ(enc.PayloadSize(), payload.size());
      EXPECT_GE(pieces, 1);
    }
  }
}

TEST(IncludeReply, ManyImagesParseBack) {
  std::vector<task::TaskImagePtr> images;
  for (int i = 0; i < 5000; ++i)
    images.push_back(task::NewTaskImage("/lib/d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".jpg", i));
  const std::string frame = EncodeIncludeDoneFrame(images.size(), "4999.jpg", images);
  IncludeProgressResponse back;
  ASSERT_TRUE(back.ParseFromString(frame.substr(grpcweb::kFrameHeaderSize)));
  EXPECT_TRUE(back.done());
  EXPECT_EQ(back.included(), 5000u);
  ASSERT_EQ(back.images_size(), 5000);
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(back.images(i).id(), images[size_t(i)]->ID());
    EXPECT_EQ(back.images(i).path(), images[size_t(i)]->Path());
    EXPECT_EQ(back.images(i).original_size(), i);
  }
}

}  // namespace
}  // namespace zem::rpc
