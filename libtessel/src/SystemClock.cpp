/*
 * Keeps each clock read as an atomic function pointer, by default the real system clock and
 * CLOCK_MONOTONIC; readers load it relaxed and call it, and the exchange functions install another
 * read and return the one replaced.
 */
#include "SystemClock.h"

#include <time.h>

#include <atomic>

#include "SystemClockHook.h"

namespace libtessel::internal {

namespace {

int64_t readMonotonicClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds widen to 64 bits before scaling, so 2 s and 5 ns give 2000000005.
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::atomic<clock_calibration::SystemClockRead> installedRead{clock_calibration::readSystemClock};
std::atomic<ClockRead> installedMonotonicRead{readMonotonicClock};

}  // namespace

clock_calibration::SystemClockRead systemClockRead() {
  return installedRead.load(std::memory_order_relaxed);
}

int64_t monotonicClockNs() { return installedMonotonicRead.load(std::memory_order_relaxed)(); }

clock_calibration::SystemClockRead exchangeSystemClockRead(
    clock_calibration::SystemClockRead read) {
  return installedRead.exchange(read);
}

ClockRead exchangeMonotonicClockRead(ClockRead read) {
  return installedMonotonicRead.exchange(read);
}

}  // namespace libtessel::internal
