#include "RocprofRowBlocks.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "CarvedStorage.h"

namespace libtessel::detail {
namespace {

constexpr size_t kBlocksPerRegion = kRowRegionBytes / kRowBlockBytes;

// The shared regions. Regions are aligned to their size, so a block finds its region from its
// own address.
class RowRegions {
 public:
  void* take() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_ == nullptr || carved_ == kBlocksPerRegion) {
      current_ = static_cast<char*>(mapAligned(kRowRegionBytes));
      carved_ = 0;
      // Reserved in the map before any block is handed out: giving back never allocates.
      blocksOut_.emplace(current_, 0);
    }
    void* block = current_ + carved_ * kRowBlockBytes;
    ++carved_;
    ++blocksOut_[current_];
    TESSEL_UNPOISON(block, kRowBlockBytes);
    return block;
  }

  void giveBack(void* block) noexcept {
    TESSEL_POISON(block, kRowBlockBytes);
    auto* region =
        reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(block) & ~(kRowRegionBytes - 1));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto it = blocksOut_.find(region);
      if (--it->second > 0 || region == current_) {
        return;
      }
      blocksOut_.erase(it);
    }
    unmapAligned(region, kRowRegionBytes);
  }

  size_t mapped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocksOut_.size();
  }

 private:
  std::mutex mutex_;
  char* current_ = nullptr;  // guarded by mutex_; the region blocks are carved from
  size_t carved_ = 0;        // guarded by mutex_; blocks carved from current_
  // Blocks out of each mapped region; guarded by mutex_.
  std::unordered_map<char*, size_t> blocksOut_;
};

RowRegions& rowRegions() {
  static auto* regions = new RowRegions;
  return *regions;
}

struct RowBlockSource {
  static constexpr size_t kBlockBytes = kRowBlockBytes;
  static constexpr size_t kKeptBlocks = kKeptRowBlocks;

  static void* obtain() { return takeRowBlock(); }
  static void giveBack(void* block) noexcept { giveBackRowBlock(block); }
};

using RowStorage = CarvedStorage<RowBlockSource>;

}  // namespace

void* takeRowBlock() { return rowRegions().take(); }

void giveBackRowBlock(void* block) noexcept { rowRegions().giveBack(block); }

size_t mappedRowRegions() noexcept { return rowRegions().mapped(); }

void* allocateRowStorage(size_t bytes) { return RowStorage::allocate(bytes); }

void releaseRowStorage(const void* row, size_t bytes) noexcept { RowStorage::release(row, bytes); }

size_t liveRowBlocks() noexcept { return RowStorage::liveBlocks(); }

size_t cachedRowBlocks() { return RowStorage::keptBlocks(); }

}  // namespace libtessel::detail
