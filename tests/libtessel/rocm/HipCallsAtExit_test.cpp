// Exit while other threads make HIP calls that a GPU trace records, as applications do: a
// return from main or std::exit on a worker, with calls in flight in the runtime, the SDK and
// the tracer. Each case runs in a fresh process that ends inside the case; a use of freed
// memory or a race shows as a signal or a sanitizer report in its exit status.
#include <hip/hip_runtime.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/ActivityType.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ExitWhileBusy.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

// One round of the calls an application makes: an allocation, copies both ways, a memset, a
// kernel and a synchronisation.
void hipWork() {
  static const void* const kernel = hipsim::registerKernel("_Z8atExit_v");
  std::vector<char> host(256);
  void* device = nullptr;
  if (hipMalloc(&device, host.size()) != hipSuccess) {
    return;
  }
  hipMemcpy(device, host.data(), host.size(), hipMemcpyHostToDevice);
  hipMemsetAsync(device, 0, host.size(), nullptr);
  hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr);
  hipMemcpy(host.data(), device, host.size(), hipMemcpyDeviceToHost);
  hipDeviceSynchronize();
  hipFree(device);
}

class HipCallsAtExit : public testing::TestWithParam<ExitFrom> {};

TEST_P(HipCallsAtExit, EndsCleanlyWithATraceRecordingThem) {
  ScopedEnv gpus("SIM_GPU_COUNT", "1");
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  profiler.prepareTrace({ActivityType::GPU_MEMCPY, ActivityType::GPU_MEMSET,
                         ActivityType::CONCURRENT_KERNEL, ActivityType::CUDA_RUNTIME},
                        "");
  profiler.startTrace();
  exitWhileCalling(hipWork, 4, GetParam());
}

INSTANTIATE_TEST_SUITE_P(From, HipCallsAtExit,
                         testing::Values(ExitFrom::kCallingThread, ExitFrom::kWorker),
                         [](const auto& info) {
                           return std::string(info.param == ExitFrom::kCallingThread
                                                  ? "MainReturns"
                                                  : "WorkerCallsExit");
                         });

// Copies its data to the GPU when destroyed, after a moment in which the SDK's delivery
// thread has taken every record the destroying thread made so far.
struct StagingBuffer {
  ~StagingBuffer() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    void* device = nullptr;
    if (hipMalloc(&device, data.size()) == hipSuccess) {
      hipMemcpy(device, data.data(), data.size(), hipMemcpyHostToDevice);
      hipFree(device);
    }
  }
  std::vector<char> data = std::vector<char>(64);
};

// HIP calls from a thread-local destructor (after the thread's own SDK state is gone) and from
// a static destructor (after the SDK's exit-time flush) while a GPU trace records them. A use
// of freed memory shows under AddressSanitizer.
TEST(HipCallsFromDestructors, AreRecordedSafely) {
  ScopedEnv gpus("SIM_GPU_COUNT", "1");
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  // Made before the library registers with the SDK: destroyed after the SDK's exit handler.
  static StagingBuffer atExit;
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  profiler.prepareTrace({ActivityType::GPU_MEMCPY, ActivityType::CUDA_RUNTIME}, "");
  profiler.startTrace();
  std::thread worker([] {
    thread_local StagingBuffer staging;
    hipWork();
  });
  worker.join();
  hipWork();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace libtessel::test
