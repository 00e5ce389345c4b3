#include "RocprofRowBlocks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "CarvedStorage.h"
#include "ForkGuard.h"

namespace libtessel::detail {
namespace {

constexpr size_t kBlocksPerRegion = kRowRegionBytes / kRowBlockBytes;
constexpr std::chrono::milliseconds kRetryAfterFailure{1};

// The shared regions. Regions are aligned to their size, so a block finds its region from its
// own address.
class RowRegions {
 public:
  void* take() {
    Stripe& stripe = stripes_[threadStripe()];
    std::unique_lock<std::mutex> lock(mutex_);
    while (stripe.current == nullptr || stripe.carved == kBlocksPerRegion) {
      if (reserved_ == 0) {
        refill(lock);
        continue;
      }
      // Reserved before any block is handed out, so that giving back never allocates, and
      // before anything changes, so that a failure here loses nothing.
      blocksOut_.emplace(reserve_[reserved_ - 1], 0);
      char* done = stripe.current;
      stripe.current = reserve_[--reserved_];
      stripe.carved = 0;
      // A region whose blocks all came back while blocks were carved from it goes now.
      if (done != nullptr && blocksOut_.at(done) == 0) {
        blocksOut_.erase(done);
        lock.unlock();
        unmapAligned(done, kRowRegionBytes);
        lock.lock();
      }
    }
    void* block = stripe.current + stripe.carved * kRowBlockBytes;
    ++stripe.carved;
    ++blocksOut_[stripe.current];
    TESSEL_UNPOISON(block, kRowBlockBytes);
    return block;
  }

  void giveBack(void* block) noexcept {
    // A parent thread may have held mutex_ at the fork; the block goes with the child.
    if (inForkedChild()) {
      return;
    }
    TESSEL_POISON(block, kRowBlockBytes);
    auto* region =
        reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(block) & ~(kRowRegionBytes - 1));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const auto it = blocksOut_.find(region);
      if (--it->second > 0 || beingCarved(region)) {
        return;
      }
      blocksOut_.erase(it);
    }
    unmapAligned(region, kRowRegionBytes);
  }

  // Regions with blocks out or being carved, and those in reserve.
  size_t mapped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocksOut_.size() + reserved_;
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
  // Maps the next regions into the reserve, letting the lock go meanwhile: a mapping waits
  // for the address-space lock. One thread maps for all; the others wait for its regions. Once
  // a mapping failed, none is tried for kRetryAfterFailure: threads out of memory then fail at
  // once instead of waiting on each other's failing attempts.
  void refill(std::unique_lock<std::mutex>& lock) {
    if (mapping_) {
      mapped_.wait(lock, [this] { return !mapping_; });
      return;
    }
    if (std::chrono::steady_clock::now() < retryAfter_) {
      lock.unlock();  // not held while the exception unwinds
      throw std::bad_alloc();
    }
    mapping_ = true;
    lock.unlock();
    std::pair<char*, size_t> regions;
    try {
      regions = mapRegions();
    } catch (const std::bad_alloc&) {
      lock.lock();
      mapping_ = false;
      retryAfter_ = std::chrono::steady_clock::now() + kRetryAfterFailure;
      mapped_.notify_all();
      lock.unlock();
      throw;
    }
    lock.lock();
    mapping_ = false;
    mapped_.notify_all();
    const auto [mapped, count] = regions;
    for (size_t i = 0; i < count; ++i) {
      reserve_[i] = mapped + (count - 1 - i) * kRowRegionBytes;
    }
    reserved_ = count;
  }

  // kRowRegionsPerMapping regions and their count, or one when the system grants no more (an
  // address-space limit close by): rows go on being stored while one more region fits.
  static std::pair<char*, size_t> mapRegions() {
    try {
      return {static_cast<char*>(mapAligned(kRowRegionBytes, kRowRegionsPerMapping)),
              kRowRegionsPerMapping};
    } catch (const std::bad_alloc&) {
      return {static_cast<char*>(mapAligned(kRowRegionBytes)), 1};
    }
  }

  // The region a stripe's threads carve blocks from, and how many they carved.
  struct Stripe {
    char* current = nullptr;
    size_t carved = 0;
  };

  // Threads are dealt out over the stripes once each.
  static size_t threadStripe() {
    static std::atomic<size_t> dealt{0};
    thread_local const size_t stripe =
        dealt.fetch_add(1, std::memory_order_relaxed) % kRowRegionStripes;
    return stripe;
  }

  bool beingCarved(const char* region) const {
    for (const Stripe& stripe : stripes_) {
      if (stripe.current == region) {
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::array<Stripe, kRowRegionStripes> stripes_;  // guarded by mutex_
  // Regions mapped and not carved from yet, and whether a thread is mapping more; guarded
  // by mutex_.
  std::array<char*, kRowRegionsPerMapping> reserve_{};
  size_t reserved_ = 0;
  bool mapping_ = false;
  std::condition_variable mapped_;
  std::chrono::steady_clock::time_point retryAfter_;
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

std::mutex& keptRowBlocksLockForTesting() { return RowStorage::keptLockForTesting(); }

}  // namespace libtessel::detail
