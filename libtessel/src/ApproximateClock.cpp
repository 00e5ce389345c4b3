#include "ApproximateClock.h"

namespace libtessel {

ApproximateClockToUnixTimeConverter::ApproximateClockToUnixTimeConverter()
    : start_(measurePairs()) {}

ClockSample ApproximateClockToUnixTimeConverter::measurePair() {
  return clock_calibration::measurePair();
}

ApproximateClockToUnixTimeConverter::ClockSamples
ApproximateClockToUnixTimeConverter::measurePairs() {
  return clock_calibration::measurePairs();
}

std::function<int64_t(uint64_t)> ApproximateClockToUnixTimeConverter::makeConverter() {
  const clock_calibration::Calibration calibration =
      clock_calibration::calibrate(start_, measurePairs());
  return [calibration](uint64_t ticks) { return clock_calibration::convert(calibration, ticks); };
}

std::function<int64_t(uint64_t)>& get_time_converter() {
  // Never destroyed: threads still tracing at exit keep using it.
  static auto* const _time_converter = new std::function<int64_t(uint64_t)>(
      [](uint64_t ticks) { return static_cast<int64_t>(ticks); });
  return *_time_converter;
}

}  // namespace libtessel
