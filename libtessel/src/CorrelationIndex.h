// The first activity seen under each correlation id of one trace: post-processing pairs a
// runtime call with its GPU operation through it.
//
// The ids of one trace are nearly consecutive, so the index is a table from the first id seen,
// 8 bytes per id and no allocation per entry; an id that would stretch the table far beyond
// its entries (a lower id, or one far ahead) goes to a hash map instead. Owned by the profiler
// core and used under its mutex; not thread-safe.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libtessel/ITraceActivity.h"

namespace libtessel::internal {

class CorrelationIndex {
 public:
  // Stores `activity` (not null) under `id` unless an activity is there already; returns the
  // activity stored under `id` and whether it is the one given.
  std::pair<const ITraceActivity*, bool> tryEmplace(int64_t id, const ITraceActivity* activity);
  // Room for this many ids from the first one without moving the table; room never written
  // costs no memory.
  void reserve(size_t ids) { table_.reserve(ids); }
  // Forgets every entry and releases the memory.
  void clear();

 private:
  // The table's slot of `id`, grown to reach it while it stays within bounds; null when the
  // id belongs in the hash map.
  const ITraceActivity** slot(int64_t id);

  int64_t firstId_ = 0;
  size_t entries_ = 0;
  std::vector<const ITraceActivity*> table_;  // null: no entry
  std::unordered_map<int64_t, const ITraceActivity*> sparse_;
};

}  // namespace libtessel::internal
