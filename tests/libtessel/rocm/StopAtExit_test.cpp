// The process ends while the on-demand loop thread stops a GPU trace whose flush waits for a
// slow delivery: the exit ends within the child deadline, and the trace is in its file, with
// every kernel launched in it and no temporary file beside it.
#include <hip/hip_runtime.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/DirectoryNames.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

constexpr int kKernels = 3;
constexpr const char* kKernel = "_Z10stopAtExitv";

// Where the child of the process `parent` writes its trace; the parent removes it.
std::filesystem::path traceDirOf(pid_t parent) {
  return std::filesystem::path(testing::TempDir()) /
         ("tessel_stop_at_exit_" + std::to_string(parent));
}

int kernelEventsIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  const nlohmann::json trace = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (trace.is_discarded() || !trace.contains("traceEvents")) {
    ADD_FAILURE() << file << " is no trace";
    return -1;
  }
  int kernels = 0;
  for (const nlohmann::json& event : trace["traceEvents"]) {
    if (event.value("ph", "") == "X" && event.value("cat", "") == "kernel") {
      ++kernels;
    }
  }
  return kernels;
}

template <typename Condition>
void waitFor(Condition condition) {
  while (!condition()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(StopAtExit, OnDemandTraceStoppingWithASlowDeliveryIsWritten) {
  ScopedEnv gpus("SIM_GPU_COUNT", "1");
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  // The on-demand loop wakes once a second: the child takes a few seconds before its exit,
  // which itself must end within the child deadline (the alarm below).
  if (!inFreshProcess(std::chrono::seconds(30))) {
    const std::filesystem::path dir = traceDirOf(getpid());
    const std::vector<std::string> names = namesIn(dir);
    // The writer names the file after the child's pid: trace_<pid>.json.
    ASSERT_EQ(names.size(), 1u) << "one trace, no temporary file";
    EXPECT_EQ(names[0].rfind(".json"), names[0].size() - 5) << names[0];
    EXPECT_EQ(kernelEventsIn(dir / names[0]), kKernels);
    std::filesystem::remove_all(dir);
    return;
  }
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  rocprofsim::setDeliveryDelay(std::chrono::milliseconds(300));
  const std::filesystem::path dir = traceDirOf(getppid());
  std::filesystem::create_directory(dir);
  const void* kernel = hipsim::registerKernel(kKernel);
  profiler.scheduleTrace(
      "ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=300\n"
      "ACTIVITIES_LOG_FILE=" +
      (dir / "trace.json").string());
  // Never destroyed: it sees records until the process ends.
  const auto* const log = new CapturingLogObserver();
  waitFor([log] { return log->countContaining("Tracing started") > 0; });
  const auto launch = [kernel] { hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr); };
  launch();
  // The SDK's thread has taken the first kernel's record and is slow to hand it over; the
  // others wait behind it.
  waitFor([] { return rocprofsim::counters().recordsPending == 0; });
  for (int i = 1; i < kKernels; ++i) {
    launch();
  }
  hipDeviceSynchronize();
  // The loop thread stops the trace, and its flush waits for the slow deliveries.
  const uint64_t flushes = rocprofsim::callCount("rocprofiler_flush_buffer");
  waitFor([flushes] {
    return rocprofsim::callCount("rocprofiler_stop_context") > 0 &&
           rocprofsim::callCount("rocprofiler_flush_buffer") > flushes;
  });
  alarm(static_cast<unsigned>(kChildDeadline.count()));
  std::exit(0);
}

}  // namespace
}  // namespace libtessel::test
