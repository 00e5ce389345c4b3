// Lookups by correlation id for one trace's post-processing: the first activity seen under each
// id (the profiler core pairs a runtime call with its GPU operation through it), and the table
// of slots by id that it and the GPU facade's call streams are built on.
//
// The ids of one trace are nearly consecutive, so a table from the first id seen costs 8 bytes
// per id and no allocation per entry; an id that would stretch the table far beyond its entries
// (a lower id, or one far ahead) goes to a hash map instead. Owned by the profiler core or the
// facade's processing and used on one thread; not thread-safe.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libtessel/ITraceActivity.h"

namespace libtessel::internal {

// Slots of T by id, a new slot holding T{}.
template <typename T>
class DenseIdTable {
 public:
  // The slot of `id`, the table grown to reach it while it stays within a few times its
  // entries; null when the id belongs in the caller's hash map.
  T* slot(int64_t id) {
    if (table_.empty()) {
      firstId_ = id;
    }
    if (id < firstId_) {
      return nullptr;
    }
    const uint64_t offset = offsetOf(id);
    if (offset >= table_.size()) {
      if (offset >= (entries_ + 1) * kSlotsPerEntry + kSlack) {
        return nullptr;
      }
      table_.resize(offset + kGrowth);
    }
    return &table_[offset];
  }
  // The slot of `id` if the table reaches it, else null; never grows.
  const T* find(int64_t id) const {
    if (table_.empty() || id < firstId_ || offsetOf(id) >= table_.size()) {
      return nullptr;
    }
    return &table_[offsetOf(id)];
  }
  // Says that a slot was filled: the table may reach further as its entries grow.
  void countEntry() { ++entries_; }
  // Room for this many ids from the first one without moving the table; room never written
  // costs no memory.
  void reserve(size_t ids) { table_.reserve(ids); }
  // Forgets every slot and releases the memory.
  void clear() {
    table_ = {};
    entries_ = 0;
    firstId_ = 0;
  }

 private:
  // The table may reach this many slots per entry, plus a fixed allowance: its memory stays
  // within a few times that of the entries.
  static constexpr size_t kSlotsPerEntry = 4;
  static constexpr size_t kSlack = size_t{1} << 16;
  // Slots added past a new id at a time: a page of them. The vector itself grows its room
  // geometrically, so the table never fills twice the slots it needs.
  static constexpr size_t kGrowth = 512;

  uint64_t offsetOf(int64_t id) const {
    return static_cast<uint64_t>(id) - static_cast<uint64_t>(firstId_);
  }

  int64_t firstId_ = 0;
  size_t entries_ = 0;
  std::vector<T> table_;
};

class CorrelationIndex {
 public:
  // Stores `activity` (not null) under `id` unless an activity is there already; returns the
  // activity stored under `id` and whether it is the one given.
  std::pair<const ITraceActivity*, bool> tryEmplace(int64_t id, const ITraceActivity* activity);
  // Room for this many ids from the first one; see DenseIdTable::reserve.
  void reserve(size_t ids) { table_.reserve(ids); }
  // Forgets every entry and releases the memory.
  void clear();

 private:
  DenseIdTable<const ITraceActivity*> table_;  // null: no entry
  std::unordered_map<int64_t, const ITraceActivity*> sparse_;
};

}  // namespace libtessel::internal
