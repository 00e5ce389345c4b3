/*
 * Lists the activity types in enum order and maps a type name to its enum value.
 */
#include "libtessel/ActivityType.h"

#include <fmt/format.h>

#include <stdexcept>

namespace libtessel {

std::array<ActivityType, kActivityTypeCount> activityTypes() {
  std::array<ActivityType, kActivityTypeCount> types{};
  // Each index is cast to the enum, so the array holds the values 0 to kActivityTypeCount - 1 in
  // order.
  for (size_t i = 0; i < types.size(); ++i) {
    types[i] = static_cast<ActivityType>(i);
  }
  return types;
}

// Takes the first kDefaultActivityTypeCount enum values, so the defaults are the types declared
// first.
std::array<ActivityType, kDefaultActivityTypeCount> defaultActivityTypes() {
  std::array<ActivityType, kDefaultActivityTypeCount> types{};
  for (size_t i = 0; i < types.size(); ++i) {
    types[i] = static_cast<ActivityType>(i);
  }
  return types;
}

// An exact, case-sensitive linear search over _activityTypeNames; an unknown name throws
// std::invalid_argument.
ActivityType toActivityType(const std::string& name) {
  for (size_t i = 0; i < kActivityTypeCount; ++i) {
    if (name == _activityTypeNames[i].name) {
      return _activityTypeNames[i].type;
    }
  }
  throw std::invalid_argument(fmt::format("Invalid activity type: {}", name));
}

}  // namespace libtessel
