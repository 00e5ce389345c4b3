// The kernel dispatches whose buffer record has not arrived yet, by dispatch id.
//
// The tracer adds an id at every kernel enqueue (on the application thread), removes it when
// the dispatch's record comes (on the SDK's delivery thread) and polls the count when logging
// stops. Ids go to a shard chosen by the enqueuing thread, which the record names too, so the
// enqueues of different threads rarely share a shard or a cache line; a removal that does
// not find its id there looks in every shard. Each shard has its own mutex and an
// open-addressing table that reuses its slots, so no call allocates once the tables have
// grown to the dispatches in flight. Thread-safe; size() and clear() see each shard at a time
// of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace libtessel::detail {

class PendingDispatches {
 public:
  // A dispatch id and its enqueuing thread's id.
  struct Dispatch {
    uint64_t thread;
    uint64_t id;
  };

  void insert(uint64_t thread, uint64_t id);
  // Removing an id that is not there does nothing. Consecutive ids of one thread are removed
  // under one lock.
  void erase(const Dispatch* dispatches, size_t count);
  void erase(uint64_t thread, uint64_t id) {
    const Dispatch dispatch{thread, id};
    erase(&dispatch, 1);
  }
  size_t size();
  void clear();

 private:
  // Linear probing with backward-shift removal; a slot holds id + 1, 0 marks it free, and
  // the one id whose successor wraps to 0 has a flag of its own.
  class Table {
   public:
    void insert(uint64_t id);
    // False when the id is not there.
    bool erase(uint64_t id);
    size_t size() const { return size_ + (hasLast_ ? 1 : 0); }
    void clear();

   private:
    size_t home(uint64_t key) const;
    void grow();

    std::vector<uint64_t> slots_;
    size_t size_ = 0;
    bool hasLast_ = false;
  };

  struct alignas(64) Shard {
    std::mutex mutex;
    Table ids;  // guarded by mutex
  };

  static constexpr size_t kShardBits = 6;

  Shard& shardOf(uint64_t thread);
  // Looks for an id that its thread's shard does not hold in every other shard.
  void eraseElsewhere(const Shard& home, uint64_t id);

  std::array<Shard, size_t{1} << kShardBits> shards_;
};

}  // namespace libtessel::detail
