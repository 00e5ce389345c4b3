// Conversion of time-stamp-counter ticks (the approximate clock) to Unix nanoseconds.
//
// The profiler core builds a converter at every request set-up, installs the function it
// makes as get_time_converter(), and installs a new one from the same object when the trace
// stops, so the rate spans the trace (the set-up's stays when a step back of the system clock
// leaves that no forward rate); GPU post-processing converts runtime record times with
// it, and the core the counter readings of its capture window. Beside it the core installs
// get_monotonic_points(): the counter read against CLOCK_MONOTONIC (the GPU tracer's clock) at the
// set-up and at the stop, so that GPU times reach the counter along the line between them and then
// go through the same converter: a system clock that steps or runs at another rate during the trace
// then moves GPU work and its calls alike. A converter is used by one thread at a time (under the
// core's mutex). Both installed values are created once and are not locked: the library assigns and
// reads them only under the profiler's mutex. The calibration reads the system clock through
// internal::systemClockRead() (SystemClock.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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

// One CLOCK_MONOTONIC read and the counter just before and just after it.
struct MonotonicSample {
  uint64_t before;
  uint64_t after;
  int64_t monotonicNs;

  // The counter at the moment of the read.
  uint64_t middle() const { return before + ((after - before) >> 1); }
};

// The read with the narrowest counter bracket of a few: a clock read can take microseconds (a
// cold one does), and a wide bracket places it badly.
MonotonicSample measureMonotonic();

// The counter against CLOCK_MONOTONIC at the current trace's set-up and at its stop; each is
// empty when not taken for this trace.
struct MonotonicClockPoints {
  std::optional<MonotonicSample> setUp;
  std::optional<MonotonicSample> stop;
};

// The process-wide points, the companion of get_time_converter(); empty until a set-up.
MonotonicClockPoints& get_monotonic_points();

// CLOCK_MONOTONIC nanoseconds to the trace's clock: onto the counter along the line through
// the trace's two points, then through a converter. Both steps are lines, so the whole is one,
// worked out once: a conversion costs a multiplication and an addition.
class MonotonicToTraceClock {
 public:
  // None when a point is missing, when they lie less than 1 ms apart (too short a span to give
  // a rate) or when the counter did not advance between them.
  static std::optional<MonotonicToTraceClock> between(
      const MonotonicClockPoints& points, const std::function<int64_t(uint64_t)>& convert);

  uint64_t operator()(uint64_t monotonicNs) const {
    const auto delta = static_cast<double>(static_cast<int64_t>(monotonicNs - monotonic0_));
    return trace0_ + static_cast<uint64_t>(static_cast<int64_t>(rate_ * delta));
  }

 private:
  MonotonicToTraceClock(uint64_t monotonic0, uint64_t trace0, double rate)
      : monotonic0_(monotonic0), trace0_(trace0), rate_(rate) {}

  uint64_t monotonic0_;
  uint64_t trace0_;  // the trace's time at monotonic0_
  double rate_;      // trace nanoseconds per CLOCK_MONOTONIC nanosecond
};

}  // namespace libtessel
