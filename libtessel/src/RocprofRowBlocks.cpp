#include "RocprofRowBlocks.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "CarvedStorage.h"

namespace libtessel::detail {
namespace {

constexpr size_t kBlocksPerRegion = kRowRegionBytes / kRowBlockBytes;

// The shared regions. Regions are aligned to their size, so a block finds its region from its
// own address.
class RowRegions {
 public:
  void* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (current_ == nullptr || carved_ == kBlocksPerRegion) {
      if (next_ == nullptr) {
        // Mapped without the lock: a mapping waits for the address-space lock.
        lock.unlock();
        char* mapped = static_cast<char*>(mapAligned(kRowRegionBytes));
        lock.lock();
        if (next_ != nullptr) {
          // Another thread mapped one meanwhile: one region in reserve is enough.
          lock.unlock();
          unmapAligned(mapped, kRowRegionBytes);
          lock.lock();
          continue;
        }
        next_ = mapped;
        continue;
      }
      char* done = current_;
      current_ = std::exchange(next_, nullptr);
      carved_ = 0;
      // Reserved before any block is handed out: giving back never allocates.
      blocksOut_.emplace(current_, 0);
      // A region whose blocks all came back while blocks were carved from it goes now.
      if (done != nullptr && blocksOut_.at(done) == 0) {
        blocksOut_.erase(done);
        lock.unlock();
        unmapAligned(done, kRowRegionBytes);
        lock.lock();
      }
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

  // Regions with blocks out or being carved, and the one in reserve.
  size_t mapped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocksOut_.size() + (next_ != nullptr ? 1 : 0);
  }

  size_t blocksOut() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t out = 0;
    for (const auto& [region, blocks] : blocksOut_) {
      out += blocks;
    }
    return out;
  }

 private:
  std::mutex mutex_;
  char* current_ = nullptr;  // guarded by mutex_; the region blocks are carved from
  size_t carved_ = 0;        // guarded by mutex_; blocks carved from current_
  // Mapped by a thread that needed a region, not carved from yet; guarded by mutex_.
  char* next_ = nullptr;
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

size_t rowBlocksOut() noexcept { return rowRegions().blocksOut(); }

void* allocateRowStorage(size_t bytes) { return RowStorage::allocate(bytes); }

void releaseRowStorage(const void* row, size_t bytes) noexcept { RowStorage::release(row, bytes); }

size_t liveRowBlocks() noexcept { return RowStorage::liveBlocks(); }

size_t cachedRowBlocks() { return RowStorage::keptBlocks(); }

}  // namespace libtessel::detail
