#include "CorrelationIndex.h"

namespace libtessel::internal {

namespace {

// The table may reach this many slots per entry, plus a fixed allowance, before ids go to
// the hash map: its memory stays within a few times that of the entries.
constexpr size_t kSlotsPerEntry = 4;
constexpr size_t kSlack = size_t{1} << 16;
// Slots added past a new id at a time: a page of them. The vector itself grows its room
// geometrically, so the table never fills twice the slots it needs.
constexpr size_t kGrowth = 512;

}  // namespace

const ITraceActivity** CorrelationIndex::slot(int64_t id) {
  if (table_.empty()) {
    firstId_ = id;
  }
  if (id < firstId_) {
    return nullptr;
  }
  const auto offset = static_cast<uint64_t>(id) - static_cast<uint64_t>(firstId_);
  if (offset >= table_.size()) {
    if (offset >= (entries_ + 1) * kSlotsPerEntry + kSlack) {
      return nullptr;
    }
    table_.resize(offset + kGrowth);
  }
  return &table_[offset];
}

std::pair<const ITraceActivity*, bool> CorrelationIndex::tryEmplace(
    int64_t id, const ITraceActivity* activity) {
  if (const ITraceActivity** entry = slot(id); entry != nullptr) {
    if (*entry != nullptr) {
      return {*entry, false};
    }
    // An id sent to the hash map before the table grew to reach it stays there.
    if (const auto it = sparse_.find(id); it != sparse_.end()) {
      return {it->second, false};
    }
    *entry = activity;
    ++entries_;
    return {activity, true};
  }
  const auto [it, inserted] = sparse_.try_emplace(id, activity);
  entries_ += inserted ? 1 : 0;
  return {it->second, inserted};
}

void CorrelationIndex::clear() {
  table_ = {};
  sparse_ = {};
  entries_ = 0;
  firstId_ = 0;
}

}  // namespace libtessel::internal
