// The library's converter against the machine's real clocks.
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "ApproximateClock.h"

namespace {

using libtessel::ApproximateClockToUnixTimeConverter;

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

}  // namespace
