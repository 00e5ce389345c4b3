// For tests only: replaces the library's system-clock read (SystemClock.h), so a test can make
// the system clock run fast or step against CLOCK_MONOTONIC during a trace. The library itself
// never includes this header.
#pragma once

#include "SystemClock.h"

namespace libtessel::internal {

// Installs `read` and returns the read it replaced, which the test installs again when done.
clock_calibration::SystemClockRead exchangeSystemClockRead(clock_calibration::SystemClockRead read);

}  // namespace libtessel::internal
