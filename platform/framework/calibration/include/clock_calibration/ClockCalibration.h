// Calibration of the processor's time-stamp counter against the system clock, shared by the
// profiler library's converter and the framework's converter.
//
// A caller measures one sample set, lets time pass, measures another, and hands both to
// calibrate(); convert() then maps counter ticks to Unix nanoseconds. Header-only and
// stateless: every function is thread-safe and nothing allocates.
#pragma once

#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace clock_calibration {

// One reading of both clocks: the counter value stands for the middle of the system-clock read.
struct ClockSample {
  std::int64_t unixTimeNs;
  std::uint64_t approxTime;
};

inline constexpr std::size_t kSampleCount = 1001;
using ClockSamples = std::array<ClockSample, kSampleCount>;

// The line from counter ticks to Unix nanoseconds: unixTime0 at approxTime0, scale ns per tick.
struct Calibration {
  std::uint64_t approxTime0;
  long double scale;
  std::int64_t unixTime0;
};

// The rate assumed when no sample pair saw the counter move: it keeps conversions in order.
inline constexpr long double kFallbackScale = 1.0L;

inline std::uint64_t readCounter() { return __rdtsc(); }

// A read of the system clock in nanoseconds since the Unix epoch.
using SystemClockRead = std::int64_t (*)();

inline std::int64_t readSystemClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline ClockSample measurePair(SystemClockRead readSystem = readSystemClock) {
  const std::uint64_t t1 = readCounter();
  const std::int64_t unixTimeNs = readSystem();
  const std::uint64_t t2 = readCounter();
  return ClockSample{unixTimeNs, t1 + ((t2 - t1) >> 1)};
}

inline ClockSamples measurePairs(SystemClockRead readSystem = readSystemClock) {
  // Warm the code paths and caches of both clocks before the samples count.
  constexpr int kWarmupRounds = 5;
  for (int i = 0; i < kWarmupRounds; ++i) {
    static_cast<void>(readCounter());
    static_cast<void>(std::chrono::steady_clock::now());
  }
  ClockSamples samples;
  for (ClockSample& sample : samples) {
    sample = measurePair(readSystem);
  }
  return samples;
}

namespace detail {

// Truncates toward zero, saturating where the value does not fit (a plain cast would be
// undefined there).
inline std::int64_t truncToInt64(long double value) {
  constexpr long double kLimit = 0x1p63L;
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= kLimit) {
    return INT64_MAX;
  }
  if (value <= -kLimit) {
    return INT64_MIN;
  }
  return static_cast<std::int64_t>(value);
}

// Signed differences and sums taken modulo 2^64, so odd inputs cannot overflow.
inline std::int64_t wrappingSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

inline std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace detail

// Fits the line: the rate is the sample just above the median of the per-pair rates, and
// the offset is moved by the median residual of the start samples against it. A pair whose
// counter did not move is left out of the rate, since its rate is undefined.
inline Calibration calibrate(const ClockSamples& start, const ClockSamples& end) {
  std::array<long double, kSampleCount> ratios;
  std::size_t rated = 0;
  for (std::size_t i = 0; i < kSampleCount; ++i) {
    const std::uint64_t ticks = end[i].approxTime - start[i].approxTime;
    if (ticks == 0) {
      continue;
    }
    const auto nanos = detail::wrappingSub(end[i].unixTimeNs, start[i].unixTimeNs);
    ratios[rated++] = static_cast<double>(nanos) / static_cast<double>(ticks);
  }
  long double scale = kFallbackScale;
  if (rated > 0) {
    std::sort(ratios.begin(), ratios.begin() + rated);
    scale = ratios[std::min(rated / 2 + 1, rated - 1)];
  }

  Calibration calibration{start[0].approxTime, scale, start[0].unixTimeNs};
  std::array<double, kSampleCount> residuals;
  for (std::size_t i = 0; i < kSampleCount; ++i) {
    const std::int64_t nanos = detail::wrappingSub(start[i].unixTimeNs, calibration.unixTime0);
    const std::int64_t fitted = detail::truncToInt64(
        scale * static_cast<double>(start[i].approxTime - calibration.approxTime0));
    residuals[i] =
        static_cast<double>(static_cast<long double>(nanos) - static_cast<long double>(fitted));
  }
  std::sort(residuals.begin(), residuals.end());
  calibration.unixTime0 =
      detail::wrappingAdd(calibration.unixTime0, detail::truncToInt64(residuals[kSampleCount / 2]));
  return calibration;
}

// 0 stays 0 ("no time"); a counter value before approxTime0 gives a time before unixTime0.
inline std::int64_t convert(const Calibration& calibration, std::uint64_t ticks) {
  if (ticks == 0) {
    return 0;
  }
  const auto delta =
      static_cast<double>(static_cast<std::int64_t>(ticks - calibration.approxTime0));
  return detail::wrappingAdd(detail::truncToInt64(calibration.scale * delta),
                             calibration.unixTime0);
}

}  // namespace clock_calibration
