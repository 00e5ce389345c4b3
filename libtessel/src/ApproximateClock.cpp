#include "ApproximateClock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Saturating.h"
#include "SystemClock.h"

namespace libtessel {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
// A shorter span between the points gives too rough a rate.
constexpr int64_t kMinSpanNs = 10000;
constexpr int64_t kRateReachNs = 100 * kNsPerSec;

// Over the set-up's reads (tens of microseconds) the two rates agree to about 0.1%; a step of the
// system clock or a long stall among the reads bends the fitted one further.
constexpr long double kSetUpRateTolerance = 0.01L;
constexpr int kSetUpTries = 3;

// How far the system clock's rate may stray from CLOCK_MONOTONIC's before it counts as a step: a
// time daemon slews by at most 500 ppm, and by 8.3% where told to go faster.
constexpr double kMaxSlew = 0.1;
// Beyond the brackets of the readings, what the clocks' own granularity may leave.
constexpr double kClockReadSlackNs = 1000.0;

// Reads in a round of measureMonotonic, and rounds at most while every bracket is wide.
constexpr int kReadsPerRound = 16;
constexpr int kMaxRounds = 8;
// About a microsecond on a counter of up to 4 GHz: far wider than an undisturbed pair of reads.
constexpr uint64_t kWideBracketTicks = 4096;

std::function<int64_t(uint64_t)> lineFunction(const clock_calibration::Calibration& line) {
  return [line](uint64_t ticks) { return clock_calibration::convert(line, ticks); };
}

// The line at `nsPerTick` through the set-up point, whose system-clock read is the clock as the
// trace starts on it. A line through earlier samples would be off there by the gap to the point
// times any error of its rate, and a preemption can make that gap milliseconds long.
clock_calibration::Calibration throughSetUpPoint(const MonotonicSample& point,
                                                 long double nsPerTick) {
  return {point.middle(), nsPerTick, point.systemNs};
}

}  // namespace

ApproximateClockToUnixTimeConverter::ApproximateClockToUnixTimeConverter()
    : startPoint_(measureMonotonic()), start_(measurePairs()) {}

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
  return lineFunction(calibration);
}

std::function<int64_t(uint64_t)> ApproximateClockToUnixTimeConverter::makeSetUpConverter() {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      startPoint_ = measureMonotonic();
      start_ = measurePairs();
    }
    const ClockSamples end = measurePairs();
    setUpPoint_ = measureMonotonic();
    const MonotonicSample& from = startPoint_;
    const MonotonicSample& to = setUpPoint_;
    const long double fittedNsPerTick = clock_calibration::calibrate(start_, end).scale;
    if (to.middle() <= from.middle() || to.monotonicNs <= from.monotonicNs) {
      return lineFunction(throughSetUpPoint(to, fittedNsPerTick));
    }
    const long double nsPerTick = static_cast<long double>(to.monotonicNs - from.monotonicNs) /
                                  static_cast<long double>(to.middle() - from.middle());
    if (std::fabs(fittedNsPerTick / nsPerTick - 1.0L) <= kSetUpRateTolerance &&
        !systemClockStep(from, to).has_value()) {
      return lineFunction(throughSetUpPoint(to, fittedNsPerTick));
    }
    if (attempt == kSetUpTries) {
      return lineFunction(throughSetUpPoint(to, nsPerTick));
    }
  }
}

std::function<int64_t(uint64_t)>& get_time_converter() {
  // Never destroyed: threads still tracing at exit keep using it.
  static auto* const _time_converter = new std::function<int64_t(uint64_t)>(
      [](uint64_t ticks) { return static_cast<int64_t>(ticks); });
  return *_time_converter;
}

MonotonicSample measureMonotonic() {
  MonotonicSample best{0, std::numeric_limits<uint64_t>::max(), 0, 0};
  for (int round = 0; round < kMaxRounds && best.width() > kWideBracketTicks; ++round) {
    for (int i = 0; i < kReadsPerRound; ++i) {
      const uint64_t before = clock_calibration::readCounter();
      const int64_t monotonicNs = internal::monotonicClockNs();
      const int64_t systemNs = internal::systemClockNs();
      const uint64_t after = clock_calibration::readCounter();
      if (after - before < best.width()) {
        best = {before, after, monotonicNs, systemNs};
      }
    }
  }
  return best;
}

std::optional<int64_t> systemClockStep(const MonotonicSample& from, const MonotonicSample& to) {
  const int64_t monotonicSpan = to.monotonicNs - from.monotonicNs;
  const int64_t moved =
      internal::saturatingSub(internal::saturatingSub(to.systemNs, to.monotonicNs),
                              internal::saturatingSub(from.systemNs, from.monotonicNs));
  // A counter ticks at least once a nanosecond, so without a rate a tick counts as one.
  double nsPerTick = 1.0;
  if (monotonicSpan > 0 && to.middle() > from.middle()) {
    nsPerTick =
        static_cast<double>(monotonicSpan) / static_cast<double>(to.middle() - from.middle());
  }
  const double uncertaintyNs =
      static_cast<double>(from.width() + to.width()) * nsPerTick + kClockReadSlackNs;
  const double size = std::abs(static_cast<double>(moved));
  if (size <= kMaxSlew * static_cast<double>(std::max<int64_t>(monotonicSpan, 0)) ||
      size <= uncertaintyNs) {
    return std::nullopt;
  }
  return moved;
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
