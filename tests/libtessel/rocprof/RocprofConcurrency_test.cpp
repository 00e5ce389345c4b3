// The tracer under concurrent HIP calls: the shared row limit, and merges and clears (which
// destroy rows) racing with inserts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "RocprofTestSupport.h"

namespace {

using rocprof_test::RocprofTest;
using Domain = RocLogger::CorrelationDomain;

constexpr uint32_t kCall = rocprofsim::kHipMemcpy;

class RocprofConcurrencyTest : public RocprofTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RocprofTest::SetUp();
    logger_->setPerThreadBuffers(GetParam());
  }

  // Runs `perThread` calls with pushed external ids on each of `threads` threads.
  static void callOnThreads(int threads, int perThread) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, perThread] {
        RocprofLogger::pushCorrelationID(1000 + t, Domain::DEFAULT);
        for (int i = 0; i < perThread; ++i) {
          rocprofsim::perform(kCall, {rocprofsim::Arg::u64("sizeBytes", 8)});
        }
        RocprofLogger::popCorrelationID(Domain::DEFAULT);
      });
    }
    for (std::thread& w : workers) {
      w.join();
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Buffers, RocprofConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerThread" : "Global"; });

TEST_P(RocprofConcurrencyTest, LimitHoldsExactlyUnderConcurrentCalls) {
  logger_->setMaxEvents(500);
  callOnThreads(8, 1000);
  const auto taken = RocprofLoggerPeer::take();
  EXPECT_EQ(taken.rows.size(), 500u);
  EXPECT_EQ(taken.pairs[0].size(), 500u);
  EXPECT_TRUE(logger_->collectionStopped());
}

// Every row that is taken must still be whole, and the row count must stay exact: after the
// race, a clear leaves room for exactly the limit.
TEST_P(RocprofConcurrencyTest, MergeAndClearRaceWithInserts) {
  std::atomic<bool> finished{false};
  std::thread calls([&] {
    callOnThreads(4, 5000);
    finished = true;
  });
  for (int round = 0; !finished.load() || round < 10; ++round) {
    if (round % 3 == 2) {
      logger_->clearLogs();
      continue;
    }
    const auto taken = RocprofLoggerPeer::take();
    for (const auto& row : taken.rows) {
      ASSERT_EQ(row->type, rocprofCopyRow::kType);
      ASSERT_EQ(row->cid, kCall);
      ASSERT_EQ(static_cast<const rocprofCopyRow&>(*row).bytes, 8u);
    }
    for (const CorrelationPair& pair : taken.pairs[0]) {
      ASSERT_GE(pair.second, 1000u);
      ASSERT_LT(pair.second, 1004u);
    }
  }
  calls.join();

  logger_->clearLogs();
  logger_->setMaxEvents(300);
  callOnThreads(3, 101);
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 300u);
  EXPECT_TRUE(logger_->collectionStopped());
}

}  // namespace
