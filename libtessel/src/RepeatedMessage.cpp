#include "RepeatedMessage.h"

#include <utility>

#include "Logger.h"

namespace libtessel::detail {

RepeatedMessage::RepeatedMessage(uint32_t shown, std::chrono::steady_clock::duration interval,
                                 Clock clock)
    : shown_(shown), interval_(interval.count()), clock_(std::move(clock)) {}

RepeatedMessage::Occurrence RepeatedMessage::occur() {
  if (nextOccurrence(shownCount_, shown_) != 0) {
    lastRecord_.store(now(), std::memory_order_relaxed);
    return {true, 0};
  }
  leftOut_.fetch_add(1, std::memory_order_relaxed);
  const int64_t at = now();
  int64_t last = lastRecord_.load(std::memory_order_relaxed);
  // One thread of those that find the interval over makes the record.
  if (at - last < interval_ ||
      !lastRecord_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
    return {};
  }
  // 0 when a take came between: nothing is left to report.
  return {false, leftOut_.exchange(0, std::memory_order_relaxed)};
}

uint64_t RepeatedMessage::takeLeftOut() {
  const uint64_t leftOut = leftOut_.exchange(0, std::memory_order_relaxed);
  if (leftOut > 0) {
    lastRecord_.store(now(), std::memory_order_relaxed);
  }
  return leftOut;
}

}  // namespace libtessel::detail
