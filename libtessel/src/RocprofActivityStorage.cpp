#include "RocprofActivityStorage.h"

#include "CarvedStorage.h"

namespace libtessel::detail {
namespace {

// Slabs mapped apart from the heap. A few emptied ones are kept for the next trace: a small
// trace then faults in no new pages, and a large one gives most of its memory back when it goes.
struct ActivitySlabSource {
  static constexpr size_t kBlockBytes = kActivitySlabBytes;
  static constexpr size_t kKeptBlocks = kKeptActivitySlabs;

  static void* obtain() { return mapAligned(kBlockBytes); }
  static void giveBack(void* slab) noexcept { unmapAligned(slab, kBlockBytes); }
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
