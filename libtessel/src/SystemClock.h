// The system clock as the library reads it to place a trace: the clock calibration's samples
// and the request handlers' window times. Tests replace the read (SystemClockHook.h) to move
// the system clock against CLOCK_MONOTONIC; nothing else does.
//
// Thread-safe: the read in force is an atomic function pointer, loaded once per read.
#pragma once

#include <cstdint>

#include "clock_calibration/ClockCalibration.h"

namespace libtessel::internal {

// The read in force: the real system clock unless a test installed another.
clock_calibration::SystemClockRead systemClockRead();

// Nanoseconds since the Unix epoch, from the read in force.
inline int64_t systemClockNs() { return systemClockRead()(); }

}  // namespace libtessel::internal
