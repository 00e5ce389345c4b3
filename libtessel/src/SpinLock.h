// A lock for critical sections of a few dozen instructions that are rarely contended: the
// GPU tracer's thread buffers and pending-dispatch shards. Taking and releasing it is one
// atomic exchange and one store, where a mutex costs two calls and two read-modify-writes; a
// waiter spins briefly, then yields its CPU.
//
// Meets the Lockable requirements (std::lock_guard, std::unique_lock). Not recursive.
#pragma once

#include <atomic>
#include <thread>

namespace libtessel {

class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }

  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;

  std::atomic<bool> locked_{false};
};

}  // namespace libtessel
