/*
 * Checks that a converter calibrated after a raw TSC reading still maps that earlier reading to a
 * wall time past kYear2020, keeps later readings later, and maps 0 to 0.
 */
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdint>

#include "zent/util/ApproximateClock.h"

TEST(ApproximateClockTest, ConverterHandlesTimestampBeforeCalibrationStart) {
  constexpr int64_t kYear2020 = 1577836800000000000;
  const uint64_t before = __rdtsc();
  const auto start = std::chrono::steady_clock::now();
  // Calibration must start after the first reading, yet never wait on a stuck counter.
  for (uint64_t now = __rdtsc(); now == before; now = __rdtsc()) {
    // The 10 ms cap ends the spin if the counter never moves.
    if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(10)) {
      break;
    }
  }
  zent::ApproximateClockToUnixTimeConverter converter;
  const auto convert = converter.makeConverter();
  const uint64_t after = __rdtsc();
  const int64_t wall_before = convert(before);
  const int64_t wall_after = convert(after);
  EXPECT_GT(wall_before, kYear2020);
  EXPECT_LT(wall_before, wall_after);
  EXPECT_EQ(convert(0), 0);
}
