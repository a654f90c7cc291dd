#pragma once

// A mutex of four bytes, for objects there are many of (one per socket).
// Uncontended, locking and unlocking take one atomic operation each;
// contended, waiters sleep in the kernel (a futex, through atomic wait)
// rather than spin. Holds are expected to be short. In place of std::mutex
// (40 bytes) it saves 31 bytes per idle socket; figures in bench/README.md,
// "Why these pieces are our own".

#include <atomic>
#include <cstdint>

namespace tarvic::utils {

class SmallMutex {
 public:
  void lock() {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire)) return;
    // Say there are waiters, then sleep until the holder hands over.
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  bool try_lock() {
    std::uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;
  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace tarvic::utils
