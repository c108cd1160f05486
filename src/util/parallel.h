// A parallel loop whose result never depends on the number of threads: each
// index runs once and writes only its own slot, so callers that join the
// slots in index order get the same answer on one processor or many.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace zem::util {

// fn(i) for every i < n on up to `threads` threads (the caller's among them).
template <class Fn>
void ParallelFor(size_t n, unsigned threads, Fn fn) {
  if (n == 0) return;
  const size_t k = std::min<size_t>(n, threads);
  if (k <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::mutex mu;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == n) return;
        i = next++;
      }
      fn(i);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < k; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

}  // namespace zem::util
