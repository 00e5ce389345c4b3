// Counters kept per thread, so that counting on a hot path never makes threads share a
// cache line; reads sum every thread's block.
//
// Used by both simulators for their call counters. Tag keeps each user's counters apart.
// Thread-safe. reset() zeroes every block (counts made while it runs may survive). Blocks of
// exited threads stay, so their counts are kept; the registry is never destroyed, so threads
// may count during static destruction.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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
  };

  static Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
  }

  static Block& myBlock() {
    thread_local Block* block = nullptr;
    if (block == nullptr) {
      block = new Block;
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      r.blocks.push_back(block);
    }
    return *block;
  }
};

}  // namespace hipsim
