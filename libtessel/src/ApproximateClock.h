// Conversion of time-stamp-counter ticks (the approximate clock) to Unix nanoseconds.
//
// The profiler core builds a converter at every request set-up, installs its set-up line as
// get_time_converter(), and installs a new one from the same object when the trace stops, so
// the rate spans the trace (the set-up's line stays when a step of the system clock leaves that
// no true rate); GPU post-processing converts runtime record times with it, and the core the
// counter readings of its capture window. The set-up line spans only the set-up's own reads, so
// it is checked against the counter's rate to CLOCK_MONOTONIC over those reads and calibrated
// again when a step or a stall bent it. Beside it the core installs get_monotonic_points(): the
// counter read against CLOCK_MONOTONIC (the GPU tracer's clock) and the system clock at the
// set-up and at the stop, so that GPU times reach the counter along the line between them and
// then go through the same converter: a system clock that steps or runs at another rate during
// the trace then moves GPU work and its calls alike. A converter is used by one thread at a
// time (under the core's mutex). Both installed values are created once and are not locked:
// the library assigns and reads them only under the profiler's mutex. The calibration reads the
// clocks through SystemClock.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "clock_calibration/ClockCalibration.h"

namespace libtessel {

using ClockSample = clock_calibration::ClockSample;

// One CLOCK_MONOTONIC read and one system-clock read, and the counter just before and just
// after both.
struct MonotonicSample {
  uint64_t before;
  uint64_t after;
  int64_t monotonicNs;
  int64_t systemNs = 0;

  // The counter at the moment of the reads.
  uint64_t middle() const { return before + ((after - before) >> 1); }
  uint64_t width() const { return after - before; }
};

// The reads with the narrowest counter bracket of a few: a clock read can take microseconds (a
// cold one does, and so does one across a preemption), and a wide bracket places it badly.
// While the narrowest is still wide, more are taken, up to a bound.
MonotonicSample measureMonotonic();

class ApproximateClockToUnixTimeConverter {
 public:
  using ClockSamples = clock_calibration::ClockSamples;

  // Takes CLOCK_MONOTONIC against the counter, then the start samples.
  ApproximateClockToUnixTimeConverter();

  static ClockSample measurePair();
  static ClockSamples measurePairs();

  // Measures end samples and returns the fitted conversion; 0 always converts to 0. Each call
  // returns a new function, independent of the object and of earlier ones.
  std::function<int64_t(uint64_t)> makeConverter();

  // The set-up line: measures end samples at once and fits the rate over the set-up's own reads.
  // When it strays from the counter's rate to CLOCK_MONOTONIC over the same reads by more than
  // noise can, or the system clock stepped among them (systemClockStep), both sample sets are
  // taken again, and after a few such tries the line takes the counter's rate to CLOCK_MONOTONIC.
  // Either way the line passes through setUpPoint(): at the point it gives the system clock read
  // there, however long after the samples the point was read. Later makeConverter calls start
  // from the start samples of the line it returns.
  std::function<int64_t(uint64_t)> makeSetUpConverter();

  // The clocks against the counter just after the end samples of makeSetUpConverter's line: the
  // set-up's point, through which that line passes and from which a later step of the system
  // clock is measured.
  const MonotonicSample& setUpPoint() const { return setUpPoint_; }

 private:
  // The clocks against the counter just before the start samples.
  MonotonicSample startPoint_;
  ClockSamples start_;
  MonotonicSample setUpPoint_{};
};

// How far the system clock moved against CLOCK_MONOTONIC from one sample to a later one, when
// that is a step: beyond what a slew can over the span (10%) and beyond the readings' own
// uncertainty (their brackets and the clocks' granularity), so that noise in a span of
// microseconds is never one while a real step in a short span still is. None otherwise.
std::optional<int64_t> systemClockStep(const MonotonicSample& from, const MonotonicSample& to);

// The process-wide conversion function; the identity until someone assigns another.
std::function<int64_t(uint64_t)>& get_time_converter();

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
  // None when a point is missing, when they lie less than 10 us apart (too short a span to give
  // a rate: the points' brackets are tens of nanoseconds wide) or when the counter did not
  // advance between them. GPU work of the trace lies between the points, where their brackets
  // alone bound the error, however short the trace.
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
