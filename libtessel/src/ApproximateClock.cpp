#include "ApproximateClock.h"

#include <time.h>

#include <limits>

#include "SystemClock.h"

namespace libtessel {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
// A shorter span between the points gives too rough a rate.
constexpr int64_t kMinSpanNs = 1000000;
constexpr int64_t kRateReachNs = 100 * kNsPerSec;

}  // namespace

ApproximateClockToUnixTimeConverter::ApproximateClockToUnixTimeConverter()
    : start_(measurePairs()) {}

ClockSample ApproximateClockToUnixTimeConverter::measurePair() {
  return clock_calibration::measurePair(internal::systemClockRead());
}

ApproximateClockToUnixTimeConverter::ClockSamples
ApproximateClockToUnixTimeConverter::measurePairs() {
  return clock_calibration::measurePairs(internal::systemClockRead());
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

MonotonicSample measureMonotonic() {
  constexpr int kReads = 16;
  MonotonicSample best{0, std::numeric_limits<uint64_t>::max(), 0};
  for (int i = 0; i < kReads; ++i) {
    timespec read{};
    const uint64_t before = clock_calibration::readCounter();
    clock_gettime(CLOCK_MONOTONIC, &read);
    const uint64_t after = clock_calibration::readCounter();
    if (after - before < best.after - best.before) {
      best = {before, after, int64_t{read.tv_sec} * kNsPerSec + read.tv_nsec};
    }
  }
  return best;
}

MonotonicClockPoints& get_monotonic_points() {
  // Never destroyed, like the converter it goes with.
  static auto* const points = new MonotonicClockPoints();
  return *points;
}

std::optional<MonotonicToTraceClock> MonotonicToTraceClock::between(
    const MonotonicClockPoints& points, const std::function<int64_t(uint64_t)>& convert) {
  if (!points.setUp || !points.stop) {
    return std::nullopt;
  }
  const MonotonicSample& from = *points.setUp;
  const MonotonicSample& to = *points.stop;
  const int64_t spanNs = to.monotonicNs - from.monotonicNs;
  if (spanNs < kMinSpanNs || to.middle() <= from.middle()) {
    return std::nullopt;
  }
  const auto ticksPerNs =
      static_cast<double>(to.middle() - from.middle()) / static_cast<double>(spanNs);
  const int64_t trace0 = convert(from.middle());
  // The rate read over a long reach, where the converter's rounding to whole nanoseconds is
  // lost.
  const auto reachTicks = static_cast<uint64_t>(ticksPerNs * static_cast<double>(kRateReachNs));
  const int64_t traceAtReach = convert(from.middle() + reachTicks);
  const double rate =
      static_cast<double>(traceAtReach - trace0) / static_cast<double>(kRateReachNs);
  return MonotonicToTraceClock(static_cast<uint64_t>(from.monotonicNs),
                               static_cast<uint64_t>(trace0), rate);
}

}  // namespace libtessel
