// The calibration arithmetic on injected samples, where the exact answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "clock_calibration/ClockCalibration.h"

namespace {

using clock_calibration::Calibration;
using clock_calibration::ClockSamples;
using clock_calibration::kSampleCount;

constexpr int64_t kT0 = 1700000000000000000;  // Unix ns of the first start sample
constexpr uint64_t kA0 = 5000000000;          // its counter value

// Clocks where the counter runs at 2 ticks per ns: start samples 1 us apart, end samples
// one second later.
struct Samples {
  ClockSamples start;
  ClockSamples end;
  Samples() {
    for (std::size_t i = 0; i < kSampleCount; ++i) {
      start[i] = {kT0 + static_cast<int64_t>(i) * 1000, kA0 + i * 2000};
      end[i] = {start[i].unixTimeNs + 1000000000, start[i].approxTime + 2000000000};
    }
  }
  // Makes pair i report `nsPerTick` over the calibration interval.
  void setRate(std::size_t i, double nsPerTick) {
    end[i].approxTime = start[i].approxTime + static_cast<uint64_t>(1e9 / nsPerTick);
  }
};

TEST(ClockCalibrationTest, LinearClocksConvertExactlyOnBothSidesOfTheFirstSample) {
  const Samples s;
  const Calibration c = clock_calibration::calibrate(s.start, s.end);
  EXPECT_EQ(c.scale, 0.5L);
  EXPECT_EQ(c.approxTime0, kA0);
  EXPECT_EQ(c.unixTime0, kT0);
  EXPECT_EQ(clock_calibration::convert(c, kA0), kT0);
  EXPECT_EQ(clock_calibration::convert(c, kA0 + 2000), kT0 + 1000);
  EXPECT_EQ(clock_calibration::convert(c, kA0 - 2000), kT0 - 1000)
      << "a reading taken before calibration lands just before it";
  EXPECT_EQ(clock_calibration::convert(c, 0), 0);
}

TEST(ClockCalibrationTest, RateIsTheRatioJustAboveTheMedian) {
  struct Case {
    const char* name;
    std::size_t slowPairs;  // pairs at 0.25 ns per tick; the rest at 1.0
    long double scale;
  };
  const Case cases[] = {
      {"501 slow: element 501 is the first fast one", 501, 1.0L},
      {"502 slow: element 501 is slow", 502, 0.25L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples s;
    for (std::size_t i = 0; i < kSampleCount; ++i) {
      s.setRate(i, i < c.slowPairs ? 0.25 : 1.0);
    }
    EXPECT_EQ(clock_calibration::calibrate(s.start, s.end).scale, c.scale);
  }
}

TEST(ClockCalibrationTest, PairsWhoseCounterDidNotMoveAreLeftOut) {
  struct Case {
    const char* name;
    std::size_t stuckPairs;
    long double scale;
  };
  const Case cases[] = {
      {"half the pairs", 500, 0.5L},
      {"all but one pair", kSampleCount - 1, 0.5L},
      {"every pair", kSampleCount, clock_calibration::kFallbackScale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples s;
    for (std::size_t i = 0; i < c.stuckPairs; ++i) {
      // Neither clock moved: the pair's rate would be 0/0.
      s.end[i] = s.start[i];
    }
    const Calibration calibration = clock_calibration::calibrate(s.start, s.end);
    ASSERT_FALSE(std::isnan(calibration.scale));
    EXPECT_EQ(calibration.scale, c.scale);
    EXPECT_LT(clock_calibration::convert(calibration, kA0 + 10),
              clock_calibration::convert(calibration, kA0 + 20));
  }
}

TEST(ClockCalibrationTest, OffsetFollowsTheMedianResidualNotTheFirstSample) {
  Samples s;
  s.start[0].unixTimeNs += 700;  // the first system-clock read came late
  const Calibration c = clock_calibration::calibrate(s.start, s.end);
  EXPECT_EQ(c.approxTime0, kA0);
  EXPECT_EQ(c.unixTime0, kT0);
  EXPECT_EQ(clock_calibration::convert(c, kA0 + 2000), kT0 + 1000);
}

}  // namespace
