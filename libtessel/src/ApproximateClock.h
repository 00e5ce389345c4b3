// Conversion of time-stamp-counter ticks (the approximate clock) to Unix nanoseconds.
//
// The profiler core builds a converter at every request set-up, installs the function it
// makes as get_time_converter(), and installs a new one from the same object when the trace
// stops, so the rate spans the trace; GPU post-processing converts runtime record times with
// it. A converter is used by one thread at a time (under the core's mutex). The installed
// function is created once, starting as the identity, and is not locked: the library assigns
// and reads it only under the profiler's mutex.
#pragma once

#include <cstdint>
#include <functional>

#include "clock_calibration/ClockCalibration.h"

namespace libtessel {

using ClockSample = clock_calibration::ClockSample;

class ApproximateClockToUnixTimeConverter {
 public:
  using ClockSamples = clock_calibration::ClockSamples;

  // Takes the start samples.
  ApproximateClockToUnixTimeConverter();

  static ClockSample measurePair();
  static ClockSamples measurePairs();

  // Measures end samples and returns the fitted conversion; 0 always converts to 0. Each call
  // returns a new function, independent of the object and of earlier ones.
  std::function<int64_t(uint64_t)> makeConverter();

 private:
  ClockSamples start_;
};

// The process-wide conversion function; the identity until someone assigns another.
std::function<int64_t(uint64_t)>& get_time_converter();

}  // namespace libtessel
