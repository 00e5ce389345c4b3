#include "SnapshotStore.h"

#include <algorithm>
#include <limits>

#include "Sdk.h"

namespace rocprofsim::detail {

struct alignas(64) SnapshotStore::Slot {
  // The epoch seen when the outermost pin began; 0 while no pin is held.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> owned{true};
  unsigned depth = 0;  // only the owning thread touches it
  Slot* next = nullptr;
};

namespace {

// The calling thread's slot; it keeps it until the thread ends.
thread_local SnapshotStore::Slot* tSlot = nullptr;
// Set once the thread's thread-local objects are being destroyed: pins made after that take
// a slot for their own span only.
thread_local bool tThreadEnding = false;

struct SlotRelease {
  ~SlotRelease() {
    tThreadEnding = true;
    if (tSlot != nullptr && tSlot->depth == 0) {
      tSlot->owned.store(false, std::memory_order_release);
      tSlot = nullptr;
    }
  }
  bool armed = false;
};
thread_local SlotRelease tRelease;

}  // namespace

SnapshotStore::Slot* SnapshotStore::acquireSlot() noexcept {
  for (Slot* slot = slots_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    bool owned = false;
    if (!slot->owned.load(std::memory_order_relaxed) &&
        slot->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
      return slot;
    }
  }
  auto* slot = new Slot;
  slot->next = slots_.load(std::memory_order_relaxed);
  while (!slots_.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
  return slot;
}

const Snapshot* SnapshotStore::pin() noexcept {
  Slot* slot = tSlot;
  if (slot == nullptr) {
    slot = acquireSlot();
    tSlot = slot;
    if (!tThreadEnding) {
      tRelease.armed = true;
    }
  }
  if (slot->depth++ == 0) {
    // Sequentially consistent with publish: either the writer's scan sees this epoch, or the
    // load below sees the writer's snapshot.
    slot->epoch.store(epoch_.load());
  }
  return current_.load();
}

void SnapshotStore::unpin() noexcept {
  Slot* slot = tSlot;
  if (--slot->depth != 0) {
    return;
  }
  slot->epoch.store(0, std::memory_order_release);
  if (tThreadEnding) {
    slot->owned.store(false, std::memory_order_release);
    tSlot = nullptr;
  }
}

void SnapshotStore::publish(std::unique_ptr<const Snapshot> next) {
  current_.store(next.get());
  const std::uint64_t epoch = epoch_.fetch_add(1) + 1;
  if (owned_ != nullptr) {
    retired_.push_back(Retired{std::move(owned_), epoch});
  }
  owned_ = std::move(next);
  reclaim();
}

void SnapshotStore::reclaim() {
  std::uint64_t oldestPinned = std::numeric_limits<std::uint64_t>::max();
  for (Slot* slot = slots_.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    if (const std::uint64_t epoch = slot->epoch.load(); epoch != 0) {
      oldestPinned = std::min(oldestPinned, epoch);
    }
  }
  // A reader that began in the retirement epoch or later saw the replacement.
  retired_.erase(
      std::remove_if(retired_.begin(), retired_.end(),
                     [oldestPinned](const Retired& r) { return r.epoch <= oldestPinned; }),
      retired_.end());
}

}  // namespace rocprofsim::detail
