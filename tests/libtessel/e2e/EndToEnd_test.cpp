// The public interface end to end, on simulated GPUs: the application starts the library with
// libtessel_init, runs HIP work under CPU operations whose correlation ids it pushes through
// libtessel::api(), and gets a trace in each of the three ways a trace is requested. Each way
// runs in a process of its own, as an application would; every trace file is read back with an
// independent JSON parser.
//
// With TESSEL_SAMPLE_TRACE set to a path, the synchronous case also saves its trace there
// (run.sh uses it to show the library's output).
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sim/hip_control.h>

#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKernelName = "_Z10e2e_kernelPfi";
constexpr size_t kBytes = 4096;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One simulated GPU unless the caller chose a machine with GPUs; before anything asks the
// simulators.
void useSimulatedMachine() {
  const char* count = std::getenv("SIM_GPU_COUNT");
  if (count == nullptr || std::atoi(count) < 1) {
    setenv("SIM_GPU_COUNT", "1", 1);
  }
}

// The application: a device buffer and a registered kernel (as loading its code object would).
class Application {
 public:
  Application() : host_(kBytes) {
    kernel_ = hipsim::registerKernel(kKernelName);
    EXPECT_EQ(hipMalloc(&device_, kBytes), hipSuccess);
  }
  ~Application() { hipFree(device_); }

  // One iteration: a CPU operation whose id is pushed as the correlation id around a copy to
  // the GPU, a kernel and a copy back; handed to the profiler as one span.
  void iteration(int32_t id) {
    ActivityProfilerInterface& profiler = *api().activityProfiler();
    const int64_t start = nowNs();
    profiler.pushCorrelationId(static_cast<uint64_t>(id));
    EXPECT_EQ(hipMemcpy(device_, host_.data(), kBytes, hipMemcpyHostToDevice), hipSuccess);
    EXPECT_EQ(hipLaunchKernel(kernel_, dim3(64), dim3(256), nullptr, 0, nullptr), hipSuccess);
    EXPECT_EQ(hipMemcpy(host_.data(), device_, kBytes, hipMemcpyDeviceToHost), hipSuccess);
    profiler.popCorrelationId();
    // Waits for the GPU work, so a trace stopped after this iteration covers it.
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    const int64_t end = nowNs();

    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(start, end, "iteration", std::to_string(id));
    buffer->gpuOpCount = 3;
    auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "step");
    op->id = id;
    op->device = processId();
    op->resource = systemThreadId();
    op->threadId = systemThreadId();
    op->startTime = start;
    op->endTime = end;
    buffer->activities.push_back(std::move(op));
    profiler.transferCpuTrace(std::move(buffer));
  }

 private:
  std::vector<char> host_;
  void* device_ = nullptr;
  const void* kernel_ = nullptr;
};

// A private directory for trace files, kept when the case fails.
class TraceDir {
 public:
  TraceDir() {
    std::string pattern = (fs::temp_directory_path() / "tessel_e2e_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TraceDir() {
    if (!::testing::Test::HasFailure()) {
      fs::remove_all(path_);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Waits for the trace writer to move its finished file into place.
bool waitForFile(const fs::path& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

json readTrace(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// What a trace file says about the application's iterations.
struct TraceSummary {
  std::set<int64_t> steps;                 // ids of the CPU operations
  std::map<std::string, int> gpuEvents;    // complete GPU events by category
  std::vector<int64_t> kernelExternalIds;  // the CPU operation each kernel belongs to
  std::set<std::string> runtimeCalls;      // names of the HIP API events
  int flowStarts = 0;                      // CPU-to-GPU flow arrows
};

TraceSummary summarize(const json& trace) {
  TraceSummary s;
  for (const json& event : trace.at("traceEvents")) {
    const std::string ph = event.value("ph", "");
    const std::string cat = event.value("cat", "");
    if (ph == "X" && cat == "cpu_op" && event.at("name") == "step") {
      s.steps.insert(event.at("args").at("External id").get<int64_t>());
    } else if (ph == "X" && (cat == "kernel" || cat == "gpu_memcpy")) {
      ++s.gpuEvents[cat];
      EXPECT_GT(event.at("dur").get<double>(), 0.0);
      if (cat == "kernel") {
        EXPECT_EQ(event.at("name"), "e2e_kernel(float*, int)");
        s.kernelExternalIds.push_back(event.at("args").at("External id").get<int64_t>());
      }
    } else if (ph == "X" && cat == "cuda_runtime") {
      s.runtimeCalls.insert(event.at("name").get<std::string>());
    } else if (ph == "s" && cat == "ac2g") {
      ++s.flowStarts;
    }
  }
  return s;
}

// Every kernel is linked to a CPU operation of the same trace and launched by its HIP call,
// and copies came with them.
void expectLinkedKernels(const TraceSummary& s) {
  ASSERT_FALSE(s.kernelExternalIds.empty());
  for (int64_t id : s.kernelExternalIds) {
    EXPECT_TRUE(s.steps.count(id)) << "kernel of iteration " << id << " has no CPU operation";
  }
  EXPECT_GT(s.gpuEvents.count("gpu_memcpy") ? s.gpuEvents.at("gpu_memcpy") : 0, 0);
  EXPECT_TRUE(s.runtimeCalls.count("hipLaunchKernel"));
  EXPECT_TRUE(s.runtimeCalls.count("hipMemcpy"));
  EXPECT_GE(s.flowStarts, static_cast<int>(s.kernelExternalIds.size()));
}

// Started as the framework starts it: GPU tracing on, the proxy initialised before first use.
ActivityProfilerInterface& startLibrary() {
  useSimulatedMachine();
  libtessel_init(false, false);
  api().initProfilerIfRegistered();
  EXPECT_TRUE(api().activityProfiler()->isInitialized());
  return *api().activityProfiler();
}

TEST(EndToEnd, SynchronousTraceReturnedInMemoryAndSaved) {
  if (!inFreshProcess()) {
    return;
  }
  TraceDir dir;
  ActivityProfilerInterface& profiler = startLibrary();
  Application app;

  app.iteration(1);  // before the request: not in the trace
  profiler.prepareTrace({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL,
                         ActivityType::GPU_MEMCPY, ActivityType::CUDA_RUNTIME},
                        "");
  profiler.startTrace();
  for (int32_t id = 2; id <= 4; ++id) {
    app.iteration(id);
  }
  auto trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  EXPECT_FALSE(profiler.isActive());

  std::map<std::string, int> inMemory;
  for (const ITraceActivity* activity : *trace->activities()) {
    ++inMemory[toString(activity->type())];
  }
  EXPECT_EQ(inMemory["cpu_op"], 3);
  EXPECT_EQ(inMemory["kernel"], 3);
  EXPECT_EQ(inMemory["gpu_memcpy"], 6);

  const fs::path path = dir.path() / "sync.json";
  trace->save(path.string());
  const TraceSummary s = summarize(readTrace(path));
  EXPECT_EQ(s.steps, (std::set<int64_t>{2, 3, 4}));
  EXPECT_EQ(s.kernelExternalIds, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(s.gpuEvents.at("gpu_memcpy"), 6);
  expectLinkedKernels(s);

  if (const char* sample = std::getenv("TESSEL_SAMPLE_TRACE")) {
    trace->save(sample);
  }
}

TEST(EndToEnd, ScheduledTraceByIterationWrittenToAFile) {
  if (!inFreshProcess()) {
    return;
  }
  TraceDir dir;
  ActivityProfilerInterface& profiler = startLibrary();
  Application app;

  profiler.step();  // the application counts iterations from here on: this is iteration 0
  profiler.scheduleTrace(
      "PROFILE_START_ITERATION=3\nACTIVITIES_WARMUP_ITERATIONS=1\n"
      "ACTIVITIES_ITERATIONS=3\nACTIVITIES_LOG_FILE=" +
      (dir.path() / "scheduled.json").string());
  const fs::path written = dir.path() / ("scheduled_" + std::to_string(getpid()) + ".json");
  for (int32_t id = 1; id <= 9; ++id) {
    profiler.step();  // yields iteration `id`
    app.iteration(id);
  }
  ASSERT_TRUE(waitForFile(written, std::chrono::seconds(20)));

  const TraceSummary s = summarize(readTrace(written));
  // Collection starts in the step that yields 3 and is stopped, on a thread of its own, by the
  // one that yields 6: iterations 3 to 5 are in, 2 is not, and a little after 5 may be. CPU
  // spans handed over before the trace is processed join it, GPU work after the stop does not.
  const std::set<int64_t> kernels(s.kernelExternalIds.begin(), s.kernelExternalIds.end());
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(*kernels.begin(), 3);
  for (int64_t id : {3, 4, 5}) {
    EXPECT_TRUE(kernels.count(id)) << "no kernel of iteration " << id;
  }
  expectLinkedKernels(s);
}

TEST(EndToEnd, OnDemandTraceFromTheDaemonThroughTheLoaderThread) {
  if (!inFreshProcess()) {
    return;
  }
  TraceDir dir;
  useSimulatedMachine();
  setenv("TESSEL_USE_DAEMON", "", 1);
  setenv("TESSEL_ONDEMAND_TRACE_DIR", dir.path().c_str(), 1);
  setenv("TESSEL_CONFIG", (dir.path() / "no-base-file.conf").c_str(), 1);
  FakeDaemon daemon;  // exports TESSEL_IPC_SOCKET_DIR
  daemon.script(
      "ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=1000\n"
      "REQUEST_TRACE_ID=e2e-request\nACTIVITIES_LOG_FILE=" +
      (dir.path() / "ondemand.json").string());

  // With the daemon variable set this also initialises the proxy: the loader thread starts,
  // polls the daemon at once and hands its request to the controller, which starts it about
  // two seconds later.
  libtessel_init(false, false);
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  ASSERT_TRUE(profiler.isInitialized());
  Application app;

  const fs::path written = dir.path() / ("ondemand_" + std::to_string(getpid()) + ".json");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int32_t id = 0;
  while (!fs::exists(written) && std::chrono::steady_clock::now() < deadline) {
    profiler.step();
    app.iteration(++id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waitForFile(written, std::chrono::seconds(5)));
  ASSERT_FALSE(daemon.received().empty());
  EXPECT_EQ(daemon.received().front().type, "req");

  const json trace = readTrace(written);
  const TraceSummary s = summarize(trace);
  expectLinkedKernels(s);
  // About one second of iterations, 20 ms apart.
  EXPECT_GE(s.kernelExternalIds.size(), 10u);
}

}  // namespace
}  // namespace libtessel::test
