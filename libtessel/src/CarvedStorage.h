// Carving of many small objects, made together and freed on any thread at any later time, out
// of blocks aligned to their size: the tracer's rows and the GPU trace activities use it.
//
// Each thread carves from a block of its own, in order and without a lock. A block's header
// counts the objects carved from it plus a bias held by the carving thread, so a block is
// given back exactly once the thread has moved on and its last object is destroyed; an object
// finds its header from its own address. After a thread's thread-local carver is destroyed
// (objects made during thread exit) they come from a shared carver under a mutex. Emptied
// blocks are kept, up to a bound, for the next ones. Thread-safe. In a forked child nothing is
// given back (a parent thread may have held the kept-block lock at the fork): the memory goes
// with the process.
//
// `Source` gives the block size (`kBlockBytes`, a power of two), the bound on kept blocks
// (`kKeptBlocks`), and `obtain()` / `giveBack(void*)` for one aligned block. Each Source has
// its own blocks, counts and carvers. mapAligned and unmapAligned serve sources whose blocks
// (or the regions they carve blocks from) are mapped from the system one at a time.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "ForkGuard.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TESSEL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TESSEL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define TESSEL_POISON(address, size) ((void)(address), (void)(size))
#define TESSEL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace libtessel::detail {

// `count` pieces of `bytes` (a power of two, a multiple of the page size) mapped from the
// system in one, aligned to `bytes`: one piece more is mapped and the ends trimmed. Each piece
// may go back on its own with unmapAligned. Throws std::bad_alloc when the system grants none.
inline void* mapAligned(size_t bytes, size_t count = 1) {
  const size_t total = (count + 1) * bytes;
  void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    throw std::bad_alloc();
  }
  auto* start = static_cast<char*>(mapped);
  auto* aligned =
      reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + bytes - 1) & ~(bytes - 1));
  char* const end = start + total;
  if (aligned != start) {
    munmap(start, static_cast<size_t>(aligned - start));
  }
  if (aligned + count * bytes != end) {
    munmap(aligned + count * bytes, static_cast<size_t>(end - aligned - count * bytes));
  }
  return aligned;
}

// Gives memory of mapAligned back to the system.
inline void unmapAligned(void* memory, size_t bytes) noexcept {
  TESSEL_UNPOISON(memory, bytes);
  munmap(memory, bytes);
}

template <typename Source>
class CarvedStorage {
 public:
  // Room for `bytes` (a multiple of 8, far below the block size) from the calling thread's
  // block. Throws std::bad_alloc when the system grants no memory.
  static void* allocate(size_t bytes) {
    if (!threadCarverGone) {
      return threadCarver().allocate(bytes);
    }
    SharedCarver& shared = sharedCarver();
    std::lock_guard<std::mutex> guard(shared.mutex);
    return shared.carver.allocate(bytes);
  }

  // Gives back the `bytes` of one object made by allocate, its destructor already run.
  static void release(const void* object, size_t bytes) noexcept {
    TESSEL_POISON(object, bytes);
    dropReferences(blockOf(object), 1);
  }

  // Lets the calling thread's block go once its objects are gone, instead of keeping it for
  // the thread's next objects.
  static void retire() noexcept {
    if (!threadCarverGone) {
      threadCarver().retire();
    }
  }

  // Blocks obtained and not given back, kept ones included; kept blocks.
  static size_t liveBlocks() noexcept { return blocksLive.load(std::memory_order_relaxed); }
  static size_t keptBlocks() {
    Kept& kept = keptList();
    std::lock_guard<std::mutex> guard(kept.mutex);
    return kept.blocks.size();
  }

  // The kept-block lock, for tests that hold it.
  static std::mutex& keptLockForTesting() { return keptList().mutex; }

 private:
  static constexpr size_t kBlockBytes = Source::kBlockBytes;
  // Objects start on the second cache line, away from the count that destroying threads write.
  static constexpr size_t kHeaderBytes = 64;
  // The carving thread's reference: far above any object count, so destroys before the thread
  // moves on can never bring the count to 0.
  static constexpr int64_t kCarverBias = int64_t{1} << 62;

  struct Header {
    std::atomic<int64_t> refs{kCarverBias};
  };

  struct Kept {
    // Reserved, so that keeping a block never allocates.
    Kept() { blocks.reserve(Source::kKeptBlocks); }

    std::mutex mutex;
    std::vector<void*> blocks;  // guarded by mutex
  };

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
        end_ = reinterpret_cast<char*>(block_) + kBlockBytes;
      }
      void* room = next_;
      next_ += bytes;
      ++carved_;
      return room;
    }

    // Trades the carver's reference for one per object carved.
    void retire() noexcept {
      if (block_ != nullptr) {
        dropReferences(block_, kCarverBias - carved_);
      }
      block_ = nullptr;
      next_ = nullptr;
      end_ = nullptr;
      carved_ = 0;
    }

   private:
    Header* block_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    int64_t carved_ = 0;
  };

  struct ThreadCarver : Carver {
    ~ThreadCarver() { threadCarverGone = true; }
  };

  struct SharedCarver {
    std::mutex mutex;
    Carver carver;  // guarded by mutex
  };

  static inline std::atomic<size_t> blocksLive{0};
  static inline thread_local bool threadCarverGone = false;

  static Kept& keptList() {
    static auto* kept = new Kept;
    return *kept;
  }

  static SharedCarver& sharedCarver() {
    static auto* carver = new SharedCarver;
    return *carver;
  }

  static ThreadCarver& threadCarver() {
    static thread_local ThreadCarver carver;
    return carver;
  }

  static Header* newBlock() {
    void* memory = nullptr;
    {
      Kept& kept = keptList();
      std::lock_guard<std::mutex> guard(kept.mutex);
      if (!kept.blocks.empty()) {
        memory = kept.blocks.back();
        kept.blocks.pop_back();
      }
    }
    if (memory == nullptr) {
      memory = Source::obtain();
      blocksLive.fetch_add(1, std::memory_order_relaxed);
    }
    TESSEL_UNPOISON(memory, kBlockBytes);
    return new (memory) Header;
  }

  static void freeBlock(Header* block) noexcept {
    block->~Header();
    if (inForkedChild()) {
      return;
    }
    {
      Kept& kept = keptList();
      std::lock_guard<std::mutex> guard(kept.mutex);
      if (kept.blocks.size() < Source::kKeptBlocks) {
        TESSEL_POISON(block, kBlockBytes);
        kept.blocks.push_back(block);
        return;
      }
    }
    TESSEL_UNPOISON(block, kBlockBytes);
    Source::giveBack(block);
    blocksLive.fetch_sub(1, std::memory_order_relaxed);
  }

  static void dropReferences(Header* block, int64_t n) noexcept {
    if (block->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
      freeBlock(block);
    }
  }

  static Header* blockOf(const void* object) {
    return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(object) & ~(kBlockBytes - 1));
  }
};

}  // namespace libtessel::detail
