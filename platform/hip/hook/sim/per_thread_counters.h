// Counters kept per thread, so that counting on a hot path never makes threads share a
// cache line; reads sum every thread's block.
//
// Used by both simulators for their call counters. Tag keeps each user's counters apart.
// Thread-safe. reset() zeroes every block (counts made while it runs may survive). Blocks of
// exited threads stay, so their counts are kept; the registry is never destroyed, so threads
// may count during static destruction. A forked child starts afresh, with a fresh lock (a
// parent thread may have held it at the fork): its counts are its own.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "sim/fork_kept.h"

namespace hipsim {

template <typename Tag, std::size_t N>
class PerThreadCounters {
 public:
  static void add(std::size_t slot, std::uint64_t n = 1) noexcept {
    // Only this thread writes its block, so a relaxed load and store are enough.
    std::atomic<std::uint64_t>& value = myBlock().values[slot];
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  static std::uint64_t total(std::size_t slot) noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::uint64_t sum = 0;
    for (const Block* block : r.blocks) {
      sum += block->values[slot].load(std::memory_order_relaxed);
    }
    return sum;
  }

  // Runs `body` with the registry's lock held (a test control).
  static void whileLocked(const std::function<void()>& body) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    body();
  }

  static void reset() noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (Block* block : r.blocks) {
      for (std::atomic<std::uint64_t>& value : block->values) {
        value.store(0, std::memory_order_relaxed);
      }
    }
  }

 private:
  struct alignas(64) Block {
    std::array<std::atomic<std::uint64_t>, N> values{};
  };
  struct Registry {
    std::mutex mutex;
    std::vector<Block*> blocks;  // guarded by mutex
    // What forked children took out of blocks, each nested child's too.
    ForkKept<std::vector<Block*>> abandoned;
  };

  static inline thread_local Block* mine_ = nullptr;
  // Set before the fork handler is registered, so that the handler never waits for the
  // registry's construction.
  static inline Registry* forkTarget_ = nullptr;

  static Registry& registry() {
    static Registry* instance = [] {
      auto* r = new Registry;
      forkTarget_ = r;
      pthread_atfork([] { forkTarget_->abandoned.prepare(); }, nullptr, &afterForkInChild);
      return r;
    }();
    return *instance;
  }

  static Block& myBlock() {
    if (mine_ == nullptr) {
      mine_ = new Block;
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      r.blocks.push_back(mine_);
    }
    return *mine_;
  }

  // Only the forking thread exists here. The list is set aside untouched: a parent thread may
  // have been changing it at the fork. The forking thread's next count makes it a new block,
  // outside the handler, which must not allocate.
  static void afterForkInChild() {
    Registry& r = *forkTarget_;
    new (&r.mutex) std::mutex();
    r.abandoned.keep(r.blocks);
    mine_ = nullptr;
  }
};

}  // namespace hipsim
