#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "SdkRecorder.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"

namespace {

using rocprofsim::test::ApiEvent;
using rocprofsim::test::BufferRecord;
using rocprofsim::test::SdkRecorder;

// One run of the case below with records delivered as `delivery` says.
void callsKeepTheirPairsIdsAndRecords(rocprofsim::Delivery delivery) {
  setenv("SIM_GPU_COUNT", "2", 1);
  hipsim::reset();
  rocprofsim::reset();
  const void* kernel = hipsim::registerKernel("_Z7stress_v");
  rocprofsim::test::SdkRecorder tool({rocprofsim::kHipLaunchKernel});
  rocprofsim::setDelivery(delivery);

  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ASSERT_EQ(hipSetDevice(t % 2), hipSuccess);
      for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
      }
    });
  }
  std::thread toggler([&] {
    for (int i = 0; i < 50; ++i) {
      rocprofiler_stop_context(tool.context());
      rocprofiler_start_context(tool.context());
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  toggler.join();
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);

  std::map<std::uint64_t, std::vector<ApiEvent>> byId;
  for (const ApiEvent& e : tool.api()) {
    byId[e.correlation].push_back(e);
  }
  for (const auto& [id, events] : byId) {
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[0].phase, ROCPROFILER_CALLBACK_PHASE_ENTER);
    EXPECT_EQ(events[1].phase, ROCPROFILER_CALLBACK_PHASE_EXIT);
    EXPECT_EQ(events[0].threadId, events[1].threadId);
  }
  std::set<std::uint64_t> dispatchIds;
  const std::vector<BufferRecord> records = tool.records();
  for (const BufferRecord& r : records) {
    EXPECT_TRUE(dispatchIds.insert(r.dispatchId).second) << "delivered twice: " << r.dispatchId;
  }
  EXPECT_EQ(records.size(), tool.dispatches().size());
  EXPECT_EQ(rocprofsim::counters().recordsPending, 0u);
  EXPECT_GT(records.size(), 0u);
  // With every call over, the next publication frees all replaced snapshots.
  ASSERT_EQ(rocprofiler_stop_context(tool.context()), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(rocprofsim::liveSnapshots(), 1u);
  rocprofsim::reset();
}

// Many threads launch while records are delivered (by the SDK's own thread, or on flush by the
// launching threads as the buffer passes its watermark) and the context is stopped and started
// again: every traced call still sees enter then exit on its thread, ids stay unique, every
// dispatch record arrives exactly once, and the snapshots the calls read are freed only after
// them.
TEST(RocprofilerSimulatorConcurrencyTest, ConcurrentCallsKeepTheirPairsIdsAndRecords) {
  for (const rocprofsim::Delivery delivery :
       {rocprofsim::Delivery::kOwnThread, rocprofsim::Delivery::kOnFlush}) {
    SCOPED_TRACE(delivery == rocprofsim::Delivery::kOwnThread ? "own thread" : "on flush");
    callsKeepTheirPairsIdsAndRecords(delivery);
  }
}

// The SDK stops its delivery thread at exit while another thread's flush waits for it, with a
// slow delivery under way and one more record behind it: the flush returns, and both records
// reach the tool. An exit handler registered before the SDK's (in a fresh process) checks.
TEST(RocprofilerSimulatorExitTest, FlushEndsOnceTheDeliveryThreadIsStopped) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  static std::atomic<bool> flushed{false};
  static SdkRecorder* tool = nullptr;
  // Registered before the SDK exists, so run after its exit handler has stopped the thread.
  std::atexit([] {
    while (!flushed.load()) {
      std::this_thread::yield();
    }
    const std::size_t records = tool->records().size();
    if (records != 2) {
      std::fprintf(stderr, "%zu of 2 records delivered\n", records);
      std::fflush(stderr);
      _exit(1);
    }
  });
  tool = new SdkRecorder();
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  rocprofsim::setDeliveryDelay(std::chrono::milliseconds(200));
  const auto launch = [] {
    rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                        {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {1, 1, 1})});
  };
  launch();
  // The delivery thread has taken the first record and is slow to hand it over.
  while (rocprofsim::counters().recordsPending != 0) {
    std::this_thread::yield();
  }
  launch();
  const uint64_t flushes = rocprofsim::callCount("rocprofiler_flush_buffer");
  std::thread([] {
    rocprofiler_flush_buffer(tool->buffer());
    flushed.store(true);
  }).detach();
  while (rocprofsim::callCount("rocprofiler_flush_buffer") == flushes) {
    std::this_thread::yield();
  }
  std::exit(0);
}

}  // namespace
