#include "RocprofActivityStorage.h"

#include <sys/mman.h>

#include <cstdint>

#include "CarvedStorage.h"

namespace libtessel::detail {
namespace {

// Slabs mapped apart from the heap. A few emptied ones are kept for the next trace: a small
// trace then faults in no new pages, and a large one gives most of its memory back when it goes.
struct ActivitySlabSource {
  static constexpr size_t kBlockBytes = kActivitySlabBytes;
  static constexpr size_t kKeptBlocks = kKeptActivitySlabs;

  // Maps twice the size and trims it, so that the slab is aligned to its size.
  static void* obtain() {
    void* mapped =
        mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::bad_alloc();
    }
    auto* start = static_cast<char*>(mapped);
    auto* slab = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kBlockBytes - 1) &
                                         ~(kBlockBytes - 1));
    char* const end = start + 2 * kBlockBytes;
    if (slab != start) {
      munmap(start, static_cast<size_t>(slab - start));
    }
    if (slab + kBlockBytes != end) {
      munmap(slab + kBlockBytes, static_cast<size_t>(end - slab - kBlockBytes));
    }
    return slab;
  }
  static void giveBack(void* slab) noexcept { munmap(slab, kBlockBytes); }
};

using ActivityStorage = CarvedStorage<ActivitySlabSource>;

}  // namespace

void* allocateActivityStorage(size_t bytes) { return ActivityStorage::allocate(bytes); }

void releaseActivityStorage(const void* activity, size_t bytes) noexcept {
  ActivityStorage::release(activity, bytes);
}

void retireActivityStorage() noexcept { ActivityStorage::retire(); }

size_t mappedActivitySlabs() noexcept { return ActivityStorage::liveBlocks(); }

}  // namespace libtessel::detail
