#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "SdkRecorder.h"

namespace {

using rocprofsim::test::ApiEvent;
using rocprofsim::test::BufferRecord;

// Many threads launch while the SDK's own thread delivers records and the context is
// stopped and started again: every traced call still sees enter then exit on its thread, ids
// stay unique, every dispatch record arrives exactly once, and the snapshots the calls read
// are freed only after them.
TEST(RocprofilerSimulatorConcurrencyTest, ConcurrentCallsKeepTheirPairsIdsAndRecords) {
  setenv("SIM_GPU_COUNT", "2", 1);
  hipsim::reset();
  rocprofsim::reset();
  const void* kernel = hipsim::registerKernel("_Z7stress_v");
  rocprofsim::test::SdkRecorder tool({rocprofsim::kHipLaunchKernel});
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);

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

}  // namespace
