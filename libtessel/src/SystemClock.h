// The clocks as the library reads them to place a trace: the system clock (the clock
// calibration's samples and the request handlers' window times) and CLOCK_MONOTONIC (the GPU
// tracer's clock, read against the counter at a trace's set-up and stop). Tests replace either
// read (SystemClockHook.h) to move the system clock against CLOCK_MONOTONIC or to stall a read;
// nothing else does.
//
// Thread-safe: each read in force is an atomic function pointer, loaded once per read.
#pragma once

#include <cstdint>

#include "clock_calibration/ClockCalibration.h"

namespace libtessel::internal {

// The system-clock read in force: the real system clock unless a test installed another.
clock_calibration::SystemClockRead systemClockRead();

// Nanoseconds since the Unix epoch, from the read in force.
inline int64_t systemClockNs() { return systemClockRead()(); }

// CLOCK_MONOTONIC nanoseconds, from the read in force.
int64_t monotonicClockNs();

}  // namespace libtessel::internal
