// The library's converter against the machine's real clocks.
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "ApproximateClock.h"

namespace {

using libtessel::ApproximateClockToUnixTimeConverter;
using libtessel::MonotonicClockPoints;
using libtessel::MonotonicSample;
using libtessel::MonotonicToTraceClock;

int64_t unixNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Generous against a loaded machine; a broken conversion misses by far more.
constexpr int64_t kToleranceNs = 5000000;

TEST(ApproximateClockTest, MapsZeroToZeroAndKeepsOrder) {
  ApproximateClockToUnixTimeConverter converter;
  const auto convert = converter.makeConverter();
  const uint64_t t1 = __rdtsc();
  const uint64_t t2 = __rdtsc();
  const uint64_t t3 = __rdtsc();
  EXPECT_EQ(convert(0), 0);
  EXPECT_LE(convert(t1), convert(t2));
  EXPECT_LE(convert(t2), convert(t3));
  EXPECT_LT(convert(t1), convert(t3 + 1000000));
}

TEST(ApproximateClockTest, ReadingsBeforeAndDuringCalibrationLandAtTheirWallTimes) {
  const int64_t wallBefore = unixNowNs();
  const uint64_t tickBefore = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ApproximateClockToUnixTimeConverter converter;
  const int64_t wallMidLow = unixNowNs();
  const uint64_t tickMid = __rdtsc();
  const int64_t wallMidHigh = unixNowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto convert = converter.makeConverter();

  EXPECT_NEAR(convert(tickBefore), wallBefore, kToleranceNs);
  EXPECT_LT(convert(tickBefore), convert(tickMid));
  EXPECT_GE(convert(tickMid), wallMidLow - kToleranceNs);
  EXPECT_LE(convert(tickMid), wallMidHigh + kToleranceNs);
}

TEST(ApproximateClockTest, ProcessConverterIsTheIdentityUntilReplaced) {
  auto& installed = libtessel::get_time_converter();
  EXPECT_EQ(installed(0), 0);
  EXPECT_EQ(installed(123456789), 123456789);

  ApproximateClockToUnixTimeConverter converter;
  const auto calibrated = converter.makeConverter();
  installed = calibrated;
  const uint64_t now = __rdtsc();
  EXPECT_EQ(libtessel::get_time_converter()(now), calibrated(now));
  EXPECT_NE(libtessel::get_time_converter()(now), static_cast<int64_t>(now));
}

// GPU times take the line through the counter only where the trace gave two points far enough
// apart to tell a rate; then the line meets the converter at both points and keeps on it
// between and beyond them.
TEST(MonotonicToTraceClockTest, FollowsTheConverterOnlyBetweenPointsThatGiveARate) {
  // A counter of 2.9 ticks per nanosecond and a converter to a clock 1.7e18 ns ahead of it,
  // truncating as a calibrated one does.
  const std::function<int64_t(uint64_t)> convert = [](uint64_t ticks) {
    return static_cast<int64_t>(static_cast<long double>(ticks) / 2.9L) + 1700000000000000000;
  };
  const MonotonicSample setUp{3000000000, 3000000060, 5000000000};
  const auto later = [&setUp](int64_t ns, int64_t ticks) {
    return MonotonicSample{setUp.before + ticks, setUp.after + ticks, setUp.monotonicNs + ns};
  };
  struct Row {
    const char* name;
    std::optional<MonotonicSample> setUp;
    std::optional<MonotonicSample> stop;
    bool line;
  };
  const std::vector<Row> rows = {
      {"10 ms apart", setUp, later(10000000, 29000000), true},
      {"1 ms apart", setUp, later(1000000, 2900000), true},
      // A trace of tens of microseconds still gets its line: its GPU work lies between the points.
      {"30 us apart", setUp, later(30000, 87000), true},
      {"10 us apart", setUp, later(10000, 29000), true},
      {"no set-up point", std::nullopt, later(10000000, 29000000), false},
      {"no stop point", setUp, std::nullopt, false},
      {"1 ns short of 10 us apart", setUp, later(9999, 29000), false},
      {"the counter stood still", setUp, later(10000000, 0), false},
      {"the counter went back", setUp, later(10000000, -3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MonotonicClockPoints points{row.setUp, row.stop};
    const std::optional<MonotonicToTraceClock> line =
        MonotonicToTraceClock::between(points, convert);
    EXPECT_EQ(line.has_value(), row.line);
    if (!line || !row.line) {
      continue;
    }
    const auto atSetUp = static_cast<uint64_t>(setUp.monotonicNs);
    const auto atStop = static_cast<uint64_t>(row.stop->monotonicNs);
    EXPECT_EQ(static_cast<int64_t>((*line)(atSetUp)), convert(setUp.middle()));
    EXPECT_NEAR(static_cast<int64_t>((*line)(atStop)) - convert(row.stop->middle()), 0, 1);
    // Between the points, before the set-up and after the stop, a nanosecond is a nanosecond.
    for (const int64_t ns : {int64_t{-5000000}, int64_t{400000}, int64_t{20000000}}) {
      EXPECT_NEAR(static_cast<int64_t>((*line)(atSetUp + ns)) - convert(setUp.middle()), ns, 1)
          << ns;
    }
  }
}

}  // namespace
