// The row limit: refused rows, their warnings, the stop flag and what counts against it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RocprofTestSupport.h"
#include "support/CapturingLogObserver.h"

namespace {

using libtessel::LoggerOutputType;
using libtessel::test::CapturingLogObserver;
using rocprof_test::passesInFreshProcess;
using rocprof_test::RocprofTest;
using Domain = RocLogger::CorrelationDomain;

uint64_t call() { return rocprofsim::perform(rocprofsim::kHipDeviceSynchronize, {}); }

class RocprofLimitTest : public RocprofTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RocprofTest::SetUp();
    logger_->setPerThreadBuffers(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Buffers, RocprofLimitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerThread" : "Global"; });

// A refused row is destroyed; its id must not reach the pair lists.
TEST_P(RocprofLimitTest, RefusedRowStopsCollectionAndAddsNoPairs) {
  logger_->setMaxEvents(1);
  RocprofLogger::pushCorrelationID(42, Domain::DEFAULT);
  const uint64_t stored = call();
  EXPECT_FALSE(logger_->collectionStopped());
  call();
  RocprofLogger::popCorrelationID(Domain::DEFAULT);
  EXPECT_TRUE(logger_->collectionStopped());
  const auto taken = RocprofLoggerPeer::take();
  ASSERT_EQ(taken.rows.size(), 1u);
  EXPECT_EQ(taken.rows[0]->id, stored);
  EXPECT_EQ(taken.pairs[0], (std::vector<CorrelationPair>{{stored, 42}}));

  logger_->clearLogs();
  EXPECT_FALSE(logger_->collectionStopped());
  call();
  EXPECT_FALSE(logger_->collectionStopped());
}

// Threads that made one call each leave most of their run of slots spare; a take hands them
// back, so every row up to the limit still fits.
TEST_P(RocprofLimitTest, TakeHandsBackTheSlotsOfThreadsThatWentAway) {
  logger_->setMaxEvents(1000);
  for (int t = 0; t < 3; ++t) {
    std::thread([] { call(); }).join();
  }
  size_t rows = RocprofLoggerPeer::take().rows.size();
  for (int i = 0; i < 997; ++i) {
    call();
  }
  rows += RocprofLoggerPeer::take().rows.size();
  EXPECT_EQ(rows, 1000u);
  EXPECT_FALSE(logger_->collectionStopped());
}

// A thread that found the shared count used up and then holds the registry must look at the
// shared count again: the spare slots it counted on may have gone back there meanwhile.
TEST_P(RocprofLimitTest, SlotsHandedBackWhileWaitingForTheRegistryAreNotRefused) {
  logger_->setMaxEvents(300);
  std::thread([] { call(); }).join();  // holds its run of slots spare
  for (int i = 0; i < 44; ++i) {       // uses the shared count up
    call();
  }
  EXPECT_FALSE(RocprofLoggerPeer::refusedAfterSpareSlotsWentBack(*logger_));
  while (!logger_->collectionStopped()) {
    call();
  }
  size_t rows = RocprofLoggerPeer::take().rows.size();
  EXPECT_EQ(rows, 300u);
}

// Made on its thread before the tracer's state of the thread, so destroyed after it: delivers
// the records the SDK holds once that state is gone, as an ending thread's last flush may.
struct FlushAtThreadEnd {
  ~FlushAtThreadEnd() { RocprofLogger::singleton()->flushRecords(); }
};

// Runs a thread that makes its state in the tracer and ends, delivering the SDK's records then.
void deliverOnAnEndingThread() {
  std::thread([] {
    thread_local FlushAtThreadEnd flushAtEnd;
    RocprofLogger::pushCorrelationID(1, Domain::DEFAULT);
    RocprofLogger::popCorrelationID(Domain::DEFAULT);
  }).join();
}

// A GPU row stored on a thread whose state is gone takes a slot of its mode's limit: refused
// once the launch's row used the limit up, else stored (also into a slot the launching thread
// holds spare). In per-thread mode it no longer counts once a take merged it, as a buffer's
// row; in global mode it counts until cleared.
TEST_P(RocprofLimitTest, RowOfAThreadWhoseStateIsGoneKeepsToTheLimit) {
  struct Case {
    uint32_t limit;
    bool takeBeforeDelivery;
    uint64_t refused;
  };
  for (const Case& c : {Case{1, false, 1}, Case{2, false, 0}, Case{2, true, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << (c.takeBeforeDelivery ? ", take before" : ""));
    logger_->setMaxEvents(c.limit);
    rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                        {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {64, 1, 1})});
    size_t taken = c.takeBeforeDelivery ? RocprofLoggerPeer::take().rows.size() : 0;
    deliverOnAnEndingThread();
    EXPECT_EQ(logger_->refusedRows(), c.refused);
    EXPECT_EQ(logger_->collectionStopped(), c.refused > 0);
    taken += RocprofLoggerPeer::take().rows.size();
    EXPECT_EQ(taken, c.limit);
    const uint32_t fitAfterTake = GetParam() ? c.limit : 0;
    for (uint32_t i = 0; i <= fitAfterTake; ++i) {
      call();
    }
    EXPECT_EQ(logger_->refusedRows(), c.refused + 1);
    EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), fitAfterTake);
    logger_->clearLogs();
  }
}

// The last calls of threads whose state is gone take slots of their mode's limit as their live
// calls do (also slots the threads' buffers hold spare): the limit is kept exactly, and every
// call past it is counted as refused.
TEST_P(RocprofLimitTest, LastCallsOfEndingThreadsKeepToTheLimit) {
  struct CallAtThreadEnd {
    ~CallAtThreadEnd() { call(); }
  };
  constexpr size_t kThreads = 16;
  constexpr uint32_t kLimit = 20;  // all the live calls and a few of the last ones
  logger_->setMaxEvents(kLimit);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Constructed first, so destroyed after the tracer's state of this thread.
      static thread_local CallAtThreadEnd atEnd;
      (void)atEnd;
      call();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const size_t kept = RocprofLoggerPeer::take().rows.size();
  EXPECT_EQ(kept, kLimit);
  EXPECT_EQ(kept + logger_->refusedRows(), 2 * kThreads);
  EXPECT_TRUE(logger_->collectionStopped());
}

TEST_F(RocprofTest, TakenRowsCountAgainstTheGlobalLimitUntilCleared) {
  logger_->setMaxEvents(2);
  call();
  call();
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 2u);
  call();
  EXPECT_TRUE(logger_->collectionStopped());
  EXPECT_TRUE(RocprofLoggerPeer::take().rows.empty());
  logger_->clearLogs();
  call();
  call();
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 2u);
  EXPECT_FALSE(logger_->collectionStopped());
}

// Threads reserve slots of the shared per-thread count in runs; a slot one thread holds
// spare must still take a row of another, and a lower limit must take the spare slots back.
TEST_F(RocprofTest, PerThreadLimitCountsSlotsOtherThreadsHoldSpare) {
  logger_->setPerThreadBuffers(true);
  logger_->setMaxEvents(300);
  std::thread([] { call(); }).join();  // leaves its run of slots mostly unused
  for (int i = 0; i < 310; ++i) {
    call();
  }
  EXPECT_TRUE(logger_->collectionStopped());
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 300u);

  // Merged rows no longer count in per-thread mode.
  for (int i = 0; i < 300; ++i) {
    call();
  }
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 300u);
}

TEST_F(RocprofTest, LoweredPerThreadLimitTakesSpareSlotsBack) {
  logger_->setPerThreadBuffers(true);
  logger_->setMaxEvents(300);
  call();
  logger_->setMaxEvents(2);
  for (int i = 0; i < 5; ++i) {
    call();
  }
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 2u);
  EXPECT_TRUE(logger_->collectionStopped());
}

TEST(RocprofLimitWarningTest, FirstTenRefusalsOfEachModeWarn) {
  EXPECT_TRUE(passesInFreshProcess("DISABLED_RocprofLimitChild.Warnings"));
}

class DISABLED_RocprofLimitChild : public RocprofTest {};

TEST_F(DISABLED_RocprofLimitChild, Warnings) {
  CapturingLogObserver log;
  logger_->setMaxEvents(2);
  for (int i = 0; i < 14; ++i) {
    call();
  }
  std::vector<std::string> expected;
  for (int k = 1; k <= 10; ++k) {
    expected.push_back("(x" + std::to_string(k) +
                       ") Exceeded max GPU buffer count (2 >= 2) - terminating tracing");
  }
  EXPECT_EQ(log.messages(LoggerOutputType::WARNING), expected);
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 2u);

  // The per-thread site counts on its own.
  log.clear();
  logger_->clearLogs();
  logger_->setPerThreadBuffers(true);
  logger_->setMaxEvents(1);
  call();
  call();
  EXPECT_EQ(log.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{
                "(x1) Exceeded max GPU buffer count (1 >= 1) - terminating tracing"});
}

}  // namespace
