// The stop-time wait for buffer records of kernels that were enqueued during the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RocprofTestSupport.h"
#include "support/CapturingLogObserver.h"

namespace {

using libtessel::LoggerOutputType;
using libtessel::test::CapturingLogObserver;
using rocprof_test::passesInFreshProcess;
using rocprof_test::RocprofTest;
using rocprof_test::rowsOf;
using rocprofsim::Delivery;
using namespace std::chrono_literals;

// Launches one kernel through the simulated HIP launch with a single GPU work item and answers the
// id the launch was given; the GPU row later carries this same id, and the first test treats 0 as
// no launch.
uint64_t launchOneKernel() {
  return rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                             {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {64, 1, 1})});
}

// Covers both ways a record can arrive late: it is held back by later flushes, or it comes from
// the SDK's own thread. In both, the stop must wait until it arrives, leaving no pending id,
// exactly one GPU row with the launch's id and no warning.
TEST_F(RocprofTest, WaitsForLateDispatchRecordsWithoutWarning) {
  struct Case {
    const char* name;
    Delivery delivery;
    unsigned lateFlushes;
  };
  const Case cases[] = {
      {"held back by three flushes", Delivery::kOnFlush, 3},
      {"delivered by the SDK's own thread", Delivery::kOwnThread, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogObserver log;
    // Each pass starts logging again because the pass before ended with a stop.
    logger_->startLogging();
    rocprofsim::setDelivery(c.delivery, c.lateFlushes);
    // A wait long enough for either delivery mode; a WARNING here would mean the wait ran out with
    // the record still missing.
    logger_->setDispatchRecordWait(5000ms);
    const uint64_t id = launchOneKernel();
    ASSERT_NE(id, 0u);
    logger_->stopLogging();
    // No pending dispatch ids after the stop shows the late record was matched to its launch.
    EXPECT_EQ(RocprofLoggerPeer::pendingDispatches(*logger_), 0u);
    const auto taken = RocprofLoggerPeer::take();
    const auto gpu = rowsOf<rocprofAsyncRow>(taken.rows);
    ASSERT_EQ(gpu.size(), 1u);
    EXPECT_EQ(gpu[0]->id, id);
    EXPECT_TRUE(log.messages(LoggerOutputType::WARNING).empty());
  }
}

// A zero wait makes the stop flush once and return. The undelivered id stays pending, with no log
// entry at all, until the next start clears it.
TEST_F(RocprofTest, NoWaitReturnsAfterOneFlushAndKeepsTheIdsUntilTheNextStart) {
  CapturingLogObserver log;
  // kNever means the simulated SDK never delivers the record, so only a start can drop the pending
  // id.
  rocprofsim::setDelivery(Delivery::kNever);
  logger_->setDispatchRecordWait(0ms);
  launchOneKernel();
  logger_->stopLogging();
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_flush_buffer"), 1u);
  EXPECT_EQ(RocprofLoggerPeer::pendingDispatches(*logger_), 1u);
  // The lost-record WARNING that LostRecords expects is not given when the wait is zero.
  EXPECT_TRUE(log.entries().empty());
  logger_->startLogging();
  EXPECT_EQ(RocprofLoggerPeer::pendingDispatches(*logger_), 0u);
}

// A wait at the cap is taken silently; one above it is clamped to 10000 ms with a single WARNING
// naming both values.
TEST_F(RocprofTest, CapsTheWaitWithAWarning) {
  CapturingLogObserver log;
  logger_->setDispatchRecordWait(RocprofLogger::kMaxDispatchRecordWait);
  EXPECT_TRUE(log.entries().empty());
  logger_->setDispatchRecordWait(std::chrono::milliseconds(2147483647));
  // The clamp lands on 10000 ms, so kMaxDispatchRecordWait equals that value.
  EXPECT_EQ(RocprofLoggerPeer::dispatchRecordWait(*logger_), 10000ms);
  EXPECT_EQ(log.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{"Dispatch record wait of 2147483647 ms is above the cap of "
                                     "10000 ms; waiting 10000 ms"});
}

// A flush that keeps failing during the wait would warn every 50 us: one WARNING per stop,
// with the count when there was more than one.
TEST_F(RocprofTest, FailingFlushesWarnOncePerStopWithTheirCount) {
  // Flush WARNINGs are picked out by this prefix at position 0, so other warnings from the stop,
  // such as lost records, are not counted.
  constexpr const char* kCall = "function rocprofiler_flush_buffer(globalContext.buffer) failed";
  struct Case {
    const char* name;
    unsigned failures;
    bool counted;
  };
  const Case cases[] = {
      {"only the first flush fails", 1, false},
      {"every flush fails", 1000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two stops per case show that the warning is counted per stop: each stop gives exactly one
    // flush WARNING, not one per run.
    for (int stop = 0; stop < 2; ++stop) {
      SCOPED_TRACE(stop);
      // The reset clears call counts and injected failures, so the flush count below covers only
      // this stop.
      rocprofsim::reset();
      CapturingLogObserver log;
      logger_->startLogging();
      rocprofsim::setDelivery(Delivery::kNever);
      logger_->setDispatchRecordWait(20ms);
      launchOneKernel();
      // The failure starts at the first flush and lasts c.failures calls: 1 fails only the first
      // flush, while 1000000 fails every flush of the 20 ms wait.
      rocprofsim::failCall("rocprofiler_flush_buffer", 1, ROCPROFILER_STATUS_ERROR, c.failures);
      logger_->stopLogging();
      const uint64_t flushes = rocprofsim::callCount("rocprofiler_flush_buffer");
      std::vector<std::string> flushWarnings;
      for (const std::string& warning : log.messages(LoggerOutputType::WARNING)) {
        if (warning.rfind(kCall, 0) == 0) {
          flushWarnings.push_back(warning);
        }
      }
      ASSERT_EQ(flushWarnings.size(), 1u);
      // With 5 flushes the suffix is " (5 times in this stop)". The single-failure case must not
      // end with it, and the every-flush case must.
      const std::string suffix = " (" + std::to_string(flushes) + " times in this stop)";
      EXPECT_EQ(flushWarnings[0].size() > suffix.size() &&
                    flushWarnings[0].compare(flushWarnings[0].size() - suffix.size(), suffix.size(),
                                             suffix) == 0,
                c.counted)
          << flushWarnings[0];
      // Both forms end in ')': without the count, the WARNING ends in the status code, as in
      // "(1)".
      EXPECT_EQ(flushWarnings[0].back(), ')');
      if (c.counted) {
        // More than two flushes shows the wait kept flushing after the failures.
        EXPECT_GT(flushes, 2u);
      }
    }
  }
  rocprofsim::reset();
}

// The expected "(x1)" prefix counts how often this WARNING was given, so the case runs in a fresh
// process where it has not been given yet.
TEST(RocprofDispatchWaitTest, LostRecordsWarnWithTheirCount) {
  EXPECT_TRUE(passesInFreshProcess("DISABLED_RocprofDispatchChild.LostRecords"));
}

// The DISABLED_ prefix keeps the child out of normal runs; it runs only when a parent names it for
// a fresh process.
class DISABLED_RocprofDispatchChild : public RocprofTest {};

TEST_F(DISABLED_RocprofDispatchChild, LostRecords) {
  CapturingLogObserver log;
  rocprofsim::setDelivery(Delivery::kNever);
  logger_->setDispatchRecordWait(30ms);
  launchOneKernel();
  launchOneKernel();
  // Neither launch's record is ever delivered, so the stop spends the whole 30 ms wait flushing
  // more than once, then gives one WARNING counting both dispatches.
  const auto started = std::chrono::steady_clock::now();
  logger_->stopLogging();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_GT(rocprofsim::callCount("rocprofiler_flush_buffer"), 1u);
  EXPECT_EQ(log.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{
                "(x1) Stopped waiting for 2 kernel dispatch record(s) after 30 ms; their GPU "
                "events are missing from this trace. Kernels still running when profiling "
                "stopped cannot be recorded; for kernels that had finished, raise "
                "ROCPROF_DISPATCH_RECORD_WAIT_MSECS."});
}

}  // namespace
