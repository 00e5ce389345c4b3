// A child forked from a process that set up the library, as data loaders and worker pools
// fork: it makes HIP calls, uses the profiler interface and exits, whatever the parent's
// threads were doing at the fork, and it is not profiled. Each case sets up its parent in a
// fresh process, then forks; a child that hangs is killed at the deadline and fails the case.
#include <hip/hip_runtime.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConfigLoader.h"
#include "Logger.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/FakeClient.h"
#include "support/ForkCase.h"
#include "support/FreshProcess.h"

namespace libtessel::test {
namespace {

std::set<ActivityType> gpuKinds() {
  return {ActivityType::GPU_MEMCPY, ActivityType::GPU_MEMSET, ActivityType::CONCURRENT_KERNEL,
          ActivityType::CUDA_RUNTIME};
}

// An allocation, copies both ways, a memset, a kernel and a synchronisation; 0 when all of
// them succeed.
int hipWork() {
  static const void* const kernel = hipsim::registerKernel("_Z8inChild_v");
  std::vector<char> host(256);
  void* device = nullptr;
  if (hipMalloc(&device, host.size()) != hipSuccess) {
    return 10;
  }
  const bool ok =
      hipMemcpy(device, host.data(), host.size(), hipMemcpyHostToDevice) == hipSuccess &&
      hipMemsetAsync(device, 0, host.size(), nullptr) == hipSuccess &&
      hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr) == hipSuccess &&
      hipMemcpy(host.data(), device, host.size(), hipMemcpyDeviceToHost) == hipSuccess &&
      hipDeviceSynchronize() == hipSuccess;
  return hipFree(device) == hipSuccess && ok ? 0 : 11;
}

// The library set up, its loader thread past its first pass and waiting for the next, so that
// the fork finds it waiting on its condition variable.
ActivityProfilerInterface& startedProfiler(bool cpuOnly) {
  libtessel_init(cpuOnly, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ConfigLoader::instance().waitForUpdateThreadLoopCountForTesting(1, 5000);
  while (!othersAsleep()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return *api().activityProfiler();
}

// In the child the profiler interface does nothing: no request is taken, none is active.
int childIsNotProfiled(ActivityProfilerInterface& profiler) {
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  if (InitializeInjection() != 1) {
    return 21;
  }
  profiler.scheduleTrace("ACTIVITIES_DURATION_MSECS=10");
  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  profiler.step();
  return !profiler.isActive() && profiler.stopTrace() == nullptr ? 0 : 20;
}

class ForkedChild : public ForkCase<> {};

class ForkedChildOfIdleLibrary : public ForkedChild, public testing::WithParamInterface<bool> {};

TEST_P(ForkedChildOfIdleLibrary, Exits) {
  if (!inFreshProcess()) {
    return;
  }
  startedProfiler(/*cpuOnly=*/GetParam());
  // Cached now: the child's records must still carry its own ids.
  processId();
  systemThreadId();
  const ChildEnd end = runInForkedChild(
      [] { return processId() == getpid() && systemThreadId() == syscall(SYS_gettid) ? 0 : 40; });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

INSTANTIATE_TEST_SUITE_P(Library, ForkedChildOfIdleLibrary, testing::Bool(),
                         [](const auto& info) { return info.param ? "CpuOnly" : "Gpu"; });

// With the SDK delivering records on a thread of its own, the child has no such thread.
class ForkedChildOfGpuTrace : public ForkedChild, public testing::WithParamInterface<bool> {};

TEST_P(ForkedChildOfGpuTrace, MakesHipCallsAndExits) {
  if (!inFreshProcess()) {
    return;
  }
  if (GetParam()) {
    rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  }
  ActivityProfilerInterface& profiler = startedProfiler(false);
  profiler.prepareTrace(gpuKinds(), "");
  profiler.startTrace();
  ASSERT_EQ(hipWork(), 0);
  const ChildEnd end = runInForkedChild([&profiler] {
    const int work = hipWork();
    return work != 0 ? work : childIsNotProfiled(profiler);
  });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  // The parent's trace goes on, with the parent's calls only.
  ASSERT_EQ(hipWork(), 0);
  const std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  int mallocs = 0;
  for (const ITraceActivity* activity : *trace->activities()) {
    mallocs += activity->name() == "hipMalloc" ? 1 : 0;
  }
  EXPECT_EQ(mallocs, 2);
}

INSTANTIATE_TEST_SUITE_P(Delivery, ForkedChildOfGpuTrace, testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnThread" : "OnFlush"; });

// A point where callers park until the test releases them; the test can wait for the first.
class Gate {
 public:
  void park() {
    std::unique_lock<std::mutex> lock(mutex_);
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void waitUntilParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return parked_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool parked_ = false;    // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Once armed, parks every thread that reports a refused GPU row, inside the tracer's callback.
// A forked child that reports one is never released.
class ParkingObserver : public CapturingLogObserver {
 public:
  void write(const std::string& message, LoggerOutputType severity) override {
    CapturingLogObserver::write(message, severity);
    if (armed_ && message.find("Exceeded max GPU buffer count") != std::string::npos) {
      gate.park();
    }
  }
  void arm() { armed_ = true; }

  Gate gate;

 private:
  std::atomic<bool> armed_{false};
};

// The parked thread holds the log observers' lock and its tracer buffer's lock at the fork;
// parked in the buffer callback of a stop's flush, it also holds the tool's handle lock, which
// the SDK's finalize at the child's exit would take.
class ForkedChildWhileParked : public ForkedChild, public testing::WithParamInterface<bool> {};

TEST_P(ForkedChildWhileParked, MakesHipCallsAndExits) {
  const bool inStop = GetParam();
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startedProfiler(false);
  // Every row is refused, so each HIP call and each GPU record reports one from its callback.
  profiler.prepareTrace(gpuKinds(), "ROCTRACER_MAX_EVENTS=0");
  profiler.startTrace();
  ParkingObserver parking;
  std::thread parked;
  if (inStop) {
    // Its record waits for the stop's flush; the refusals are rate-limited, so only one call.
    char host[64] = {};
    void* device = nullptr;
    ASSERT_EQ(hipMalloc(&device, sizeof(host)), hipSuccess);
    ASSERT_EQ(hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice), hipSuccess);
    parking.arm();
    parked = std::thread([&profiler] { profiler.stopTrace(); });
  } else {
    parking.arm();
    parked = std::thread([] { hipWork(); });
  }
  parking.gate.waitUntilParked();
  const ChildEnd end = runInForkedChild([] { return hipWork(); });
  parking.gate.release();
  parked.join();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  if (!inStop) {
    EXPECT_NE(profiler.stopTrace(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Callback, ForkedChildWhileParked, testing::Bool(),
                         [](const auto& info) { return info.param ? "BufferInAStop" : "Api"; });

// The client holds the memory thread in its profile while the child forks; that thread holds
// the on-demand handler's lock all the while.
class HoldingClient : public FakeClient {
 public:
  void startMemoryProfile() override {
    FakeClient::startMemoryProfile();
    gate.park();
  }

  Gate gate;
};

TEST_F(ForkedChild, UsesTheProfilerDuringAParentMemoryProfile) {
  if (!inFreshProcess()) {
    return;
  }
  HoldingClient client;
  api().registerClient(&client);
  ActivityProfilerInterface& profiler = startedProfiler(true);
  const std::filesystem::path dir = testing::TempDir();
  profiler.scheduleTrace(
      "PROFILE_MEMORY=true\nPROFILE_MEMORY_DURATION_MSECS=0\nACTIVITIES_LOG_FILE=" +
      (dir / ("fork_memory_" + std::to_string(getpid()) + ".pickle")).string());
  client.gate.waitUntilParked();
  const ChildEnd end = runInForkedChild([&profiler] { return childIsNotProfiled(profiler); });
  client.gate.release();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  while (client.count("stopMemoryProfile") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  api().registerClient(nullptr);
}

// An iteration request whose next step() would start collecting: in the child that step does
// nothing, and the parent's request goes on untouched.
TEST_F(ForkedChild, CallsStepWithoutStartingTheParentsRequest) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startedProfiler(true);
  profiler.step();  // iteration 0: the application counts iterations
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("fork_step_" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  const std::filesystem::path file = dir / "trace.json";
  profiler.scheduleTrace(
      "PROFILE_START_ITERATION=1\nACTIVITIES_WARMUP_ITERATIONS=0\nACTIVITIES_ITERATIONS=1\n"
      "ACTIVITIES_LOG_FILE=" +
      file.string());
  const ChildEnd end = runInForkedChild([&profiler] {
    for (int i = 0; i < 3; ++i) {
      profiler.step();
    }
    return profiler.isActive() ? 30 : 0;
  });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  profiler.step();  // iteration 1: the request starts here
  EXPECT_TRUE(profiler.isActive());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace libtessel::test
