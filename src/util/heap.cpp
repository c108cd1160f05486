#include "util/heap.h"

#include <malloc.h>

#include <atomic>
#include <thread>

namespace zem::util {

namespace {
// 0: none running; 1: one running; 2: one running and another asked for.
std::atomic<int> state{0};
}  // namespace

void ReleaseFreeMemory() {
  if (state.fetch_add(1) != 0) {
    // One is running: it trims once more before it ends.
    int seen = state.load();
    while (seen > 2 && !state.compare_exchange_weak(seen, 2)) {
    }
    return;
  }
  std::thread([] {
    for (;;) {
      ::malloc_trim(0);
      // Memory freed during the trim is taken in by one more round.
      int seen = 1;
      if (state.compare_exchange_strong(seen, 0)) return;
      state.store(1);
    }
  }).detach();
}

}  // namespace zem::util
