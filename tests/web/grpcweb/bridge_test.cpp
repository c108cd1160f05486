// A message sent a piece at a time reaches the connection as the same bytes
// as one frame written whole: in the binary form, and in the text form,
// where every write is base64 of its own and only the last may carry padding.
#include "web/grpcweb/bridge.h"

#include <gtest/gtest.h>

#include "grpcweb/codec.h"
#include "util/text.h"

namespace zem::grpcweb {
namespace {

class Collect : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  bool Write(std::string_view data) override {
    writes.emplace_back(data);
    return true;
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  void CloseAfter() override {}

  std::vector<std::string> writes;

 private:
  web::Headers headers_;
  int status_ = 0;
};

TEST(MessageSink, FrameInPiecesIsTheWholeFrame) {
  std::string payload;
  for (int i = 0; payload.size() < 700000; ++i) payload += "image " + std::to_string(i) + "; ";
  const std::string whole = EncodeFrame(kDataFlag, payload);
  for (bool text : {false, true}) {
    for (size_t piece : {size_t(1), size_t(1000), size_t(65536), payload.size()}) {
      SCOPED_TRACE(std::string(text ? "text" : "binary") + ", pieces of " + std::to_string(piece));
      Collect w;
      MessageSink sink(w, text, std::make_shared<web::CallContext>());
      size_t at = 0;
      ASSERT_FALSE(sink.SendFramePieces(payload.size(), [&](std::string* out) {
        out->append(payload, at, piece);
        at = std::min(payload.size(), at + piece);
        return at < payload.size();
      }));
      std::string got;
      for (size_t i = 0; i < w.writes.size(); ++i) {
        if (!text) {
          got += w.writes[i];
          continue;
        }
        if (i + 1 < w.writes.size()) {
          EXPECT_EQ(w.writes[i].find('='), std::string::npos) << "padding inside";
        }
        Result<std::string> bytes = util::Base64Decode(w.writes[i]);
        ASSERT_FALSE(bytes.err);
        got += bytes.value;
      }
      EXPECT_EQ(got, whole);
    }
  }
}

class StringBody : public web::BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::string* out, size_t n, bool* failed) override {
    *failed = false;
    const size_t k = std::min(n, bytes_.size() - at_);
    out->append(bytes_, at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// The bridge has no decompressor: a message flagged as compressed is refused
// as gRPC servers refuse it, and the method never runs on its bytes.
TEST(Bridge, CompressedMessageIsRefused) {
  struct Case {
    uint8_t flag;
    std::string encoding;  // "" for no grpc-encoding header
    bool invoked;
    std::string trailers;
  };
  const std::vector<Case> cases = {
      {kDataFlag, "", true, TrailersPayload(kOk, "")},
      {kDataFlag, "gzip", true, TrailersPayload(kOk, "")},
      {kCompressedFlag, "", false,
       TrailersPayload(kInternal, "grpc: compressed flag set with identity or empty encoding")},
      {kCompressedFlag, "identity", false,
       TrailersPayload(kInternal, "grpc: compressed flag set with identity or empty encoding")},
      {kCompressedFlag, "gzip", false,
       TrailersPayload(kUnimplemented, "grpc: Decompressor is not installed for grpc-encoding \"gzip\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + c.encoding);
    bool invoked = false;
    Bridge bridge({ServiceDesc{"S", {MethodDesc{"M", false, [&](const std::string& req, const auto&) {
                                                  invoked = true;
                                                  EXPECT_EQ(req, "payload");
                                                  return Error();
                                                }}}}});
    StringBody body(EncodeFrame(c.flag, "payload"));
    web::Request req;
    req.method = "POST";
    req.path = "/S/M";
    req.headers.Set("Content-Type", "application/grpc-web+proto");
    if (!c.encoding.empty()) req.headers.Set("grpc-encoding", c.encoding);
    req.body = &body;
    Collect w;
    bridge.Serve(req, w);
    EXPECT_EQ(invoked, c.invoked);
    ASSERT_FALSE(w.writes.empty());
    EXPECT_EQ(w.writes.back(), EncodeFrame(kTrailersFlag, c.trailers));
  }
}

}  // namespace
}  // namespace zem::grpcweb
