// The profiler core's list of child sessions as application threads see it.
//
// Correlation-id pushes and pops and dynamic toggles walk the sessions on application threads,
// on the hot path around every framework operation, without the core's mutex; request set-up
// and reset replace the sessions under that mutex. The core publishes each new list here, and
// publish() returns only once no thread still walks the previous one, so the sessions of that
// list may then be destroyed.
//
// Design: a reader counts itself in a per-thread slot under the current epoch, re-checks the
// epoch, then reads the list; a writer swaps the list, advances the epoch and waits until the
// previous epoch's counts drain. Each thread owns a slot of its own (64 of them; threads beyond
// share one more slot with atomic read-modify-writes), so readers touch no shared cache line and
// take no lock. The store-then-load ordering both sides need is paid by the writer with a
// process-wide barrier (membarrier) where the kernel offers one, so a reader only needs a
// compiler barrier; otherwise readers use a full fence.
//
// Thread-safety: forEach from any number of threads; publish from one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libtessel/IActivityProfiler.h"

namespace libtessel::internal {

class SessionSnapshot {
 public:
  using List = std::vector<IActivityProfilerSession*>;

  SessionSnapshot() = default;
  SessionSnapshot(const SessionSnapshot&) = delete;
  SessionSnapshot& operator=(const SessionSnapshot&) = delete;

  // Makes `sessions` (empty: none) the list readers see, and waits until no reader still holds
  // the previous one.
  void publish(List sessions);

  // The lock under which threads take and give back their own slots, for tests that hold it.
  static std::mutex& slotLockForTesting();

  // Calls f on each published session in order. Lock-free and allocation-free.
  template <typename F>
  void forEach(F&& f) {
    if (published_.load(std::memory_order_acquire) == nullptr) {
      return;
    }
    const Reader reader(*this);
    if (const List* list = reader.list()) {
      for (IActivityProfilerSession* session : *list) {
        f(*session);
      }
    }
  }

 private:
  struct alignas(64) Slot {
    std::array<std::atomic<int64_t>, 2> active{};  // readers inside, per epoch parity
  };
  static constexpr size_t kOwnedSlots = 64;
  static constexpr size_t kSharedSlot = kOwnedSlots;

  // Pins the published list for the calling thread while it lives.
  class Reader {
   public:
    explicit Reader(SessionSnapshot& snapshot);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const List* list() const { return list_; }

   private:
    std::atomic<int64_t>* counter_ = nullptr;
    bool owned_ = false;
    const List* list_ = nullptr;
  };

  std::array<Slot, kOwnedSlots + 1> slots_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<const List*> published_{nullptr};
  std::unique_ptr<const List> current_;  // owned by the single writer
};

}  // namespace libtessel::internal
