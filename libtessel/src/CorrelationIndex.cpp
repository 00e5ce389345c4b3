#include "CorrelationIndex.h"

namespace libtessel::internal {

std::pair<const ITraceActivity*, bool> CorrelationIndex::tryEmplace(
    int64_t id, const ITraceActivity* activity) {
  if (const ITraceActivity** entry = table_.slot(id); entry != nullptr) {
    if (*entry != nullptr) {
      return {*entry, false};
    }
    // An id sent to the hash map before the table grew to reach it stays there.
    if (const auto it = sparse_.find(id); it != sparse_.end()) {
      return {it->second, false};
    }
    *entry = activity;
    table_.countEntry();
    return {activity, true};
  }
  const auto [it, inserted] = sparse_.try_emplace(id, activity);
  if (inserted) {
    table_.countEntry();
  }
  return {it->second, inserted};
}

void CorrelationIndex::clear() {
  table_.clear();
  sparse_ = {};
}

}  // namespace libtessel::internal
