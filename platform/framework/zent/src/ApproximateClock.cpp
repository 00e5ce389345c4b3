/*
 * Turns approximate clock ticks into Unix time by calibrating between measurements taken at
 * construction and at each makeConverter call.
 */
#include "zent/util/ApproximateClock.h"

namespace zent {

ApproximateClockToUnixTimeConverter::ApproximateClockToUnixTimeConverter()
    : start_(clock_calibration::measurePairs()) {}

std::function<std::int64_t(std::uint64_t)> ApproximateClockToUnixTimeConverter::makeConverter() {
  const clock_calibration::Calibration calibration =
      clock_calibration::calibrate(start_, clock_calibration::measurePairs());
  // The lambda captures the calibration by value.
  return
      [calibration](std::uint64_t ticks) { return clock_calibration::convert(calibration, ticks); };
}

}  // namespace zent
