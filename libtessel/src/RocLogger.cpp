/*
 * Keeps the filter's operation numbers as map keys; contains() reports membership, flipped when
 * invert_, which starts true.
 */
#include "RocLogger.h"

ApiIdList::ApiIdList() : invert_(true) {}

void ApiIdList::add(const std::string& name) {
  const uint32_t id = mapName(name);
  if (id != 0) {
    ids_[id] = 1;
  }
}

void ApiIdList::remove(const std::string& name) {
  const uint32_t id = mapName(name);
  if (id != 0) {
    ids_.erase(id);
  }
}

bool ApiIdList::contains(uint32_t id) const { return ids_.count(id) != 0 ? !invert_ : invert_; }
