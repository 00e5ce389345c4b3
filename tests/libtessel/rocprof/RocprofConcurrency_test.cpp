// The tracer under concurrent HIP calls: the shared row limit (also while it is lowered and
// while a clear resets it), and merges and clears (which destroy rows) racing with inserts.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "RocprofActivityApi.h"
#include "RocprofTestSupport.h"
#include "libtessel/ActivityType.h"

namespace {

using rocprof_test::callsOf;
using rocprof_test::RocprofTest;
using rocprof_test::rowsOf;
using Domain = RocLogger::CorrelationDomain;

constexpr uint32_t kCall = rocprofsim::kHipMemcpy;

uint64_t call() { return rocprofsim::perform(rocprofsim::kHipDeviceSynchronize, {}); }

// Lets its parties go only when all have arrived, and then together: waiters spin (yielding)
// instead of sleeping, so none is still being woken when the others are already running.
class SpinBarrier {
 public:
  explicit SpinBarrier(int parties) : parties_(parties) {}

  void arriveAndWait() {
    const uint64_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.fetch_add(1, std::memory_order_release);
      return;
    }
    while (phase_.load(std::memory_order_acquire) == phase) {
      std::this_thread::yield();
    }
  }

 private:
  const int parties_;
  std::atomic<int> arrived_{0};
  std::atomic<uint64_t> phase_{0};
};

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

  // `iterations` times on `threads` threads, each on GPU t % 2: a kernel launch and blocking
  // copies to and from the GPU, so the SDK has GPU records to deliver.
  static void makeGpuWork(const void* kernel, int threads, int iterations) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([kernel, t, iterations] {
        ASSERT_EQ(hipSetDevice(t % 2), hipSuccess);
        std::array<char, 64> host{};
        void* device = nullptr;
        ASSERT_EQ(hipMalloc(&device, host.size()), hipSuccess);
        for (int i = 0; i < iterations; ++i) {
          ASSERT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
          ASSERT_EQ(hipMemcpy(device, host.data(), host.size(), hipMemcpyHostToDevice), hipSuccess);
          ASSERT_EQ(hipMemcpy(host.data(), device, host.size(), hipMemcpyDeviceToHost), hipSuccess);
        }
        ASSERT_EQ(hipFree(device), hipSuccess);
      });
    }
    for (std::thread& w : workers) {
      w.join();
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Buffers, RocprofConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerThread" : "Global"; });

// With no slot spare anywhere, a row at the limit is refused without the registry: the refusal
// finishes while another thread holds it.
TEST_P(RocprofConcurrencyTest, RefusalWithNoSpareSlotTakesNoRegistry) {
  logger_->setMaxEvents(1);
  call();
  std::promise<void> registered;
  std::promise<void> go;
  auto refused = std::async(std::launch::async, [&registered, future = go.get_future()] {
    call();  // registers the thread's buffer
    registered.set_value();
    future.wait();
    call();
    call();
  });
  registered.get_future().wait();
  {
    std::lock_guard<std::mutex> registry(RocprofLoggerPeer::registryMutex(*logger_));
    go.set_value();
    // Generous: a refusal takes microseconds; only a refusal that waits for the registry
    // reaches the bound.
    EXPECT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  refused.get();
  EXPECT_TRUE(logger_->collectionStopped());
  EXPECT_EQ(logger_->refusedRows(), 3u);
}

// Lowering the limit while another thread stores rows: once setMaxEvents returns, no row is
// stored into a slot reserved under the old limit. The setter is held between lowering the
// limit and taking the spare slots back, and the other thread stores meanwhile.
TEST_P(RocprofConcurrencyTest, LoweredLimitHoldsForRowsArrivingMeanwhile) {
  logger_->setMaxEvents(1000);
  call();  // registers this thread's buffer first, so the setter visits it first
  std::promise<void> reserved;
  std::promise<void> go;
  std::thread other([&reserved, future = go.get_future()]() mutable {
    call();  // reserves a run of slots under the old limit
    reserved.set_value();
    future.wait();
    for (int i = 0; i < 10; ++i) {
      call();
    }
  });
  reserved.get_future().wait();
  std::thread setter;
  {
    std::lock_guard<std::mutex> held(RocprofLoggerPeer::ownBufferMutex(*logger_));
    setter = std::thread([this] { logger_->setMaxEvents(2); });
    while (logger_->maxEvents() != 2) {
      std::this_thread::yield();
    }
    go.set_value();
    // The other thread's calls either finish or wait for the setter; either way they must not
    // outrun the new limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  setter.join();
  other.join();
  EXPECT_EQ(RocprofLoggerPeer::take().rows.size(), 2u);
  EXPECT_EQ(logger_->refusedRows(), 10u);
}

// A refusal right after clearLogs has let the registry go still counts: the reset of the
// refusal count happens before any thread can store again.
TEST_P(RocprofConcurrencyTest, RefusalRightAfterAClearIsKept) {
  logger_->setMaxEvents(1);
  call();
  call();
  ASSERT_TRUE(logger_->collectionStopped());
  const uint64_t generation = RocprofLoggerPeer::generation(*logger_);
  std::thread clearer;
  {
    // Holds the clear after it has let the registry go, before it is done.
    std::lock_guard<std::mutex> pairs(RocprofLoggerPeer::pairsMutex(*logger_));
    clearer = std::thread([this] { logger_->clearLogs(); });
    while (RocprofLoggerPeer::generation(*logger_) == generation) {
      std::this_thread::yield();
    }
    std::thread([] {
      call();
      call();
    }).join();
  }
  clearer.join();
  EXPECT_TRUE(logger_->collectionStopped());
  EXPECT_EQ(logger_->refusedRows(), 1u);
}

TEST_P(RocprofConcurrencyTest, LimitHoldsExactlyUnderConcurrentCalls) {
  logger_->setMaxEvents(500);
  callOnThreads(8, 1000);
  const auto taken = RocprofLoggerPeer::take();
  EXPECT_EQ(taken.rows.size(), 500u);
  EXPECT_EQ(taken.pairs[0].size(), 500u);
  EXPECT_TRUE(logger_->collectionStopped());
}

// Threads released together and reaching the limit while all of them insert, round after
// round: a reservation that reads the shared count and increments it apart lets two threads
// take the last slot, which calls that reach the limit one thread at a time hardly ever show.
TEST_P(RocprofConcurrencyTest, LimitHoldsExactlyWhenThreadsReachItTogether) {
  constexpr int kThreads = 8;
  constexpr int kRowsPerThread = 64;
  constexpr int kRounds = 1000;
  constexpr uint64_t kAttempts = kThreads * kRowsPerThread;
  constexpr uint32_t kLimit = kAttempts / 2;
  logger_->setMaxEvents(kLimit);

  SpinBarrier barrier(kThreads + 1);
  std::atomic<uint64_t> stored{0};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        barrier.arriveAndWait();  // the store is cleared
        for (int i = 0; i < kRowsPerThread; ++i) {
          (logger_->insert_row_to_buffer(new rocprofRow()) ? stored : refused).fetch_add(1);
        }
        barrier.arriveAndWait();  // the round is over
      }
    });
  }
  int wrongRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    logger_->clearLogs();
    stored = 0;
    refused = 0;
    barrier.arriveAndWait();
    barrier.arriveAndWait();
    const size_t taken = RocprofLoggerPeer::take().rows.size();
    const bool exact = taken == kLimit && stored == kLimit && refused == kAttempts - kLimit &&
                       logger_->collectionStopped();
    if (!exact && wrongRounds++ == 0) {
      ADD_FAILURE() << "round " << round << ": " << taken << " rows taken, " << stored
                    << " stored and " << refused << " refused of " << kAttempts
                    << " attempts, limit " << kLimit;
    }
  }
  for (std::thread& w : workers) {
    w.join();
  }
  EXPECT_EQ(wrongRounds, 0) << "of " << kRounds << " rounds";
}

// The SDK's own thread stores GPU rows while application threads store theirs and a driver
// takes and clears: every row taken is whole, and once the race is over every call and each
// piece of its GPU work is stored exactly once.
TEST_P(RocprofConcurrencyTest, GpuRowsFromTheSdkThreadRaceWithCallsTakesAndClears) {
  ASSERT_EQ(hipsim::deviceCount(), 2) << "run with SIM_GPU_COUNT=2";
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  const void* kernel = hipsim::registerKernel("_Z6workerv");
  const auto checkWhole = [](const std::vector<rocprof_test::RowPtr>& rows) {
    for (const auto& row : rows) {
      ASSERT_LE(row->begin, row->end);
      if (row->type != rocprofAsyncRow::kType) {
        ASSERT_EQ(row->domain, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API);
        continue;
      }
      const auto& gpu = static_cast<const rocprofAsyncRow&>(*row);
      ASSERT_NE(gpu.id, 0u);
      ASSERT_TRUE(gpu.device == 0 || gpu.device == 1) << gpu.device;
      if (gpu.domain == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH) {
        ASSERT_EQ(gpu.kernelName, "worker()");
      } else {
        ASSERT_EQ(gpu.domain, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY);
        ASSERT_TRUE(gpu.copyKind == ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE ||
                    gpu.copyKind == ROCPROFILER_MEMORY_COPY_DEVICE_TO_HOST)
            << gpu.copyKind;
      }
    }
  };

  std::atomic<bool> finished{false};
  std::thread calls([&] {
    makeGpuWork(kernel, 4, 200);
    finished = true;
  });
  for (int round = 0; !finished.load() || round < 10; ++round) {
    if (round % 3 == 2) {
      logger_->clearLogs();
      continue;
    }
    checkWhole(RocprofLoggerPeer::take().rows);
  }
  calls.join();

  // Records of the race still on their way arrive before the clear.
  logger_->stopLogging();
  logger_->clearLogs();
  logger_->startLogging();
  constexpr int kThreads = 2;
  constexpr int kIterations = 20;
  makeGpuWork(kernel, kThreads, kIterations);
  logger_->stopLogging();
  const auto rows = RocprofLoggerPeer::take().rows;
  checkWhole(rows);
  std::vector<uint64_t> expectedIds;
  for (const uint32_t op : {rocprofsim::kHipLaunchKernel, rocprofsim::kHipMemcpy}) {
    for (const rocprofRow* call : callsOf(rows, op)) {
      expectedIds.push_back(call->id);
    }
  }
  std::vector<uint64_t> gpuIds;
  for (const rocprofAsyncRow* gpu : rowsOf<rocprofAsyncRow>(rows)) {
    gpuIds.push_back(gpu->id);
  }
  std::sort(expectedIds.begin(), expectedIds.end());
  std::sort(gpuIds.begin(), gpuIds.end());
  EXPECT_EQ(expectedIds.size(), size_t{3 * kThreads * kIterations});
  EXPECT_EQ(gpuIds, expectedIds);
}

// Takes race inserts: every row a thread had stored when a take began is in that take or an
// earlier one, and no row is taken twice or lost.
TEST_P(RocprofConcurrencyTest, TakesRacingInsertsTakeEveryStoredRowOnce) {
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kRowsPerThread = 20000;
  std::array<std::atomic<uint64_t>, kThreads> storedBy{};
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (uint64_t i = 0; i < kRowsPerThread; ++i) {
        auto* row = new rocprofRow();
        row->id = t * kRowsPerThread + i;
        EXPECT_TRUE(logger_->insert_row_to_buffer(row));
        storedBy[t].store(i + 1, std::memory_order_release);
      }
    });
  }
  std::vector<int> timesTaken(kThreads * kRowsPerThread, 0);
  const auto takeAll = [&] {
    for (const auto& row : RocprofLoggerPeer::take().rows) {
      ++timesTaken.at(row->id);
    }
  };
  const auto everyStoredRowTaken = [&](const std::array<uint64_t, kThreads>& stored) {
    for (uint64_t t = 0; t < kThreads; ++t) {
      for (uint64_t i = 0; i < stored[t]; ++i) {
        if (timesTaken[t * kRowsPerThread + i] == 0) {
          return ::testing::AssertionFailure() << "thread " << t << " row " << i << " missing";
        }
      }
    }
    return ::testing::AssertionSuccess();
  };
  bool done = false;
  while (!done) {
    std::array<uint64_t, kThreads> stored{};
    done = true;
    for (uint64_t t = 0; t < kThreads; ++t) {
      stored[t] = storedBy[t].load(std::memory_order_acquire);
      done = done && stored[t] == kRowsPerThread;
    }
    takeAll();
    ASSERT_TRUE(everyStoredRowTaken(stored));
  }
  for (std::thread& w : workers) {
    w.join();
  }
  takeAll();
  EXPECT_EQ(static_cast<size_t>(std::count(timesTaken.begin(), timesTaken.end(), 1)),
            timesTaken.size());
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

// A trace's preparation sets the dispatch-record wait while a toggle on another thread stops
// collection, which reads it. Its fault is a data race: it fails under ThreadSanitizer.
TEST_F(RocprofTest, DispatchRecordWaitSetWhileTogglesStop) {
  libtessel::RocprofActivityApi& api = libtessel::RocprofActivityApi::singleton();
  const std::set<libtessel::ActivityType> kinds{libtessel::ActivityType::CONCURRENT_KERNEL};
  constexpr int kTraces = 300;
  std::atomic<bool> tracing{true};
  std::thread toggles([&] {
    while (tracing.load()) {
      api.disableActivities(kinds);
      api.enableActivities(kinds);
    }
  });
  for (int i = 0; i < kTraces; ++i) {
    api.setDispatchRecordWait(std::chrono::milliseconds(i % 2));
    api.enableActivities(kinds);
    call();
    api.disableActivities(kinds);
  }
  tracing = false;
  toggles.join();
  api.disableActivities(kinds);
  api.clearActivities();
}

}  // namespace
