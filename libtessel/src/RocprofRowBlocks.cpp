#include "RocprofRowBlocks.h"

#include <cstdlib>

#include "CarvedStorage.h"

namespace libtessel::detail {
namespace {

// Heap blocks: up to 256 freed ones are kept, so that a trace's rows land on pages touched
// before instead of faulting in fresh ones.
struct RowBlockSource {
  static constexpr size_t kBlockBytes = kRowBlockBytes;
  static constexpr size_t kKeptBlocks = 256;

  static void* obtain() {
    void* memory = std::aligned_alloc(kBlockBytes, kBlockBytes);
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
    return memory;
  }
  static void giveBack(void* block) noexcept { std::free(block); }
};

using RowStorage = CarvedStorage<RowBlockSource>;

}  // namespace

void* allocateRowStorage(size_t bytes) { return RowStorage::allocate(bytes); }

void releaseRowStorage(const void* row, size_t bytes) noexcept { RowStorage::release(row, bytes); }

size_t liveRowBlocks() noexcept { return RowStorage::liveBlocks(); }

size_t cachedRowBlocks() { return RowStorage::keptBlocks(); }

}  // namespace libtessel::detail
