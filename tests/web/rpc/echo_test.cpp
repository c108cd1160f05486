// The echo lines of Compress, Restore and Remove print the ids themselves;
// every line is what the text printer gives for the whole request.
#include "web/rpc/echo.h"

#include <gtest/gtest.h>

namespace zem::rpc {
namespace {

TEST(EchoLine, AsTheTextPrinterHasIt) {
  std::vector<IdsRequest> ids(3);
  ids[1].add_ids(7);
  for (uint64_t id : {uint64_t(1), uint64_t(0), UINT64_MAX, uint64_t(1) << 40}) ids[2].add_ids(id);
  for (const IdsRequest& r : ids) {
    EXPECT_EQ(EchoLine("Remove", r), EchoLine("Remove", static_cast<const google::protobuf::Message&>(r)));
  }

  std::vector<CompressRequest> compress(4);
  compress[1].mutable_options();  // present but empty
  compress[2].add_ids(3);
  compress[2].add_ids(4);
  CompressOptions* o = compress[3].mutable_options();
  o->set_output_dir("/out/d\xc3\xa9j\xc3\xa0 \"q\"\n\xff");
  o->set_format("webp_lossy");
  o->set_targetsize(1000);
  o->set_targetwidth(640);
  o->set_targetheight(480);
  compress[3].add_ids(9);
  for (const CompressRequest& r : compress) {
    SCOPED_TRACE(r.ShortDebugString());
    EXPECT_EQ(EchoLine("Compress", r), EchoLine("Compress", static_cast<const google::protobuf::Message&>(r)));
  }
  EXPECT_EQ(EchoLine("Restore", ids[2]), "Restore ids: 1 ids: 0 ids: 18446744073709551615 ids: 1099511627776\n");
  EXPECT_EQ(EchoLine("Restore", ids[0]), "Restore \n");
}

}  // namespace
}  // namespace zem::rpc
