#include "RocprofRowBlocks.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TESSEL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TESSEL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define TESSEL_POISON(address, size) ((void)(address), (void)(size))
#define TESSEL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace libtessel::detail {
namespace {

// Rows start on the second cache line, away from the count that destroying threads write.
constexpr size_t kHeaderBytes = 64;
// The carving thread's reference: far above any row count, so destroys before the thread
// moves on can never bring the count to 0.
constexpr int64_t kCarverBias = int64_t{1} << 62;

// Freed blocks kept for reuse: a trace's rows then land on pages touched before instead of
// faulting in fresh ones.
constexpr size_t kCachedBlocks = 256;

struct BlockHeader {
  std::atomic<int64_t> refs{kCarverBias};
};

std::atomic<size_t> blocksAllocated{0};

struct BlockCache {
  std::mutex mutex;
  std::vector<void*> blocks;  // guarded by mutex
};

BlockCache& blockCache() {
  static auto* cache = new BlockCache;
  return *cache;
}

BlockHeader* newBlock() {
  void* memory = nullptr;
  {
    BlockCache& cache = blockCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (!cache.blocks.empty()) {
      memory = cache.blocks.back();
      cache.blocks.pop_back();
    }
  }
  if (memory == nullptr) {
    memory = std::aligned_alloc(kRowBlockBytes, kRowBlockBytes);
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
    blocksAllocated.fetch_add(1, std::memory_order_relaxed);
  }
  TESSEL_UNPOISON(memory, kRowBlockBytes);
  return new (memory) BlockHeader;
}

void freeBlock(BlockHeader* block) {
  block->~BlockHeader();
  {
    BlockCache& cache = blockCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.blocks.size() < kCachedBlocks) {
      TESSEL_POISON(block, kRowBlockBytes);
      cache.blocks.push_back(block);
      return;
    }
  }
  TESSEL_UNPOISON(block, kRowBlockBytes);
  std::free(block);
  blocksAllocated.fetch_sub(1, std::memory_order_relaxed);
}

void dropReferences(BlockHeader* block, int64_t n) {
  if (block->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    freeBlock(block);
  }
}

BlockHeader* blockOf(const void* row) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(row) & ~(kRowBlockBytes - 1));
}

// Carves rows out of one block at a time.
class Carver {
 public:
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() { retire(); }

  void* allocate(size_t bytes) {
    if (static_cast<size_t>(end_ - next_) < bytes) {
      retire();
      block_ = newBlock();
      next_ = reinterpret_cast<char*>(block_) + kHeaderBytes;
      end_ = reinterpret_cast<char*>(block_) + kRowBlockBytes;
    }
    void* room = next_;
    next_ += bytes;
    ++carved_;
    return room;
  }

 private:
  // Trades the carver's reference for one per row carved.
  void retire() {
    if (block_ != nullptr) {
      dropReferences(block_, kCarverBias - carved_);
    }
    block_ = nullptr;
    next_ = nullptr;
    end_ = nullptr;
    carved_ = 0;
  }

  BlockHeader* block_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t carved_ = 0;
};

thread_local bool threadCarverGone = false;

struct ThreadCarver : Carver {
  ~ThreadCarver() { threadCarverGone = true; }
};

struct SharedCarver {
  std::mutex mutex;
  Carver carver;  // guarded by mutex
};

SharedCarver& sharedCarver() {
  static auto* carver = new SharedCarver;
  return *carver;
}

}  // namespace

void* allocateRowStorage(size_t bytes) {
  if (!threadCarverGone) {
    static thread_local ThreadCarver carver;
    return carver.allocate(bytes);
  }
  SharedCarver& shared = sharedCarver();
  std::lock_guard<std::mutex> guard(shared.mutex);
  return shared.carver.allocate(bytes);
}

void releaseRowStorage(const void* row, size_t bytes) noexcept {
  TESSEL_POISON(row, bytes);
  dropReferences(blockOf(row), 1);
}

size_t liveRowBlocks() noexcept { return blocksAllocated.load(std::memory_order_relaxed); }

size_t cachedRowBlocks() {
  BlockCache& cache = blockCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  return cache.blocks.size();
}

}  // namespace libtessel::detail
