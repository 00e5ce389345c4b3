// The collection toggle runs the GPU enable and disable hooks without the core's mutex, while
// application threads push correlation ids around HIP calls and the request is stopped and
// processed on another thread.
#include <hip/hip_runtime.h>

#include <atomic>
#include <thread>
#include <vector>

#include "RocmTraceFixture.h"
#include "support/RecordingActivityLogger.h"

namespace libtessel::test {
namespace {

using RocmToggle = RocmTraceTest;

TEST_F(RocmToggle, TogglesRaceApplicationCallsAndTheStop) {
  begin();
  const void* kernel = hipsim::registerKernel("_Z6kernelv");
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, kernel, t, &done] {
      for (int i = 0; !done; ++i) {
        profiler_.pushCorrelationId(static_cast<uint64_t>(t * 1000000 + i));
        EXPECT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
        profiler_.popCorrelationId();
      }
    });
  }
  std::thread toggler([this, &done] {
    for (int i = 0; i < 50 && !done; ++i) {
      profiler_.toggleCollectionDynamic(i % 2 != 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RecordingActivityLogger writer;
  {
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    profiler_.stopTraceInternal(edgeAt(timeAt(wallNs())));
  }
  toggler.join();
  done = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
  profiler_.processTraceInternal(writer);
  profiler_.resetInternal();
  EXPECT_EQ(RocprofLoggerPeer::heldItems(), 0u);
  EXPECT_TRUE(log_.messages(LoggerOutputType::ERROR).empty());
}

}  // namespace
}  // namespace libtessel::test
