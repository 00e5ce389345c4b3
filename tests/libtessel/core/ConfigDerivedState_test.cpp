/*
 * Tests how ConfigDerivedState turns a parsed Config into bounds by iteration or by time. They
 * check when warm-up and collection count as done, when a trace may start and which warning a
 * refused start logs. They also check the text printed for ErrorCounts. Time requests come from
 * timeRequest, and each table of rows runs under SCOPED_TRACE so that a failing row names itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CoreTestHelpers.h"
#include "GenericActivityProfiler.h"
#include "support/CapturingLogObserver.h"

namespace libtessel::test {
namespace {

// Nanoseconds per millisecond and per second, since atNs and nowTime both count time points in
// nanoseconds.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// A time request starting a minute from now (so that the start-time check accepts it).
struct TimeRequest {
  int64_t startNs;
  std::unique_ptr<Config> config;
};

TimeRequest timeRequest(const std::string& extra = "") {
  // The start is kept in whole milliseconds, so startNs equals what PROFILE_START_TIME parses
  // back. For example, now at 5,500,000 ns gives 5 + 60000 = 60005 ms, which is 60,005,000,000 ns.
  const int64_t startMs = nowTime().time_since_epoch().count() / kMs + 60000;
  return {startMs * kMs, makeConfig("PROFILE_START_TIME=" + std::to_string(startMs) +
                                    "\nACTIVITIES_DURATION_MSECS=250\n" + extra)};
}

TEST(ConfigDerivedState, IterationRequest) {
  const auto config = makeConfig("PROFILE_START_ITERATION=5\nACTIVITIES_ITERATIONS=3");
  const ConfigDerivedState state(*config);
  EXPECT_TRUE(state.byIteration());
  EXPECT_EQ(state.startIteration(), 5);
  // The end iteration is the start plus the count: 5 + 3 = 8.
  EXPECT_EQ(state.endIteration(), 8);
  EXPECT_EQ(state.endTime(), 0);
  // With an iteration request, starting is allowed even at the largest time point.
  EXPECT_TRUE(state.canStart(atNs(std::numeric_limits<int64_t>::max())));

  struct Row {
    int64_t iteration;
    bool warmupDone;
    bool collectionDone;
  };
  // Warm-up counts as done from iteration 5 and collection from iteration 8, while iteration -1
  // counts as neither.
  for (const Row& row : std::vector<Row>{{-1, false, false},
                                         {4, false, false},
                                         {5, true, false},
                                         {7, true, false},
                                         {8, true, true}}) {
    SCOPED_TRACE(row.iteration);
    EXPECT_EQ(state.isWarmupDone(nowTime(), row.iteration), row.warmupDone);
    EXPECT_EQ(state.isCollectionDone(nowTime(), row.iteration), row.collectionDone);
  }
}

TEST(ConfigDerivedState, IterationArithmeticIsSixtyFourBit) {
  const auto config =
      makeConfig("PROFILE_START_ITERATION=2147483647\nACTIVITIES_ITERATIONS=2147483647");
  const ConfigDerivedState state(*config);
  // 2147483647 + 2147483647 = 4294967294, which only fits if the sum is taken in 64 bits.
  EXPECT_EQ(state.endIteration(), int64_t{4294967294});
  EXPECT_FALSE(state.isCollectionDone(nowTime(), 2147483647));
}

TEST(ConfigDerivedState, LongestDurationEndsWithoutOverflow) {
  const TimeRequest request = timeRequest("ACTIVITIES_DURATION_SECS=2147483647");
  const ConfigDerivedState state(*request.config);
  // 2147483647 s is about 2.1e18 ns, which stays below the int64 maximum of about 9.2e18 even with
  // the start added.
  EXPECT_EQ(state.endTime(), request.startNs + int64_t{2147483647} * 1000 * kMs);
}

TEST(ConfigDerivedState, TimeRequest) {
  const TimeRequest request = timeRequest();
  const ConfigDerivedState state(*request.config);
  const int64_t start = request.startNs;
  EXPECT_FALSE(state.byIteration());
  EXPECT_EQ(state.startTime(), start);
  EXPECT_EQ(state.durationMs(), 250);
  // A time request reports -1 as its start iteration and the int64 maximum as its end iteration.
  EXPECT_EQ(state.startIteration(), -1);
  EXPECT_EQ(state.endIteration(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(state.endTime(), start + 250 * kMs);

  struct Row {
    const char* name;
    int64_t now;
    int64_t iteration;
    bool warmupDone;
    bool collectionDone;
  };
  const int64_t end = start + 250 * kMs;
  // Iteration -1 selects the time checks, while an iteration of 0 makes both checks false even
  // after the start or at the end.
  for (const Row& row :
       std::vector<Row>{{"before start", start - 1, -1, false, false},
                        {"at start", start, -1, true, false},
                        {"counting iterations after start", start + 1, 0, false, false},
                        {"just before end", end - 1, -1, true, false},
                        {"at end", end, -1, true, true},
                        {"counting iterations after end", end, 0, false, false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(state.isWarmupDone(atNs(row.now), row.iteration), row.warmupDone);
    EXPECT_EQ(state.isCollectionDone(atNs(row.now), row.iteration), row.collectionDone);
  }
}

TEST(ConfigDerivedState, CanStartNeedsTheWholeWarmup) {
  const TimeRequest request = timeRequest("ACTIVITIES_WARMUP_PERIOD_SECS=5");
  const ConfigDerivedState state(*request.config);
  const int64_t start = request.startNs;
  struct Row {
    const char* name;
    int64_t now;
    bool canStart;
    std::string warning;
  };
  // A 5 s warm-up allows a start only when now is at most start − 5 s. One ns short leaves
  // 4,999,999,999 ns, which truncates to 4999 ms, and one ns late truncates to 0 ms.
  for (const Row& row : std::vector<Row>{
           {"warm-up exactly fits", start - 5 * kSec, true, ""},
           {"well ahead", start - 50 * kSec, true, ""},
           {"one ns short", start - 5 * kSec + 1, false,
            "Not starting tracing - insufficient time for warmup. Time to warmup (ms): 4999"},
           {"at the start", start, false,
            "Not starting tracing - insufficient time for warmup. Time to warmup (ms): 0"},
           {"one ns late", start + 1, false,
            "Not starting tracing - start timestamp is in the past. Time difference (ms): 0"},
           {"three seconds late", start + 3 * kSec, false,
            "Not starting tracing - start timestamp is in the past. Time difference (ms): 3000"}}) {
    SCOPED_TRACE(row.name);
    // A new observer for each row, so each row sees only its own warnings.
    CapturingLogObserver log;
    EXPECT_EQ(state.canStart(atNs(row.now)), row.canStart);
    const auto warnings = log.messages(WARNING);
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{row.warning});
    }
  }
}

TEST(ConfigDerivedState, CopiesSelectionAndPerThreadFlag) {
  const auto config =
      makeConfig("ACTIVITY_TYPES=kernel,cpu_op\nCUPTI_PER_THREAD_BUFFER_ENABLED=true");
  const ConfigDerivedState state(*config);
  // The set holds CONCURRENT_KERNEL for the text "kernel", and the comparison ignores the order in
  // which the types were listed.
  EXPECT_EQ(state.activityTypes(),
            (std::set<ActivityType>{ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL}));
  EXPECT_TRUE(state.perThreadBuffer());
  // No warm-up line was given, yet the state reports 5 seconds.
  EXPECT_EQ(state.warmupSecs(), 5);
}

TEST(ErrorCounts, PrinterOrderAndLabels) {
  std::ostringstream out;
  out << GenericActivityProfiler::ErrorCounts{};
  EXPECT_EQ(out.str(),
            "Out-of-range = 0, Blocklisted runtime = 0, Invalid ext correlations = 0, CPU GPU "
            "out-of-order = 0, Unexpected CUDA events = 0, GPU stopped early? = 0");

  // The values are set in field order, and the printer shows them in another order: 2, 4, 1, 3, 5,
  // with true printed as 1.
  GenericActivityProfiler::ErrorCounts counts{1, 2, 3, 4, 5, true};
  std::ostringstream filled;
  filled << counts;
  EXPECT_EQ(filled.str(),
            "Out-of-range = 2, Blocklisted runtime = 4, Invalid ext correlations = 1, CPU GPU "
            "out-of-order = 3, Unexpected CUDA events = 5, GPU stopped early? = 1");
}

}  // namespace
}  // namespace libtessel::test
