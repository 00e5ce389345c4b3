/*
 * Keeps pending dispatch ids in 64 mutex-guarded shards, chosen by a hash of the enqueuing thread;
 * each shard holds a linear-probing table of id + 1 keys plus a flag for the largest id. insert
 * locks one shard. erase walks the batch in runs of one thread under one lock per run; when a run
 * misses an id, it drops that lock and searches the other shards. size and clear lock each shard
 * in turn.
 */
#include "RocprofPendingDispatches.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace libtessel::detail {
namespace {

constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();
constexpr size_t kFirstCapacity = 16;

// Shard choice uses the top bits of this hash and slot choice uses bits from 7 up, so they are
// drawn from different bits.
uint64_t mix(uint64_t id) { return (id ^ (id >> 31)) * 0x9E3779B97F4A7C15ULL; }

}  // namespace

inline size_t PendingDispatches::Table::home(uint64_t key) const {
  // The mask relies on the slot count being a power of two: it starts at 16 and only doubles.
  return static_cast<size_t>(mix(key) >> 7) & (slots_.size() - 1);
}

void PendingDispatches::Table::grow() {
  // Reinsertion passes key - 1 because insert adds 1 again. It never grows again: 8 keys moved
  // into 32 slots stay at most half full.
  std::vector<uint64_t> old(slots_.empty() ? kFirstCapacity : slots_.size() * 2, 0);
  old.swap(slots_);
  size_ = 0;
  for (const uint64_t key : old) {
    if (key != 0) {
      insert(key - 1);
    }
  }
}

void PendingDispatches::Table::insert(uint64_t id) {
  if (id == kLastId) {
    hasLast_ = true;
    return;
  }
  // At most half full, so probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) {
    grow();
  }
  const uint64_t key = id + 1;
  const size_t mask = slots_.size() - 1;
  // The scan always ends, since at least half the slots are free.
  for (size_t i = home(key);; i = (i + 1) & mask) {
    if (slots_[i] == key) {
      return;
    }
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++size_;
      return;
    }
  }
}

bool PendingDispatches::Table::erase(uint64_t id) {
  if (id == kLastId) {
    return std::exchange(hasLast_, false);
  }
  if (size_ == 0) {
    return false;
  }
  const uint64_t key = id + 1;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(key);
  while (slots_[hole] != key) {
    if (slots_[hole] == 0) {
      return false;
    }
    hole = (hole + 1) & mask;
  }
  // Shift later members of the probe run back so that no lookup meets a gap before them.
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t want = home(slots_[next]);
    // The entry at next moves into hole only if its home is not in (hole, next]. With mask 15,
    // hole 3 and next 5: home 4 gives 1 < 2, so it stays; home 2 gives 3 >= 2, so it moves.
    if (((next - want) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
  --size_;
  return true;
}

void PendingDispatches::Table::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  size_ = 0;
  hasLast_ = false;
}

PendingDispatches::Shard& PendingDispatches::shardOf(uint64_t thread) {
  return shards_[mix(thread) >> (64 - kShardBits)];
}

void PendingDispatches::insert(uint64_t thread, uint64_t id) {
  Shard& shard = shardOf(thread);
  std::lock_guard<std::mutex> guard(shard.mutex);
  shard.ids.insert(id);
}

void PendingDispatches::erase(const Dispatch* dispatches, size_t count) {
  size_t i = 0;
  while (i < count) {
    const uint64_t thread = dispatches[i].thread;
    Shard& home = shardOf(thread);
    size_t missing = count;
    {
      std::lock_guard<std::mutex> guard(home.mutex);
      for (; i < count && dispatches[i].thread == thread; ++i) {
        if (!home.ids.erase(dispatches[i].id)) {
          // i++ resumes the loop after the missed entry. The shard lock is released before
          // eraseElsewhere, so no two shard locks are ever held together.
          missing = i++;
          break;
        }
      }
    }
    if (missing != count) {
      eraseElsewhere(home, dispatches[missing].id);
    }
  }
}

void PendingDispatches::eraseElsewhere(const Shard& home, uint64_t id) {
  for (Shard& shard : shards_) {
    if (&shard == &home) {
      continue;
    }
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (shard.ids.erase(id)) {
      return;
    }
  }
}

size_t PendingDispatches::size() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    n += shard.ids.size();
  }
  return n;
}

void PendingDispatches::clear() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.ids.clear();
  }
}

}  // namespace libtessel::detail
