// For tests only: replaces the library's clock reads (SystemClock.h), so a test can make the
// system clock run fast or step against CLOCK_MONOTONIC during a trace, or stall a read as a
// preemption would. The library itself never includes this header.
#pragma once

#include <cstdint>

#include "SystemClock.h"

namespace libtessel::internal {

// Installs `read` and returns the read it replaced, which the test installs again when done.
clock_calibration::SystemClockRead exchangeSystemClockRead(clock_calibration::SystemClockRead read);

// A read of CLOCK_MONOTONIC in nanoseconds.
using ClockRead = int64_t (*)();

// As exchangeSystemClockRead, for the library's CLOCK_MONOTONIC reads.
ClockRead exchangeMonotonicClockRead(ClockRead read);

}  // namespace libtessel::internal
