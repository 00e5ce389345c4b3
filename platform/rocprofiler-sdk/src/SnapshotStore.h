// Publishes the SDK's snapshot of running services to lock-free readers and frees the
// snapshots it replaces once no reader can still hold them.
//
// Readers are HIP calls on any thread: a call pins the current snapshot at its enter and
// keeps it until its exit, and its GPU work pins again meanwhile (pins nest). The writer is
// the SDK, under its mutex, whenever a context, service or running state changes.
//
// Design: each reading thread owns a slot that holds, while the thread has a pin, the
// publication epoch it saw when its outermost pin began (0 when it holds none). Publishing
// makes the new snapshot current, then advances the epoch, so the snapshot it replaced is
// retired with the new epoch as its tag: only a reader whose slot shows an older epoch can
// hold it. Every publication frees the retired snapshots that no slot holds back. A pin
// costs stores to the thread's own slot only; a reader that stays inside one call holds
// back only the snapshots replaced since that call began.
//
// One instance, the SDK's, never destroyed; slots are reused after their threads end and are
// never freed, so threads may read during process exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rocprofsim::detail {

struct Snapshot;

class SnapshotStore {
 public:
  // The current snapshot, valid on this thread until the matching unpin. Never null once
  // something was published. Lock-free.
  const Snapshot* pin() noexcept;
  void unpin() noexcept;

  // Makes `next` current and frees what no pin holds any more. One writer at a time.
  void publish(std::unique_ptr<const Snapshot> next);
  // The snapshots not freed yet: the current one and replaced ones still held back. Writer
  // side, like publish.
  std::size_t live() const { return retired_.size() + 1; }

  struct Slot;

 private:
  struct Retired {
    std::unique_ptr<const Snapshot> snapshot;
    std::uint64_t epoch;  // the first epoch in which it was no longer current
  };

  Slot* acquireSlot() noexcept;
  void reclaim();

  std::atomic<const Snapshot*> current_{nullptr};
  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<Slot*> slots_{nullptr};      // a list that only grows
  std::unique_ptr<const Snapshot> owned_;  // the current snapshot; writer side
  std::vector<Retired> retired_;           // writer side
};

// Pins the current snapshot for a scope.
class SnapshotPin {
 public:
  explicit SnapshotPin(SnapshotStore& store) noexcept : store_(store), snapshot_(store.pin()) {}
  ~SnapshotPin() { store_.unpin(); }
  SnapshotPin(const SnapshotPin&) = delete;
  SnapshotPin& operator=(const SnapshotPin&) = delete;

  const Snapshot& operator*() const noexcept { return *snapshot_; }
  const Snapshot* operator->() const noexcept { return snapshot_; }

 private:
  SnapshotStore& store_;
  const Snapshot* snapshot_;
};

}  // namespace rocprofsim::detail
