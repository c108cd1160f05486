// The progress slot: the newest subscriber wins, only the call it holds
// empties it, and sends from many workers reach the stream whole.
#include <gtest/gtest.h>

#include <thread>

#include "grpcweb/codec.h"
#include "web/rpc/progress.h"

namespace zem::rpc {
namespace {

class RecordingWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return h_; }
  void WriteHeader(int) override { written_ = true; }
  bool Write(std::string_view d) override {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = true;
    bytes_ += d;
    return true;
  }
  bool HeaderWritten() const override { return written_; }
  int Status() const override { return 200; }
  void CloseAfter() override {}

  std::vector<CompressProgressResponse> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    grpcweb::FrameReader fr;
    fr.Feed(bytes_);
    std::vector<CompressProgressResponse> out;
    while (auto f = fr.Next()) {
      if (f->is_trailers()) continue;
      CompressProgressResponse m;
      EXPECT_TRUE(m.ParseFromString(f->payload));
      out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mu_;
  web::Headers h_;
  bool written_ = false;
  std::string bytes_;
};

struct Subscriber {
  RecordingWriter w;
  std::shared_ptr<web::CallContext> ctx = std::make_shared<web::CallContext>();
  std::shared_ptr<grpcweb::MessageSink> sink = std::make_shared<grpcweb::MessageSink>(w, false, ctx);
  StreamPtr<CompressProgressResponse> stream = std::make_shared<ServerStream<CompressProgressResponse>>(sink);
};

TEST(ProgressSlot, NewestSubscriberWins) {
  auto& slot = streamCompressProgressResponse();
  Subscriber a, b;
  slot.Set(a.stream);
  SendCompressStart(1);
  slot.Set(b.stream);
  SendCompressSuccess(1, 1234);
  slot.Clear(a.stream);  // the older call ends: the newer one keeps receiving
  SendCompressFailed(2, Error::New("tool said \xff\xfe"));
  slot.Clear(b.stream);
  SendCompressStart(3);  // nobody subscribed: dropped

  auto ma = a.w.Messages(), mb = b.w.Messages();
  ASSERT_EQ(ma.size(), 1u);
  EXPECT_EQ(ma[0].id(), 1u);
  EXPECT_EQ(ma[0].status(), CompressProgressResponse::START);
  EXPECT_EQ(ma[0].ByteSizeLong(), 2u);  // a start carries only the id on the wire
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0].status(), CompressProgressResponse::SUCCESS);
  EXPECT_EQ(mb[0].compressed_size(), 1234);
  EXPECT_EQ(mb[1].status(), CompressProgressResponse::FAILED);
  EXPECT_EQ(mb[1].id(), 2u);
  EXPECT_EQ(mb[1].error().rfind("tool said ", 0), 0u);
  EXPECT_NE(mb[1].error(), "tool said \xff\xfe");  // repaired, so it could be sent
}

TEST(ProgressSlot, ServeWaitsForTheCallAndLeavesANewerSubscriber) {
  Subscriber a, b;
  std::thread call_a([&] { EXPECT_TRUE(ServeCompressProgress(a.stream).ok()); });
  while (streamCompressProgressResponse().Get() != a.stream) std::this_thread::yield();
  std::thread call_b([&] { EXPECT_TRUE(ServeCompressProgress(b.stream).ok()); });
  while (streamCompressProgressResponse().Get() != b.stream) std::this_thread::yield();
  a.ctx->Cancel();
  call_a.join();
  EXPECT_EQ(streamCompressProgressResponse().Get(), b.stream);
  b.ctx->Cancel();
  call_b.join();
  EXPECT_EQ(streamCompressProgressResponse().Get(), nullptr);
}

TEST(ProgressSlot, ConcurrentWorkersAndSubscribers) {
  Subscriber subs[4];
  streamCompressProgressResponse().Set(subs[0].stream);  // never empty from here on
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      streamCompressProgressResponse().Set(subs[i % 4].stream);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (uint64_t i = 0; i < 500; ++i) {
        SendCompressStart(static_cast<uint64_t>(w) * 1000 + i);
        SendCompressSuccess(static_cast<uint64_t>(w) * 1000 + i, 10);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  swapper.join();
  size_t total = 0;
  for (auto& s : subs) {
    for (const auto& m : s.w.Messages()) {
      EXPECT_LT(m.id() % 1000, 500u);  // every frame parsed whole
      ++total;
    }
  }
  EXPECT_EQ(total, 4000u);
  streamCompressProgressResponse().Set(nullptr);
}

}  // namespace
}  // namespace zem::rpc
