#include "SystemClock.h"

#include <atomic>

#include "SystemClockHook.h"

namespace libtessel::internal {

namespace {

std::atomic<clock_calibration::SystemClockRead> installedRead{clock_calibration::readSystemClock};

}  // namespace

clock_calibration::SystemClockRead systemClockRead() {
  return installedRead.load(std::memory_order_relaxed);
}

clock_calibration::SystemClockRead exchangeSystemClockRead(
    clock_calibration::SystemClockRead read) {
  return installedRead.exchange(read);
}

}  // namespace libtessel::internal
