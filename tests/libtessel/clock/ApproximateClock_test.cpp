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
#include "support/ScopedClockStall.h"
#include "support/ScopedSystemClock.h"

namespace {

using libtessel::ApproximateClockToUnixTimeConverter;
using libtessel::measureMonotonic;
using libtessel::MonotonicClockPoints;
using libtessel::MonotonicSample;
using libtessel::MonotonicToTraceClock;
using libtessel::test::ScopedClockStall;
using libtessel::test::ScopedSystemClock;
using libtessel::test::StalledClock;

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

// Counter ticks per CLOCK_MONOTONIC nanosecond, from the undisturbed points of a reference line
// around what a case measures.
struct ReferenceLine {
  MonotonicSample from;
  MonotonicSample to;

  double ticksPerNs() const {
    return static_cast<double>(to.middle() - from.middle()) /
           static_cast<double>(to.monotonicNs - from.monotonicNs);
  }
  // Where the line puts the CLOCK_MONOTONIC read of `sample`, against where it says it was.
  double monotonicErrorNs(const MonotonicSample& sample) const {
    const double ticks = static_cast<double>(static_cast<int64_t>(sample.middle() - from.middle()));
    return static_cast<double>(sample.monotonicNs - from.monotonicNs) - ticks / ticksPerNs();
  }
};

// A sample whose every read of a round fell across a preemption places its clock by half the
// preemption; the one kept is taken where no read stalled.
TEST(MeasureMonotonicTest, KeepsNoSampleReadAcrossAStall) {
  constexpr int64_t kStallNs = 200000;
  struct Row {
    const char* name;
    StalledClock clock;
    ScopedClockStall::Reads reads;
  };
  const std::vector<Row> rows{
      {"first monotonic read", StalledClock::kMonotonic, {1, 1}},
      {"a round of monotonic reads", StalledClock::kMonotonic, {1, 16}},
      {"two and a half rounds of monotonic reads", StalledClock::kMonotonic, {1, 40}},
      {"a round of system-clock reads", StalledClock::kSystem, {1, 16}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceLine reference{measureMonotonic(), {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::optional<ScopedClockStall> stall;
    stall.emplace(row.clock, row.reads, kStallNs);
    const MonotonicSample sample = measureMonotonic();
    stall.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reference.to = measureMonotonic();
    EXPECT_LE(std::abs(reference.monotonicErrorNs(sample)), 1000.0);
  }
}

// A step of the system clock or a stall anywhere among the set-up's calibration reads leaves
// the set-up line on the clock as it is after them, through the set-up point at the counter's
// rate, and the start samples from which the stop recalibrates on that clock too.
TEST(SetUpLineTest, HoldsAcrossAStepOrAStallAmongTheSetUpReads) {
  // The set-up reads the system clock 16 times for its first point, 1001 times for each sample
  // set, then 16 times for its last point; a try that does not agree with the counter's rate
  // reads them all again.
  constexpr int64_t kReadsPerTry = 16 + 1001 + 1001 + 16;
  struct Row {
    const char* name;
    int64_t stepAtRead;
    int64_t stepNs;
    int64_t stallAtRead;
    int64_t fastPpm = 0;
  };
  const std::vector<Row> rows{
      {"+2 s in the first point", 9, 2000000000, 0},
      {"+2 s at the first sample", 17, 2000000000, 0},
      {"-2 s among the start samples", 500, -2000000000, 0},
      {"+2 s at the last start sample", 1017, 2000000000, 0},
      {"+2 s at the first end sample", 1018, 2000000000, 0},
      {"-2 s among the end samples", 1500, -2000000000, 0},
      {"+5 ms among the end samples", 1500, 5000000, 0},
      {"+2 s at the last end sample", 2018, 2000000000, 0},
      {"5 ms stall among the start samples", 0, 0, 500},
      {"5 ms stall among the end samples", 0, 0, 1500},
      {"5 ms stall in the last point", 0, 0, 2019},
      // Never agrees with the counter's rate: the line takes that rate after a few tries.
      {"8% fast throughout", 0, 0, 0, 80000},
      // A preemption between the last try's end samples and its point: 8% of it would show
      // between a line through the samples and the clock at the point.
      {"8% fast, 5 ms stall in the last try's last point", 0, 0, 2 * kReadsPerTry + 2019, 80000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the clock moves, so that the rows count the set-up's reads alone.
    ReferenceLine reference{measureMonotonic(), {}};
    const ScopedSystemClock clock(
        {.fastPpm = row.fastPpm, .stepNs = row.stepNs, .stepAtRead = row.stepAtRead});
    std::optional<ScopedClockStall> stall;
    if (row.stallAtRead != 0) {
      stall.emplace(StalledClock::kSystem,
                    ScopedClockStall::Reads{row.stallAtRead, row.stallAtRead}, 5000000);
    }
    ApproximateClockToUnixTimeConverter converter;
    const std::function<int64_t(uint64_t)> line = converter.makeSetUpConverter();
    const MonotonicSample setUp = converter.setUpPoint();
    stall.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::function<int64_t(uint64_t)> recalibrated = converter.makeConverter();
    const MonotonicSample probe = measureMonotonic();
    reference.to = probe;

    // On the clock after the step, at the point and 5 ms on.
    const double bracketNs = static_cast<double>(setUp.width()) / reference.ticksPerNs();
    EXPECT_LE(std::abs(static_cast<double>(line(setUp.middle()) - setUp.systemNs)),
              bracketNs + 1000.0);
    EXPECT_LE(std::llabs(recalibrated(probe.middle()) - probe.systemNs), 10000);
    // At the counter's rate, to 1%.
    const auto ticks = static_cast<uint64_t>(reference.ticksPerNs() * 1e6);
    EXPECT_NEAR(static_cast<double>(line(setUp.middle() + ticks) - line(setUp.middle())), 1e6, 1e4);
  }
}

// Two points read back to back, microseconds apart, on an unmoved clock: the readings' own noise
// is never a step. A real step between them is one, of its size.
TEST(SystemClockStepTest, NoiseBetweenPointsMicrosecondsApartIsNoStep) {
  int steps = 0;
  for (int i = 0; i < 10000; ++i) {
    const MonotonicSample from = measureMonotonic();
    const MonotonicSample to = measureMonotonic();
    steps += libtessel::systemClockStep(from, to).has_value() ? 1 : 0;
  }
  EXPECT_EQ(steps, 0);
  for (const int64_t stepNs : {int64_t{5000000}, int64_t{-5000000}, int64_t{100000}}) {
    SCOPED_TRACE(stepNs);
    const MonotonicSample from = measureMonotonic();
    const ScopedSystemClock clock({.stepNs = stepNs, .stepAtRead = 1});
    const MonotonicSample to = measureMonotonic();
    const std::optional<int64_t> step = libtessel::systemClockStep(from, to);
    ASSERT_TRUE(step.has_value());
    EXPECT_NEAR(static_cast<double>(*step), static_cast<double>(stepNs), 10000.0);
  }
}

}  // namespace
