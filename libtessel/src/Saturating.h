// Saturating int64 arithmetic for times, durations and counts that come from outside (the
// framework's CPU activities, configured windows): a result past the int64 range is clamped to
// its nearest end instead of overflowing. Header-only, pure, safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace libtessel::internal {

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// a - b, or 0 when a does not lie after b.
inline int64_t nonNegativeDifference(int64_t a, int64_t b) {
  const int64_t d = saturatingSub(a, b);
  return d > 0 ? d : 0;
}

}  // namespace libtessel::internal
