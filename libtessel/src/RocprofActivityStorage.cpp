#include "RocprofActivityStorage.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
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

constexpr size_t kSlabBytes = kActivitySlabBytes;
// Activities start on the second cache line, away from the count that destroying threads write.
constexpr size_t kHeaderBytes = 64;
// The carving thread's reference: far above any activity count, so destroys before the thread
// moves on can never bring the count to 0.
constexpr int64_t kCarverBias = int64_t{1} << 62;
// Emptied slabs kept mapped for the next trace: a small trace then faults in no new pages,
// and a large one gives most of its memory back when it goes.
constexpr size_t kKeptSlabs = kKeptActivitySlabs;

struct SlabHeader {
  std::atomic<int64_t> refs{kCarverBias};
};

std::atomic<size_t> slabsMapped{0};

struct KeptSlabs {
  // Reserved, so that giving a slab back never allocates.
  KeptSlabs() { slabs.reserve(kKeptSlabs); }

  std::mutex mutex;
  std::vector<void*> slabs;  // guarded by mutex
};

KeptSlabs& keptSlabs() {
  static auto* kept = new KeptSlabs;
  return *kept;
}

// A slab aligned to its size, so that an activity finds its slab's header from its address.
void* mapSlab() {
  void* mapped =
      mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    throw std::bad_alloc();
  }
  auto* start = static_cast<char*>(mapped);
  auto* slab = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kSlabBytes - 1) &
                                       ~(kSlabBytes - 1));
  char* const end = start + 2 * kSlabBytes;
  if (slab != start) {
    munmap(start, static_cast<size_t>(slab - start));
  }
  if (slab + kSlabBytes != end) {
    munmap(slab + kSlabBytes, static_cast<size_t>(end - slab - kSlabBytes));
  }
  slabsMapped.fetch_add(1, std::memory_order_relaxed);
  return slab;
}

SlabHeader* newSlab() {
  void* memory = nullptr;
  {
    KeptSlabs& kept = keptSlabs();
    std::lock_guard<std::mutex> guard(kept.mutex);
    if (!kept.slabs.empty()) {
      memory = kept.slabs.back();
      kept.slabs.pop_back();
    }
  }
  if (memory == nullptr) {
    memory = mapSlab();
  }
  TESSEL_UNPOISON(memory, kSlabBytes);
  return new (memory) SlabHeader;
}

void freeSlab(SlabHeader* slab) {
  slab->~SlabHeader();
  {
    KeptSlabs& kept = keptSlabs();
    std::lock_guard<std::mutex> guard(kept.mutex);
    if (kept.slabs.size() < kKeptSlabs) {
      TESSEL_POISON(slab, kSlabBytes);
      kept.slabs.push_back(slab);
      return;
    }
  }
  TESSEL_UNPOISON(slab, kSlabBytes);
  munmap(slab, kSlabBytes);
  slabsMapped.fetch_sub(1, std::memory_order_relaxed);
}

void dropReferences(SlabHeader* slab, int64_t n) {
  if (slab->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    freeSlab(slab);
  }
}

SlabHeader* slabOf(const void* activity) {
  return reinterpret_cast<SlabHeader*>(reinterpret_cast<uintptr_t>(activity) & ~(kSlabBytes - 1));
}

class Carver {
 public:
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() { retire(); }

  void* allocate(size_t bytes) {
    if (static_cast<size_t>(end_ - next_) < bytes) {
      retire();
      slab_ = newSlab();
      next_ = reinterpret_cast<char*>(slab_) + kHeaderBytes;
      end_ = reinterpret_cast<char*>(slab_) + kSlabBytes;
    }
    void* room = next_;
    next_ += bytes;
    ++carved_;
    return room;
  }

  // Trades the carver's reference for one per activity carved.
  void retire() noexcept {
    if (slab_ != nullptr) {
      dropReferences(slab_, kCarverBias - carved_);
    }
    slab_ = nullptr;
    next_ = nullptr;
    end_ = nullptr;
    carved_ = 0;
  }

 private:
  SlabHeader* slab_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t carved_ = 0;
};

thread_local bool threadCarverGone = false;

struct ThreadCarver : Carver {
  ~ThreadCarver() { threadCarverGone = true; }
};

// For activities made while the thread's own carver is already destroyed (thread exit).
struct SharedCarver {
  std::mutex mutex;
  Carver carver;  // guarded by mutex
};

SharedCarver& sharedCarver() {
  static auto* carver = new SharedCarver;
  return *carver;
}

ThreadCarver& threadCarver() {
  static thread_local ThreadCarver carver;
  return carver;
}

}  // namespace

void* allocateActivityStorage(size_t bytes) {
  if (!threadCarverGone) {
    return threadCarver().allocate(bytes);
  }
  SharedCarver& shared = sharedCarver();
  std::lock_guard<std::mutex> guard(shared.mutex);
  return shared.carver.allocate(bytes);
}

void releaseActivityStorage(const void* activity, size_t bytes) noexcept {
  TESSEL_POISON(activity, bytes);
  dropReferences(slabOf(activity), 1);
}

void retireActivityStorage() noexcept {
  if (!threadCarverGone) {
    threadCarver().retire();
  }
}

size_t mappedActivitySlabs() noexcept { return slabsMapped.load(std::memory_order_relaxed); }

}  // namespace libtessel::detail
