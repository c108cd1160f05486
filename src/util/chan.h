// An unbuffered hand-over channel: a value passes from a sender to a receiver
// only when both meet, so a producer runs at its consumer's pace and never
// gets ahead by more than the one value in hand.
//
// Send returns true exactly when a receiver took the value. Close ends the
// conversation for both sides: blocked and later senders get false (their
// value is dropped, never half-delivered), blocked and later receivers get
// nothing. Closing twice is harmless. Any number of threads may send and
// receive at once; the channel must outlive every call on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

namespace zem::util {

namespace detail {

// An event counter to sleep on. A waiter reads the count, checks the state
// it cares about, and sleeps only while the count still holds what it read,
// so a change between the check and the sleep is never missed.
class Events {
 public:
  uint32_t load(std::memory_order order) const { return count_.load(order); }
  // Returns once the count differs from `seen`, or (with a timeout in
  // nanoseconds) when that has passed; spurious returns are possible.
  void Wait(uint32_t seen, int64_t timeout_ns = -1);
  // Counts an event and wakes one sleeper, or all.
  void Signal(bool all);

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<int> waiters_{0};
  std::atomic<int> spinRate_{1024};  // how often a full spin paid off, out of 1024
  std::atomic<uint32_t> rounds_{0};
};

}  // namespace detail

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver has taken `value` (true) or the channel is
  // closed first (false).
  bool Send(T value) {
    uint64_t ticket;
    for (;;) {  // wait for the slot to be free
      const uint32_t seen = senderEvents_.load(std::memory_order_acquire);
      {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (!slot_.has_value()) {
          slot_.emplace(std::move(value));
          ticket = ++offered_;
          break;
        }
      }
      senderEvents_.Wait(seen);
    }
    receiverEvents_.Signal(false);

    for (;;) {  // wait for the value to be taken
      const uint32_t seen = senderEvents_.load(std::memory_order_acquire);
      if (taken_.load(std::memory_order_acquire) >= ticket) return true;
      {
        std::lock_guard lock(mu_);
        if (taken_.load(std::memory_order_relaxed) >= ticket) return true;
        if (closed_) {
          // Nobody took it before the close: withdraw it.
          slot_.reset();
          return false;
        }
      }
      senderEvents_.Wait(seen);
    }
  }

  // Blocks until a value arrives (returned) or the channel is closed
  // (nullopt).
  std::optional<T> Receive() {
    for (;;) {
      const uint32_t seen = receiverEvents_.load(std::memory_order_acquire);
      if (auto v = TryTake(); v || closedFlag_.load(std::memory_order_acquire)) return v;
      receiverEvents_.Wait(seen);
    }
  }

  // As Receive, but gives up after `timeout`: nullopt then means a timeout
  // or a closed channel (tell them apart with Closed()).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const uint32_t seen = receiverEvents_.load(std::memory_order_acquire);
      if (auto v = TryTake(); v || closedFlag_.load(std::memory_order_acquire)) return v;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return std::nullopt;
      receiverEvents_.Wait(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
  }

  // Non-blocking: a value if a sender is offering one right now.
  std::optional<T> TryReceive() { return TryTake(); }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      closedFlag_.store(true, std::memory_order_release);
    }
    senderEvents_.Signal(true);
    receiverEvents_.Signal(true);
  }

  bool Closed() const { return closedFlag_.load(std::memory_order_acquire); }

  // Range loop over received values until the channel is closed:
  //   for (T& v : ch) { ... }
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    Iterator() = default;
    explicit Iterator(Chan* ch) : ch_(ch) { Advance(); }
    T& operator*() { return *current_; }
    T* operator->() { return &*current_; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    void operator++(int) { Advance(); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.ch_ == b.ch_; }

   private:
    void Advance() {
      current_ = ch_->Receive();
      if (!current_) ch_ = nullptr;
    }
    Chan* ch_ = nullptr;
    std::optional<T> current_;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  // Takes the offered value, if any, and tells its sender.
  std::optional<T> TryTake() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !slot_.has_value()) return std::nullopt;
      v.emplace(std::move(*slot_));
      slot_.reset();
      taken_.store(offered_, std::memory_order_release);
    }
    senderEvents_.Signal(true);
    return v;
  }

  std::mutex mu_;
  std::optional<T> slot_;           // the value on offer, guarded by mu_
  uint64_t offered_ = 0;            // tickets handed out to offers, guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::atomic<uint64_t> taken_{0};  // the last ticket taken
  std::atomic<bool> closedFlag_{false};
  detail::Events senderEvents_;    // a value taken, or the close
  detail::Events receiverEvents_;  // a value offered, or the close
};

}  // namespace zem::util
