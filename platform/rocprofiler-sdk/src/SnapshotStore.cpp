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

// The calling thread's slot, which it keeps until it ends. Plain data in one place: a pin
// looks it up once.
struct ThreadSlot {
  SnapshotStore::Slot* slot = nullptr;
  // Set once the thread's thread-local objects are being destroyed: pins made after that
  // take a slot for their own span only.
  bool ending = false;
};
thread_local ThreadSlot tSlot;

// Hands the slot back when the thread ends.
struct SlotRelease {
  ~SlotRelease() {
    ThreadSlot& t = tSlot;
    t.ending = true;
    if (t.slot != nullptr && t.slot->depth == 0) {
      t.slot->owned.store(false, std::memory_order_release);
      t.slot = nullptr;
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
  ThreadSlot& t = tSlot;
  if (t.slot == nullptr) {
    t.slot = acquireSlot();
    if (!t.ending) {
      tRelease.armed = true;
    }
  }
  Slot* slot = t.slot;
  if (slot->depth++ == 0) {
    // Sequentially consistent with publish: either the writer's scan sees this epoch, or the
    // load below sees the writer's snapshot.
    slot->epoch.store(epoch_.load());
  }
  return current_.load();
}

void SnapshotStore::unpin() noexcept {
  ThreadSlot& t = tSlot;
  Slot* slot = t.slot;
  if (--slot->depth != 0) {
    return;
  }
  slot->epoch.store(0, std::memory_order_release);
  if (t.ending) {
    slot->owned.store(false, std::memory_order_release);
    t.slot = nullptr;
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
