// Thumbnail slots bound how many thumbnails are made at once, from many
// request threads, and every slot comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "task/task_image.h"

namespace zem::task {
namespace {

TEST(ThumbnailSlotsRace, NeverMoreAtOnceThanTheSlots) {
  for (int slots : {1, 3}) {
    SCOPED_TRACE(slots);
    ThumbnailSlots s(slots);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          s.Acquire();
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --inside;
          s.Release();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), slots);
    EXPECT_GE(most.load(), 1);
    // Every slot is free again: as many can be taken at once as there are.
    for (int i = 0; i < slots; ++i) s.Acquire();
    for (int i = 0; i < slots; ++i) s.Release();
  }
}

}  // namespace
}  // namespace zem::task
