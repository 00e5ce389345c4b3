// The synchronous API's less common orders through the public interface, on one simulated GPU:
// stops without a start, starts from another thread while requests come and go, and runtime
// calls a thread makes while it exits. Each case runs in a process of its own; saved traces are
// read back with an independent JSON parser.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sim/hip_control.h>

#include "Logger.h"
#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"
#include "support/ScopedLogLevels.h"
#include "support/TraceDir.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKernelName = "_Z12order_kernelPfi";
const std::set<ActivityType> kTypes = {ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL,
                                       ActivityType::CUDA_RUNTIME};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ActivityProfilerInterface& startLibrary() {
  if (std::getenv("SIM_GPU_COUNT") == nullptr) {
    setenv("SIM_GPU_COUNT", "1", 1);
  }
  libtessel_init(false, false);
  api().initProfilerIfRegistered();
  EXPECT_TRUE(api().activityProfiler()->isInitialized());
  return *api().activityProfiler();
}

const void* kernel() {
  static const void* const registered = hipsim::registerKernel(kKernelName);
  return registered;
}

// Launches one kernel under `id`, its CPU operation handed over, so that the kernel carries
// the id in a trace whose window holds the launch.
void launch(int32_t id) {
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  const int64_t start = nowNs();
  profiler.pushCorrelationId(static_cast<uint64_t>(id));
  EXPECT_EQ(hipLaunchKernel(kernel(), dim3(8), dim3(64), nullptr, 0, nullptr), hipSuccess);
  profiler.popCorrelationId();
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(start, nowNs(), "launch", "");
  buffer->gpuOpCount = 1;
  auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "launch");
  op->id = id;
  op->device = processId();
  op->resource = systemThreadId();
  op->threadId = systemThreadId();
  op->startTime = buffer->span.startTime;
  op->endTime = buffer->span.endTime;
  buffer->activities.push_back(std::move(op));
  profiler.transferCpuTrace(std::move(buffer));
}

json saved(ActivityTraceInterface& trace, const fs::path& path) {
  trace.save(path.string());
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// What a saved trace holds: events placed at time 0, and its kernels by the id they carry.
struct SavedTrace {
  std::vector<std::string> atTimeZero;
  std::map<int64_t, int> kernelsById;
  size_t runtimeCalls = 0;
};

SavedTrace summarize(const json& trace) {
  SavedTrace s;
  for (const json& event : trace.at("traceEvents")) {
    if (event.contains("ts") && event.at("ts").get<double>() == 0) {
      s.atTimeZero.push_back(event.value("ph", "") + " " + event.value("name", ""));
    }
    const std::string cat = event.value("cat", "");
    if (cat == "kernel") {
      const json& args = event.at("args");
      ++s.kernelsById[args.contains("External id") ? args.at("External id").get<int64_t>() : -1];
    } else if (cat == "cuda_runtime") {
      ++s.runtimeCalls;
    }
  }
  return s;
}

// A stop that finds no window opened is answered in words, and its trace holds no event at
// time 0 and nothing the application ran outside a window: not the kernel launched after the
// prepare, nor its runtime call.
TEST(SyncOrders, StopWithoutAStartIsNamedAndWritesNothingAtTimeZero) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startLibrary();
  struct Row {
    const char* name;
    std::function<std::unique_ptr<ActivityTraceInterface>()> run;
    std::vector<std::string> warnings;
  };
  const auto prepareAndLaunch = [&profiler] {
    profiler.prepareTrace(kTypes, "");
    launch(1);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  };
  const std::vector<Row> rows = {
      {"prepare, kernel, stop",
       [&] {
         prepareAndLaunch();
         return profiler.stopTrace();
       },
       {"Trace was not started - returning an empty trace"}},
      {"prepare, kernel, stopCollection, stop",
       [&] {
         prepareAndLaunch();
         profiler.stopCollection();
         return profiler.stopTrace();
       },
       {"Trace was not started - stopping collection with nothing collected",
        "Trace was not started - returning an empty trace"}},
      {"stop with nothing prepared",
       [&] { return profiler.stopTrace(); },
       {"No trace request was prepared - returning an empty trace"}},
      {"start and stop with nothing prepared",
       [&] {
         profiler.startTrace();
         return profiler.stopTrace();
       },
       {"No trace request was prepared - ignoring startTrace",
        "No trace request was prepared - returning an empty trace"}},
  };
  TraceDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CapturingLogObserver log;
    const std::unique_ptr<ActivityTraceInterface> trace = row.run();
    ASSERT_NE(trace, nullptr);
    EXPECT_FALSE(profiler.isActive());
    EXPECT_EQ(log.messages(LoggerOutputType::WARNING), row.warnings);
    EXPECT_TRUE(trace->activities()->empty());
    const SavedTrace s = summarize(saved(*trace, dir.path() / "trace.json"));
    EXPECT_TRUE(s.atTimeZero.empty())
        << s.atTimeZero.size() << " events, the first " << s.atTimeZero.front();
    EXPECT_TRUE(s.kernelsById.empty());
    EXPECT_EQ(s.runtimeCalls, 0u);
  }
}

// One thread runs whole requests (prepare, start, a kernel, stop, save) while another calls
// startTrace over and over. Each of that thread's starts comes before a prepare (and finds no
// request, or the old one) or after it (and opens the prepared window): no trace has its
// window at time 0, and each request's kernel is in its trace once.
TEST(SyncOrders, StartsFromAnotherThreadNeverLeaveAWindowAtTimeZero) {
  if (!inFreshProcess()) {
    return;
  }
  constexpr int32_t kRequests = 200;
  ActivityProfilerInterface& profiler = startLibrary();
  // The other thread's refused starts would fill the log.
  const ScopedLogLevels levels;
  Logger::severityLevel_ = ERROR;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    while (!done.load()) {
      profiler.startTrace();
    }
  });
  TraceDir dir;
  int windowsAtTimeZero = 0;
  std::vector<int32_t> misplacedKernels;
  for (int32_t id = 1; id <= kRequests; ++id) {
    profiler.prepareTrace(kTypes, "");
    profiler.startTrace();
    launch(id);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
    ASSERT_NE(trace, nullptr);
    const SavedTrace s = summarize(saved(*trace, dir.path() / "trace.json"));
    windowsAtTimeZero += s.atTimeZero.empty() ? 0 : 1;
    if (s.kernelsById != std::map<int64_t, int>{{id, 1}}) {
      misplacedKernels.push_back(id);
    }
  }
  done = true;
  starter.join();
  EXPECT_EQ(windowsAtTimeZero, 0);
  EXPECT_TRUE(misplacedKernels.empty()) << misplacedKernels.size() << " of " << kRequests
                                        << " requests, the first " << misplacedKernels.front();
}

// Made on its thread before the tracer's state of the thread, so destroyed after it: launches a
// kernel at thread exit, as a per-thread stream or pool freed there would make HIP calls.
struct LaunchAtThreadExit {
  ~LaunchAtThreadExit() {
    EXPECT_EQ(hipLaunchKernel(kernel(), dim3(8), dim3(64), nullptr, 0, nullptr), hipSuccess);
  }
};

struct KeptRows {
  size_t launchCalls = 0;
  size_t runtimeCalls = 0;  // launches and the rest
  size_t kernels = 0;
  size_t refused = 0;
};

// A request in which each of `threads` threads launches one kernel, then one more at its exit.
KeptRows traceEndingThreads(ActivityProfilerInterface& profiler, size_t threads, bool perThread,
                            uint32_t limit) {
  std::string config = perThread ? "ROCPROF_PER_THREAD_BUFFER_ENABLED=true\n" : "";
  if (limit > 0) {
    config += "ROCTRACER_MAX_EVENTS=" + std::to_string(limit) + "\n";
  }
  const CapturingLogObserver log;
  profiler.prepareTrace({ActivityType::CONCURRENT_KERNEL, ActivityType::CUDA_RUNTIME}, config);
  profiler.startTrace();
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([] {
      static thread_local LaunchAtThreadExit atExit;
      (void)atExit;
      EXPECT_EQ(hipLaunchKernel(kernel(), dim3(8), dim3(64), nullptr, 0, nullptr), hipSuccess);
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  const std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  KeptRows kept;
  for (const ITraceActivity* activity : *trace->activities()) {
    if (activity->type() == ActivityType::CONCURRENT_KERNEL) {
      ++kept.kernels;
    } else if (activity->type() == ActivityType::CUDA_RUNTIME) {
      ++kept.runtimeCalls;
      kept.launchCalls += activity->name() == "hipLaunchKernel" ? 1 : 0;
    }
  }
  for (const std::string& warning : log.messages(LoggerOutputType::WARNING)) {
    unsigned long long refused = 0;
    if (std::sscanf(warning.c_str(), "Refused %llu GPU row(s) at the limit", &refused) == 1) {
      kept.refused += refused;
    }
  }
  return kept;
}

// Runtime calls a thread makes after its tracer state is gone are kept as its GPU rows are: up
// to the row limit of their mode, the rest counted in the trace's WARNING.
TEST(SyncOrders, LastCallsOfEndingThreadsAreKept) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startLibrary();
  for (const size_t threads : {20u, 100u}) {
    for (const bool perThread : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " +
                   (perThread ? "per-thread buffers" : "global list"));
      const KeptRows all = traceEndingThreads(profiler, threads, perThread, 0);
      EXPECT_EQ(all.launchCalls, 2 * threads);
      EXPECT_EQ(all.runtimeCalls, 2 * threads + 1);  // and the synchronisation
      EXPECT_EQ(all.kernels, 2 * threads);
      EXPECT_EQ(all.refused, 0u);

      // Room for the rows of the live launches and some of the last ones.
      const size_t rows = all.runtimeCalls + all.kernels;
      const auto limit = static_cast<uint32_t>(3 * threads);
      const KeptRows capped = traceEndingThreads(profiler, threads, perThread, limit);
      EXPECT_EQ(capped.runtimeCalls + capped.kernels, limit);
      EXPECT_EQ(capped.runtimeCalls + capped.kernels + capped.refused, rows);
    }
  }
}

}  // namespace
}  // namespace libtessel::test
