#include "util/chan.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace zem::util::detail {
namespace {

// The hand-over is usually quick when the other side runs on another core: a
// spin of some microseconds then spares a sleep and a wake-up per value,
// which together cost tens of microseconds on a virtual machine. When the
// other side shares this core or is busy elsewhere, spinning only burns the
// time it needs. So each counter keeps a running success rate of its spins
// (out of 1024): while spins mostly succeed a waiter spins in full, otherwise
// it barely spins, except for one full spin in every kProbeEvery waits, which
// lets the rate recover when the other side is quick again. A single slow
// gap (the walk opening a large folder) barely moves the rate.
constexpr int kMaxSpins = 500;
constexpr int kMinSpins = 10;
constexpr uint32_t kProbeEvery = 16;
constexpr int kRateOne = 1024;
constexpr int kSpinWhenRateAbove = kRateOne / 4;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint32_t* Word(std::atomic<uint32_t>* a) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(a);
}

}  // namespace

// std::atomic::wait has no deadline, and a timed receive needs one, so the
// futex is used directly.
void Events::Wait(uint32_t seen, int64_t timeout_ns) {
  // Relaxed loads and stores: the figures only steer spinning, and a lost
  // update between two waiters does no harm.
  const uint32_t round = rounds_.load(std::memory_order_relaxed) + 1;
  rounds_.store(round, std::memory_order_relaxed);
  int rate = spinRate_.load(std::memory_order_relaxed);
  const bool full = rate > kSpinWhenRateAbove || round % kProbeEvery == 0;
  const int budget = full ? kMaxSpins : kMinSpins;
  bool changed = false;
  for (int i = 0; i < budget && !changed; ++i) {
    changed = count_.load(std::memory_order_acquire) != seen;
    if (!changed) Pause();
  }
  if (full) {
    rate += changed ? (kRateOne - rate) / 8 : -rate / 8;
    spinRate_.store(rate, std::memory_order_relaxed);
  }
  if (changed) return;

  timespec ts;
  timespec* timeout = nullptr;
  if (timeout_ns >= 0) {
    ts.tv_sec = time_t(timeout_ns / 1000000000);
    ts.tv_nsec = long(timeout_ns % 1000000000);
    timeout = &ts;
  }
  // Registering first and checking after pairs with Signal's count-then-look
  // (both sequentially consistent): either the signaller sees this waiter or
  // this waiter sees the new count.
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  if (count_.load(std::memory_order_seq_cst) == seen) {
    // Interruptions and spurious wake-ups are fine: callers look again.
    ::syscall(SYS_futex, Word(&count_), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Events::Signal(bool all) {
  count_.fetch_add(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    ::syscall(SYS_futex, Word(&count_), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
  }
}

}  // namespace zem::util::detail
