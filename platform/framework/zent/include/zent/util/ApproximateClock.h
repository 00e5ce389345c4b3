// The framework's converter from time-stamp-counter ticks to Unix nanoseconds.
//
// Construction takes the first calibration samples; makeConverter() takes the second and
// returns the fitted conversion, which maps 0 to 0. Used on the caller's stack by one thread;
// the returned function is independent of the object and safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "clock_calibration/ClockCalibration.h"

namespace zent {

class ApproximateClockToUnixTimeConverter {
 public:
  ApproximateClockToUnixTimeConverter();

  // Each call measures new end samples and returns a new, independent function.
  std::function<std::int64_t(std::uint64_t)> makeConverter();

 private:
  clock_calibration::ClockSamples start_;
};

}  // namespace zent
