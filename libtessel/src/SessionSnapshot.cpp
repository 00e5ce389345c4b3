/*
 * Backs the epoch protocol with three pieces: a per-thread slot index taken from a 64-bit bitmap,
 * fences whose cost depends on whether membarrier could be registered, and the counters kept per
 * epoch parity. A thread's first Reader picks its slot for the thread's lifetime. The first
 * publish picks the fence mode, and each publish waits only on the counters of the parity it has
 * just retired.
 */
#include "SessionSnapshot.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <mutex>
#include <thread>

#include "ForkGuard.h"

namespace libtessel::internal {

namespace {

// Whether writers pay for the readers' store-load ordering with a process-wide barrier.
bool asymmetricFencesAvailable() {
  // The query and the registration run once per process; private expedited barriers may only be
  // issued after the registration has succeeded.
  static const bool available = [] {
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
}

// Set by the first publish, before any list is visible to readers.
std::atomic<bool> gAsymmetricFences{false};

void lightFence() {
  if (gAsymmetricFences.load(std::memory_order_relaxed)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void heavyFence() {
  if (gAsymmetricFences.load(std::memory_order_relaxed)) {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The calling thread's own slot index while it lives, or `shared` when all are taken.
class OwnedSlotIndex {
 public:
  static size_t current(size_t owned, size_t shared) {
    // Built on each thread's first call and destroyed at thread exit, which frees the slot for a
    // later thread.
    thread_local const OwnedSlotIndex index(owned, shared);
    return index.value_;
  }

  // In a forked child the slot is not given back: a parent thread may have held the lock.
  ~OwnedSlotIndex() {
    if (value_ != shared_ && !inForkedChild()) {
      std::lock_guard<std::mutex> lock(mutex());
      taken().reset(value_);
    }
  }
  OwnedSlotIndex(const OwnedSlotIndex&) = delete;
  OwnedSlotIndex& operator=(const OwnedSlotIndex&) = delete;

  // Guards the taken slots.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

 private:
  static constexpr size_t kMaxOwned = 64;

  OwnedSlotIndex(size_t owned, size_t shared) : value_(shared), shared_(shared) {
    std::lock_guard<std::mutex> lock(mutex());
    // Takes the lowest free index below both owned and 64; when none is free, value_ stays at
    // shared.
    for (size_t i = 0; i < owned && i < kMaxOwned; ++i) {
      if (!taken().test(i)) {
        taken().set(i);
        value_ = i;
        break;
      }
    }
  }
  static std::bitset<kMaxOwned>& taken() {
    static std::bitset<kMaxOwned> bits;  // guarded by mutex()
    return bits;
  }

  size_t value_;
  size_t shared_;
};

}  // namespace

SessionSnapshot::Reader::Reader(SessionSnapshot& snapshot) {
  const size_t index = OwnedSlotIndex::current(kOwnedSlots, kSharedSlot);
  Slot& slot = snapshot.slots_[index];
  owned_ = index != kSharedSlot;
  for (;;) {
    const uint64_t epoch = snapshot.epoch_.load(std::memory_order_relaxed);
    counter_ = &slot.active[epoch & 1];
    if (owned_) {
      // Only this thread writes an owned counter, so a plain load and store stand in for a
      // read-modify-write; the shared slot needs fetch_add.
      counter_->store(counter_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      lightFence();
    } else {
      counter_->fetch_add(1, std::memory_order_seq_cst);
    }
    // If the epoch moved after the parity was chosen, the writer may already have scanned this
    // counter, so the count is undone and taken again under the new parity.
    if (snapshot.epoch_.load(std::memory_order_seq_cst) == epoch) {
      break;
    }
    counter_->fetch_sub(1, std::memory_order_release);
  }
  list_ = snapshot.published_.load(std::memory_order_acquire);
}

SessionSnapshot::Reader::~Reader() {
  if (owned_) {
    // Release keeps this thread's reads of the list before the point where the writer's acquire
    // load sees the count drop.
    counter_->store(counter_->load(std::memory_order_relaxed) - 1, std::memory_order_release);
  } else {
    counter_->fetch_sub(1, std::memory_order_release);
  }
}

std::mutex& SessionSnapshot::slotLockForTesting() { return OwnedSlotIndex::mutex(); }

void SessionSnapshot::publish(List sessions) {
  if (asymmetricFencesAvailable()) {
    gAsymmetricFences.store(true, std::memory_order_relaxed);
  }
  std::unique_ptr<const List> next;
  // An empty list is published as null, so forEach returns before taking a slot.
  if (!sessions.empty()) {
    next = std::make_unique<const List>(std::move(sessions));
  }
  published_.store(next.get(), std::memory_order_seq_cst);
  // previous is the parity readers counted under before this advance: epoch 5 gives 1, and new
  // readers count under parity 0.
  const uint64_t previous = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1;
  heavyFence();
  for (Slot& slot : slots_) {
    while (slot.active[previous].load(std::memory_order_acquire) != 0) {
      std::this_thread::yield();
    }
  }
  // The previous list is freed only now, once no reader still counts under its parity.
  current_ = std::move(next);
}

}  // namespace libtessel::internal
