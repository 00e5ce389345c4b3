// GPU traces in a process whose address space is capped: what a trace needs must follow the
// rows it has, not the row limit, and memory that runs out must cost rows, never the process.
// Each case caps its own fresh process once the library's threads run; sanitizers reserve far
// more address space than the caps allow, so the cases are skipped under them.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/AddressSpaceCap.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::set<ActivityType> gpuKinds() {
  return {ActivityType::GPU_MEMCPY, ActivityType::CONCURRENT_KERNEL, ActivityType::CUDA_RUNTIME};
}

ActivityProfilerInterface& startedProfiler() {
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  return *api().activityProfiler();
}

// A malloc, eight copies and a free.
bool tenOperations() {
  char host[64] = {};
  void* device = nullptr;
  if (hipMalloc(&device, sizeof(host)) != hipSuccess) {
    return false;
  }
  bool ok = true;
  for (int i = 0; i < 8; ++i) {
    ok = ok && hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice) == hipSuccess;
  }
  return hipFree(device) == hipSuccess && ok;
}

size_t runtimeRows(ActivityTraceInterface& trace) {
  size_t rows = 0;
  for (const ITraceActivity* activity : *trace.activities()) {
    rows += activity->type() == ActivityType::CUDA_RUNTIME ? 1 : 0;
  }
  return rows;
}

class MemoryExhaustion : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) {
      GTEST_SKIP() << "sanitizers reserve more address space than the caps leave";
    }
  }

  ScopedEnv gpus_{"SIM_GPU_COUNT", "2"};
  ScopedEnv noDaemon_{"TESSEL_USE_DAEMON", nullptr};
};

TEST_F(MemoryExhaustion, ShortTraceNeedsNoRoomForTheRowLimit) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startedProfiler();
  // A first trace makes what every trace reuses.
  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  ASSERT_TRUE(tenOperations());
  ASSERT_NE(profiler.stopTrace(), nullptr);

  AddressSpaceCap cap(60 * kMiB);
  ASSERT_TRUE(cap.capped());
  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  ASSERT_TRUE(tenOperations());
  const std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(runtimeRows(*trace), 10u);
}

// Runs `calls` HIP calls on each of `threads` threads, started (and past their first call)
// before `whenReady` runs; returns once all have ended.
void callFromThreads(int threads, int calls, const std::function<void()>& whenReady) {
  std::latch ready(threads);
  std::latch go(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      hipDeviceSynchronize();
      ready.count_down();
      go.wait();
      for (int i = 0; i < calls; ++i) {
        hipDeviceSynchronize();
      }
    });
  }
  ready.wait();
  whenReady();
  go.count_down();
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// The cap leaves room for a fraction of the trace's rows: HIP calls go on, the rows that find
// no memory are dropped and counted, and once the cap is lifted the next trace is whole.
TEST_F(MemoryExhaustion, CapDuringAnEightThreadTraceCostsRowsOnly) {
  if (!inFreshProcess()) {
    return;
  }
  constexpr int kThreads = 8;
  constexpr int kCalls = 250000;
  ActivityProfilerInterface& profiler = startedProfiler();
  CapturingLogObserver log;
  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  {
    std::unique_ptr<AddressSpaceCap> cap;
    callFromThreads(kThreads, kCalls, [&] { cap = std::make_unique<AddressSpaceCap>(24 * kMiB); });
    ASSERT_TRUE(cap->capped());
  }
  std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  uint64_t dropped = 0;
  for (const std::string& warning : log.messages(LoggerOutputType::WARNING)) {
    const std::string prefix = "Dropped ";
    if (warning.rfind(prefix, 0) == 0) {
      dropped = std::stoull(warning.substr(prefix.size()));
      EXPECT_EQ(warning,
                prefix + std::to_string(dropped) + " GPU row(s) for lack of memory in this trace");
    }
  }
  EXPECT_GT(dropped, 0u);
  // The first call of each thread came before the cap.
  EXPECT_EQ(runtimeRows(*trace) + dropped, uint64_t{kThreads} * (kCalls + 1));

  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  callFromThreads(kThreads, 1000, [] {});
  trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(runtimeRows(*trace), uint64_t{kThreads} * 1001);
}

}  // namespace
}  // namespace libtessel::test
