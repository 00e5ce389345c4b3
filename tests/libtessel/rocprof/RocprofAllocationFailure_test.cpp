// One allocation that fails on the tracer's paths: the HIP call goes on, and the tracer loses
// no more than the row that needed the memory. A program of its own: it replaces the
// process's allocation functions.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "RocprofTestSupport.h"
#include "libtessel/ThreadUtil.h"
#include "support/failing_allocation/FailingAllocation.h"

namespace {

using libtessel::test::disarmAllocationFailure;
using libtessel::test::failAllocation;
using rocprof_test::callsOf;
using rocprof_test::passesInFreshProcess;
using rocprof_test::RocprofTest;

constexpr uint32_t kOp = rocprofsim::kHipDeviceSynchronize;

void call() { ASSERT_EQ(hipDeviceSynchronize(), hipSuccess); }

// Makes the nth allocation of the call fail; answers whether it did (false once the call makes
// fewer than n).
bool callFailingAllocation(uint64_t nth) {
  failAllocation(nth);
  const hipError_t status = hipDeviceSynchronize();
  const bool failed = disarmAllocationFailure();
  EXPECT_EQ(status, hipSuccess);
  return failed;
}

struct Mode {
  const char* name;
  bool perThread;
};

constexpr Mode kModes[] = {{"global", false}, {"per-thread", true}};

// A thread's call after a clear makes and registers a new buffer. Whichever of that call's
// allocations fails, the call's row alone may be lost: every later row of the thread is kept.
TEST_F(RocprofTest, FailedAllocationInABufferRegistrationLosesNoLaterRow) {
  constexpr int kLaterCalls = 200;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    logger_->setPerThreadBuffers(mode.perThread);
    int failures = 0;
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      bool failed = false;
      int32_t tid = 0;
      std::thread([&] {
        tid = libtessel::systemThreadId();
        // The simulated runtime sets up the thread's own state at its first call.
        call();
        logger_->clearLogs();
        // So that the registration has to allocate.
        RocprofLoggerPeer::releaseRegistryMemory(*logger_);
        failed = callFailingAllocation(nth);
        for (int i = 0; i < kLaterCalls; ++i) {
          call();
        }
      }).join();
      const auto taken = RocprofLoggerPeer::take();
      size_t rows = 0;
      for (const rocprofRow* row : callsOf(taken.rows, kOp)) {
        rows += row->tid == tid ? 1 : 0;
      }
      EXPECT_GE(rows, size_t{kLaterCalls});
      EXPECT_EQ(rows + logger_->droppedRows(), size_t{kLaterCalls} + 1);
      if (!failed) {
        break;
      }
      ++failures;
    }
    // At least the buffer and its registration.
    EXPECT_GE(failures, 2);
  }
}

// Each case at the row limit, in a fresh process: its WARNING, whose record allocates, is made
// for the first 10 refusals of a process only.
TEST(RocprofAllocationFailureTest, FailedAllocationInARefusalLetsTheCallReturn) {
  struct Case {
    const char* name;
    const char* mode;
    const char* refusal;
  };
  const Case cases[] = {
      {"first refusal, global", "global", "first"},
      {"later refusal, global", "global", "later"},
      {"first refusal, per-thread", "per-thread", "first"},
      {"later refusal, per-thread", "per-thread", "later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(passesInFreshProcess(
        "DISABLED_RefusalChild.FailedAllocations",
        {std::string("REFUSAL_MODE=") + c.mode, std::string("REFUSAL=") + c.refusal}));
  }
}

class DISABLED_RefusalChild : public RocprofTest {};

// The first refusal after a clear is of a row already made; later ones make none.
TEST_F(DISABLED_RefusalChild, FailedAllocations) {
  const char* mode = std::getenv("REFUSAL_MODE");
  const char* refusal = std::getenv("REFUSAL");
  ASSERT_NE(mode, nullptr);
  ASSERT_NE(refusal, nullptr);
  const bool first = std::string(refusal) == "first";
  logger_->setPerThreadBuffers(std::string(mode) == "per-thread");
  logger_->setMaxEvents(1);
  if (!first) {
    call();
    call();
    ASSERT_TRUE(logger_->collectionStopped());
  }
  int failures = 0;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    if (first) {
      logger_->clearLogs();
      call();
      ASSERT_FALSE(logger_->collectionStopped());
    }
    const uint64_t refused = logger_->refusedRows();
    const bool failed = callFailingAllocation(nth);
    EXPECT_EQ(logger_->refusedRows(), refused + 1);
    EXPECT_TRUE(logger_->collectionStopped());
    if (!failed) {
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 0);
  // The process goes on, and so does the tracer.
  logger_->clearLogs();
  call();
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 1u);
}

}  // namespace
