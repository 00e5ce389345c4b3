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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <clock_calibration/ClockCalibration.h>
#include <sim/hip_control.h>

#include "ApproximateClock.h"
#include "libtessel/ActivityType.h"
#include "libtessel/ClientInterface.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ActingLogObserver.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/ChildProgram.h"
#include "support/Eventually.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"
#include "support/ScopedSystemClock.h"
#include "support/TraceDir.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKernelName = "_Z10e2e_kernelPfi";
constexpr size_t kBytes = 4096;
constexpr const char* kCannotStart = "Trace request could not start at the scheduled time";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// At least `gpus` simulated GPUs (the caller may have chosen more); before anything asks the
// simulators.
void useSimulatedMachine(int gpus = 1) {
  const char* count = std::getenv("SIM_GPU_COUNT");
  if (count == nullptr || std::atoi(count) < gpus) {
    setenv("SIM_GPU_COUNT", std::to_string(gpus).c_str(), 1);
  }
}

// A CPU operation of this thread in `buffer`, as the framework hands one over.
void addCpuOp(CpuTraceBuffer& buffer, const char* name, int32_t id, int64_t start, int64_t end) {
  auto op = std::make_unique<GenericTraceActivity>(buffer.span, ActivityType::CPU_OP, name);
  op->id = id;
  op->device = processId();
  op->resource = systemThreadId();
  op->threadId = systemThreadId();
  op->startTime = start;
  op->endTime = end;
  buffer.activities.push_back(std::move(op));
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
    addCpuOp(*buffer, "step", id, start, end);
    profiler.transferCpuTrace(std::move(buffer));
  }

 private:
  std::vector<char> host_;
  void* device_ = nullptr;
  const void* kernel_ = nullptr;
};

// Waits for the trace writer to move its finished file into place, and for the profiler to be
// idle again: the file is in place before the request is wound up, and a request scheduled in
// between is refused as busy.
bool waitForTrace(const fs::path& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path) || api().activityProfiler()->isActive()) {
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

// Times in a trace file are microseconds with nanosecond decimals, up to 16 digits: read them
// as long double so that every nanosecond survives.
using PreciseJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                         std::uint64_t, long double>;

struct Interval {
  int64_t start;
  int64_t end;
};

PreciseJson readPreciseTrace(const fs::path& path) {
  std::ifstream in(path);
  return PreciseJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A trace file's times in nanoseconds since the Unix epoch.
class TraceTimes {
 public:
  explicit TraceTimes(const PreciseJson& trace)
      : base_(trace.at("baseTimeNanoseconds").get<int64_t>()) {}
  int64_t at(const PreciseJson& us) const {
    return base_ + std::llround(us.get<long double>() * 1000);
  }
  Interval of(const PreciseJson& event) const {
    const int64_t start = at(event.at("ts"));
    return Interval{start, start + std::llround(event.at("dur").get<long double>() * 1000)};
  }

 private:
  int64_t base_;
};

// The window a trace file states: from its rows' time to "Record Window End".
Interval writtenWindow(const PreciseJson& trace) {
  const TraceTimes times(trace);
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  for (const PreciseJson& event : trace.at("traceEvents")) {
    if (event.value("ph", "") == "M" && event.value("name", "") == "process_name") {
      const int64_t ts = times.at(event.at("ts"));
      start = start ? std::min(*start, ts) : ts;
    } else if (event.value("name", "") == "Record Window End") {
      end = times.at(event.at("ts"));
    }
  }
  EXPECT_TRUE(start.has_value() && end.has_value()) << "the trace states no window";
  return Interval{start.value_or(0), end.value_or(0)};
}

// The events that the library placed itself at time 0 or outside the window the trace states.
// The application's CPU operations and spans keep the times it gave them, and so do the marks
// of its spans (their "Iteration Start" instants and sort-index rows).
std::vector<std::string> misplacedEvents(const PreciseJson& trace) {
  const TraceTimes times(trace);
  const Interval window = writtenWindow(trace);
  const auto isApplicationSpan = [](const PreciseJson& event) {
    return event.value("ph", "") == "X" && event.value("cat", "") == "Trace" &&
           event.value("name", "").rfind("GPU: ", 0) != 0;
  };
  std::set<int64_t> applicationSpanStarts;
  for (const PreciseJson& event : trace.at("traceEvents")) {
    if (isApplicationSpan(event)) {
      applicationSpanStarts.insert(times.at(event.at("ts")));
    }
  }
  std::vector<std::string> misplaced;
  for (const PreciseJson& event : trace.at("traceEvents")) {
    const std::string what =
        event.value("ph", "") + " " + event.value("cat", "") + " " + event.value("name", "") + " ";
    if (event.at("ts").get<long double>() == 0) {
      misplaced.push_back(what + "at time 0");
      continue;
    }
    if (event.value("cat", "") == "cpu_op" || isApplicationSpan(event)) {
      continue;
    }
    const Interval at =
        event.contains("dur") ? times.of(event) : Interval{times.at(event.at("ts")), 0};
    const bool marksASpan = event.value("name", "").rfind("Iteration Start: ", 0) == 0 ||
                            (event.at("pid").is_string() && event.at("pid") == "Spans");
    if (marksASpan && applicationSpanStarts.count(at.start) != 0) {
      continue;
    }
    if (at.start < window.start || std::max(at.start, at.end) > window.end) {
      misplaced.push_back(what + std::to_string(at.start - window.start) + " ns into a window of " +
                          std::to_string(window.end - window.start) + " ns");
    }
  }
  return misplaced;
}

void expectNothingMisplaced(const fs::path& path) {
  const std::vector<std::string> misplaced = misplacedEvents(readPreciseTrace(path));
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " events, the first " << misplaced.front();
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
ActivityProfilerInterface& startLibrary(int gpus = 1) {
  useSimulatedMachine(gpus);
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
  expectNothingMisplaced(path);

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
  ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(20)));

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
  // Spans handed over after the stop have GPU work only outside the window.
  expectNothingMisplaced(written);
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
  ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(5)));
  ASSERT_FALSE(daemon.received().empty());
  EXPECT_EQ(daemon.received().front().type, "req");

  const json trace = readTrace(written);
  const TraceSummary s = summarize(trace);
  expectLinkedKernels(s);
  // About one second of iterations, 20 ms apart.
  EXPECT_GE(s.kernelExternalIds.size(), 10u);
  expectNothingMisplaced(written);
}

// A blocking copy as the application saw it: its own clock read just before and just after.
struct TimedCopy {
  int32_t id;
  int gpu;
  bool toDevice;
  int64_t before;
  int64_t after;
};

// Blocking copies to each of `gpus` GPUs and back for `span` ns, each under a correlation id of
// its own and handed over as a CPU operation; paced so that a second of them stays a modest
// trace.
std::vector<TimedCopy> copyFor(int gpus, int64_t span) {
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  std::vector<TimedCopy> copies;
  std::vector<char> host(kBytes);
  std::vector<void*> devices(static_cast<size_t>(gpus));
  for (int gpu = 0; gpu < gpus; ++gpu) {
    EXPECT_EQ(hipSetDevice(gpu), hipSuccess);
    EXPECT_EQ(hipMalloc(&devices[gpu], kBytes), hipSuccess);
  }
  int32_t id = 0;
  while (copies.empty() || copies.back().after - copies.front().before < span) {
    for (int gpu = 0; gpu < gpus; ++gpu) {
      EXPECT_EQ(hipSetDevice(gpu), hipSuccess);
      for (const bool toDevice : {true, false}) {
        profiler.pushCorrelationId(static_cast<uint64_t>(++id));
        const int64_t before = nowNs();
        const hipError_t status =
            toDevice ? hipMemcpy(devices[gpu], host.data(), kBytes, hipMemcpyHostToDevice)
                     : hipMemcpy(host.data(), devices[gpu], kBytes, hipMemcpyDeviceToHost);
        const int64_t after = nowNs();
        profiler.popCorrelationId();
        EXPECT_EQ(status, hipSuccess);
        copies.push_back({id, gpu, toDevice, before, after});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int gpu = 0; gpu < gpus; ++gpu) {
    EXPECT_EQ(hipSetDevice(gpu), hipSuccess);
    EXPECT_EQ(hipFree(devices[gpu]), hipSuccess);
  }
  EXPECT_EQ(hipSetDevice(0), hipSuccess);

  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(copies.front().before, copies.back().after, "copies", "");
  buffer->gpuOpCount = static_cast<int32_t>(copies.size());
  for (const TimedCopy& copy : copies) {
    addCpuOp(*buffer, "copy", copy.id, copy.before, copy.after);
  }
  profiler.transferCpuTrace(std::move(buffer));
  return copies;
}

// Whether a trace's runtime events are checked against the application's own clock readings:
// a moved library clock leaves those readings where they were.
enum class ApplicationClock { kChecked, kMovedAway };

constexpr int kCopyGpus = 2;

// A second of blocking copies both ways on two GPUs, traced by the running library: every copy
// present on the GPU it used, its GPU time inside its call, no GPU work before its call, and
// (when checked) every call inside the application's own clock readings around it.
void traceSecondOfCopies(ApplicationClock applicationClock) {
  constexpr int64_t kTraceNs = 1000000000;
  constexpr int64_t kRuntimeSlackNs = 1000;
  TraceDir dir;
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  profiler.prepareTrace({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL,
                         ActivityType::GPU_MEMCPY, ActivityType::CUDA_RUNTIME},
                        "");
  profiler.startTrace();
  const std::vector<TimedCopy> copies = copyFor(kCopyGpus, kTraceNs);
  auto trace = profiler.stopTrace();
  ASSERT_NE(trace, nullptr);
  const fs::path path = dir.path() / "second.json";
  trace->save(path.string());

  std::ifstream in(path);
  const PreciseJson json = PreciseJson::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const int64_t base = json.at("baseTimeNanoseconds").get<int64_t>();
  const auto toNs = [base](const PreciseJson& us) {
    return base + std::llround(us.get<long double>() * 1000);
  };
  std::map<int64_t, Interval> calls;  // by External id
  std::map<int64_t, int64_t> callCorrelation;
  std::map<int64_t, PreciseJson> gpuCopies;  // by External id
  std::vector<PreciseJson> gpuEvents;
  for (const PreciseJson& event : json.at("traceEvents")) {
    if (event.value("ph", "") != "X") {
      continue;
    }
    const std::string cat = event.value("cat", "");
    if (cat == "cuda_runtime" && event.at("name") == "hipMemcpy") {
      const int64_t id = event.at("args").at("External id").get<int64_t>();
      const int64_t start = toNs(event.at("ts"));
      calls[id] = {start, start + std::llround(event.at("dur").get<long double>() * 1000)};
      callCorrelation[event.at("args").at("correlation").get<int64_t>()] = id;
    } else if (cat == "gpu_memcpy" || cat == "kernel") {
      gpuEvents.push_back(event);
      if (event.at("args").contains("External id")) {
        gpuCopies[event.at("args").at("External id").get<int64_t>()] = event;
      }
    }
  }

  // The worst case of each check over all copies: how far a runtime event reaches beyond the
  // application's readings, how far a GPU copy reaches beyond its call (0 or less when inside).
  int64_t worstCallSkew = std::numeric_limits<int64_t>::min();
  int64_t worstGpuSkew = std::numeric_limits<int64_t>::min();
  std::vector<int32_t> misplaced;  // copies drawn on another GPU or named for another direction
  for (const TimedCopy& copy : copies) {
    const auto call = calls.find(copy.id);
    ASSERT_NE(call, calls.end()) << "no runtime event of copy " << copy.id;
    const Interval& runtime = call->second;
    worstCallSkew =
        std::max({worstCallSkew, copy.before - runtime.start, runtime.end - copy.after});

    const auto gpu = gpuCopies.find(copy.id);
    ASSERT_NE(gpu, gpuCopies.end()) << "no GPU copy of copy " << copy.id;
    const PreciseJson& event = gpu->second;
    const char* name =
        copy.toDevice ? "Memcpy HtoD (Host -> Device)" : "Memcpy DtoH (Device -> Host)";
    if (event.at("pid").get<int64_t>() != copy.gpu || event.at("name") != name) {
      misplaced.push_back(copy.id);
    }
    const int64_t start = toNs(event.at("ts"));
    const int64_t end = start + std::llround(event.at("dur").get<long double>() * 1000);
    worstGpuSkew = std::max({worstGpuSkew, runtime.start - start, end - runtime.end});
  }
  const int64_t traced = copies.back().after - copies.front().before;
  std::cout << "copies " << copies.size() << " over " << traced / 1000000
            << " ms; worst runtime event beyond the application's clock: " << worstCallSkew
            << " ns; worst GPU copy beyond its call: " << worstGpuSkew << " ns" << std::endl;
  EXPECT_GE(traced, kTraceNs);
  EXPECT_EQ(gpuCopies.size(), copies.size());
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " copies misplaced, the first "
                                 << misplaced.front();
  if (applicationClock == ApplicationClock::kChecked) {
    EXPECT_LE(worstCallSkew, kRuntimeSlackNs);
  }
  EXPECT_LE(worstGpuSkew, 0);
  // No GPU event of the trace starts before the call that made it.
  size_t early = 0;
  for (const PreciseJson& event : gpuEvents) {
    const auto call = callCorrelation.find(event.at("args").at("correlation").get<int64_t>());
    ASSERT_NE(call, callCorrelation.end()) << event.dump();
    early += toNs(event.at("ts")) < calls.at(call->second).start ? 1 : 0;
  }
  EXPECT_EQ(early, 0u);
}

// A calibration taken only at set-up drifts by microseconds over such a trace.
TEST(EndToEnd, SecondOfCopiesStaysOnItsGpusAndInsideItsCalls) {
  if (!inFreshProcess()) {
    return;
  }
  startLibrary(kCopyGpus);
  traceSecondOfCopies(ApplicationClock::kChecked);
}

// GPU times come on CLOCK_MONOTONIC, calls on the counter: a system clock that drifts or steps
// against CLOCK_MONOTONIC during the trace must move both alike.
TEST(EndToEnd, SecondOfCopiesStaysInsideItsCallsWhileTheSystemClockRunsFast) {
  if (!inFreshProcess()) {
    return;
  }
  startLibrary(kCopyGpus);
  const ScopedSystemClock fast({.fastPpm = 5000});
  traceSecondOfCopies(ApplicationClock::kMovedAway);
}

TEST(EndToEnd, SecondOfCopiesStaysInsideItsCallsAcrossASystemClockStep) {
  if (!inFreshProcess()) {
    return;
  }
  startLibrary(kCopyGpus);
  const ScopedSystemClock stepped({.stepAfterNs = 500000000, .stepNs = 50000000});
  traceSecondOfCopies(ApplicationClock::kMovedAway);
}

// Where a case steps the system clock: between the request's set-up and its start (halfway
// through the gap), in the middle of the trace, or among the set-up's own calibration reads.
enum class StepAt { kBeforeStart, kMidTrace, kInSetUp };

struct ClockStepCase {
  const char* name;
  StepAt at;
  int64_t stepNs;
  int64_t gapNs;       // from set-up to start
  int64_t atRead = 0;  // kInSetUp: the library's system-clock read, from just before the set-up
};

constexpr int64_t kStepTraceNs = 600000000;

// The calibration's rate spans set-up to stop: a step back in a trace started 2.5 s after its
// set-up would slow it, and one longer than the whole span would leave it no forward rate at
// all. A step of 50 ms over about 800 ms stays within what a slew can do, and is taken as one.
const ClockStepCase kClockSteps[] = {
    {"+50 ms between set-up and start", StepAt::kBeforeStart, 50000000, 200000000},
    {"+2 s between set-up and start", StepAt::kBeforeStart, 2000000000, 200000000},
    {"+50 ms in the middle of the trace", StepAt::kMidTrace, 50000000, 0},
    {"+2 s in the middle of the trace", StepAt::kMidTrace, 2000000000, 0},
    {"-2 s in the middle of the trace", StepAt::kMidTrace, -2000000000, 2500000000},
    {"-2 s in the middle of a trace started at once", StepAt::kMidTrace, -2000000000, 0},
    // The set-up reads the system clock about 2,000 times to calibrate; a step among those reads
    // is calibrated away before the trace starts.
    {"+2 s among the set-up's calibration reads", StepAt::kInSetUp, 2000000000, 0, 1500},
    {"-2 s among the set-up's calibration reads", StepAt::kInSetUp, -2000000000, 0, 500},
};

// A step beyond any slew during the trace is named once, and the set-up's clock line stays.
bool isStep(const ClockStepCase& c) {
  return c.at != StepAt::kInSetUp && std::abs(c.stepNs) >= 1000000000;
}

// Whether the trace keeps the counter's rate, so that kernels keep their duration and the window
// its length: no step, or none the stop's calibration spreads over the trace as a rate.
bool keepsTheRate(const ClockStepCase& c) { return isStep(c) || c.at == StepAt::kInSetUp; }

// The simulated kernel of TwoGpuApplication: 64 blocks of 256 work items run for 1256 ns.
constexpr int64_t kKernelNs = 1256;

// The system clock moved as the case says, for the life of the object. Made just before the
// set-up; `start()` is called just before the trace starts.
class SteppedClock {
 public:
  explicit SteppedClock(const ClockStepCase& c) : case_(c) {
    if (c.at == StepAt::kBeforeStart) {
      clock_ = std::make_unique<ScopedSystemClock>(
          ScopedSystemClock::Shape{.stepAfterNs = c.gapNs / 2, .stepNs = c.stepNs});
    } else if (c.at == StepAt::kInSetUp) {
      clock_ = std::make_unique<ScopedSystemClock>(
          ScopedSystemClock::Shape{.stepNs = c.stepNs, .stepAtRead = c.atRead});
    }
  }
  // Waits out the gap, and sets the step up for the middle of the trace.
  void start() {
    std::this_thread::sleep_for(std::chrono::nanoseconds(case_.gapNs));
    if (case_.at == StepAt::kMidTrace) {
      clock_ = std::make_unique<ScopedSystemClock>(
          ScopedSystemClock::Shape{.stepAfterNs = kStepTraceNs / 2, .stepNs = case_.stepNs});
    }
  }

 private:
  const ClockStepCase& case_;
  std::unique_ptr<ScopedSystemClock> clock_;
};

// GPU work of one CPU operation: a blocking copy to the GPU, a kernel and a blocking copy back.
struct GpuWork {
  int32_t id;
  int gpu;
};

// Two GPUs each with a device buffer, and the kernel registered.
class TwoGpuApplication {
 public:
  TwoGpuApplication() : host_(kBytes) {
    kernel_ = hipsim::registerKernel(kKernelName);
    for (int gpu = 0; gpu < kCopyGpus; ++gpu) {
      EXPECT_EQ(hipSetDevice(gpu), hipSuccess);
      EXPECT_EQ(hipMalloc(&devices_[gpu], kBytes), hipSuccess);
    }
  }
  ~TwoGpuApplication() {
    for (int gpu = 0; gpu < kCopyGpus; ++gpu) {
      hipSetDevice(gpu);
      hipFree(devices_[gpu]);
    }
    hipSetDevice(0);
  }

  // Work on both GPUs for kStepTraceNs, each piece under a CPU operation of its own, handed over
  // as one span at the end.
  std::vector<GpuWork> run() {
    ActivityProfilerInterface& profiler = *api().activityProfiler();
    std::vector<GpuWork> work;
    std::vector<std::pair<int64_t, int64_t>> times;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStepTraceNs);
    while (std::chrono::steady_clock::now() < until) {
      for (int gpu = 0; gpu < kCopyGpus; ++gpu) {
        EXPECT_EQ(hipSetDevice(gpu), hipSuccess);
        const int32_t id = ++lastId_;
        const int64_t before = nowNs();
        profiler.pushCorrelationId(static_cast<uint64_t>(id));
        EXPECT_EQ(hipMemcpy(devices_[gpu], host_.data(), kBytes, hipMemcpyHostToDevice),
                  hipSuccess);
        EXPECT_EQ(hipLaunchKernel(kernel_, dim3(64), dim3(256), nullptr, 0, nullptr), hipSuccess);
        EXPECT_EQ(hipMemcpy(host_.data(), devices_[gpu], kBytes, hipMemcpyDeviceToHost),
                  hipSuccess);
        profiler.popCorrelationId();
        work.push_back({id, gpu});
        times.emplace_back(before, nowNs());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hipSetDevice(0), hipSuccess);

    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(times.front().first, times.back().second, "work", "");
    buffer->gpuOpCount = static_cast<int32_t>(3 * work.size());
    for (size_t i = 0; i < work.size(); ++i) {
      addCpuOp(*buffer, "work", work[i].id, times[i].first, times[i].second);
    }
    profiler.transferCpuTrace(std::move(buffer));
    return work;
  }

 private:
  std::vector<char> host_;
  void* devices_[kCopyGpus] = {};
  const void* kernel_ = nullptr;
  int32_t lastId_ = 0;
};

// The complete events of the given categories that lie outside the trace's written window.
std::vector<std::string> outsideTheWindow(const PreciseJson& trace,
                                          const std::set<std::string>& categories) {
  const TraceTimes times(trace);
  const Interval window = writtenWindow(trace);
  std::vector<std::string> outside;
  for (const PreciseJson& event : trace.at("traceEvents")) {
    if (event.value("ph", "") != "X" || categories.count(event.value("cat", "")) == 0) {
      continue;
    }
    const Interval at = times.of(event);
    if (at.start < window.start || at.end > window.end) {
      outside.push_back(event.value("cat", "") + " " + event.value("name", "") + " at " +
                        std::to_string(at.start - window.start) + " ns into a window of " +
                        std::to_string(window.end - window.start) + " ns");
    }
  }
  return outside;
}

// What the library places on the trace's clock itself.
const std::set<std::string> kGpuCategories{"cuda_runtime", "kernel", "gpu_memcpy", "gpu_memset"};

// Every runtime call and GPU operation of `work` is in the trace once, on its GPU, every GPU
// copy lies inside its call, and all of them inside the window the trace states. With
// `kernelNs`, every kernel keeps that duration.
void expectWholeWork(const fs::path& path, const std::vector<GpuWork>& work,
                     std::optional<int64_t> kernelNs = std::nullopt) {
  const PreciseJson json = readPreciseTrace(path);
  const TraceTimes times(json);
  const auto interval = [&times](const PreciseJson& event) { return times.of(event); };
  // By External id: the names of its runtime events, and its GPU events.
  std::map<int64_t, std::multiset<std::string>> calls;
  std::map<int64_t, std::vector<const PreciseJson*>> gpuOps;
  std::map<int64_t, Interval> callByCorrelation;
  for (const PreciseJson& event : json.at("traceEvents")) {
    if (event.value("ph", "") != "X" || !event.at("args").contains("External id")) {
      continue;
    }
    const std::string cat = event.value("cat", "");
    const int64_t id = event.at("args").at("External id").get<int64_t>();
    if (cat == "cuda_runtime") {
      calls[id].insert(event.at("name").get<std::string>());
      callByCorrelation[event.at("args").at("correlation").get<int64_t>()] = interval(event);
    } else if (cat == "gpu_memcpy" || cat == "kernel") {
      gpuOps[id].push_back(&event);
    }
  }

  const std::multiset<std::string> expectedCalls{"hipMemcpy", "hipMemcpy", "hipLaunchKernel"};
  size_t missingCalls = 0;
  size_t missingOps = 0;
  size_t copiesOutsideTheirCalls = 0;
  int64_t worstKernelError = 0;
  for (const GpuWork& w : work) {
    if (calls[w.id] != expectedCalls) {
      ++missingCalls;
    }
    std::multiset<std::string> kinds;
    for (const PreciseJson* event : gpuOps[w.id]) {
      kinds.insert(event->at("cat").get<std::string>());
      if (kernelNs && event->at("cat") == "kernel") {
        const Interval kernel = interval(*event);
        worstKernelError =
            std::max(worstKernelError, std::abs(kernel.end - kernel.start - *kernelNs));
      }
      if (event->at("pid").get<int64_t>() != w.gpu) {
        ++missingOps;
      }
      if (event->at("cat") == "gpu_memcpy") {
        const auto call =
            callByCorrelation.find(event->at("args").at("correlation").get<int64_t>());
        const Interval gpu = interval(*event);
        if (call == callByCorrelation.end() || gpu.start < call->second.start ||
            gpu.end > call->second.end) {
          ++copiesOutsideTheirCalls;
        }
      }
    }
    if (kinds != std::multiset<std::string>{"gpu_memcpy", "gpu_memcpy", "kernel"}) {
      ++missingOps;
    }
  }
  EXPECT_FALSE(work.empty());
  EXPECT_EQ(missingCalls, 0u) << "of " << work.size() << " operations";
  EXPECT_EQ(missingOps, 0u) << "of " << work.size() << " operations";
  EXPECT_EQ(copiesOutsideTheirCalls, 0u) << "of " << work.size() << " operations";
  // A converter's rounding and the rate of the set-up's calibration leave a nanosecond or two.
  EXPECT_LE(worstKernelError, 3) << "kernels last " << kKernelNs << " ns";
  const std::vector<std::string> outside = outsideTheWindow(json, kGpuCategories);
  EXPECT_TRUE(outside.empty()) << outside.size() << " events, the first " << outside.front();
}

// A trace that kept the counter's rate states a window as long as it lasted, to 1%: between the
// application's work inside it and the steady clock's readings around its start and stop.
void expectWindowLength(const fs::path& path, int64_t workNs, int64_t aroundNs) {
  const Interval window = writtenWindow(readPreciseTrace(path));
  const int64_t length = window.end - window.start;
  EXPECT_GE(length, workNs - workNs / 100);
  EXPECT_LE(length, aroundNs + aroundNs / 100);
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs a step of the system clock as the library names it.
size_t stepWarnings(const CapturingLogObserver& log) {
  return log.countContaining("System clock stepped by ");
}

// A time daemon steps the system clock when it first synchronises, which is also when jobs
// start: a step between set-up and stop must not cost the trace any GPU work or runtime call.
TEST(EndToEnd, SynchronousTraceIsWholeAcrossSystemClockSteps) {
  if (!inFreshProcess()) {
    return;
  }
  startLibrary(kCopyGpus);
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  TwoGpuApplication app;
  for (const ClockStepCase& c : kClockSteps) {
    SCOPED_TRACE(c.name);
    TraceDir dir;
    std::vector<GpuWork> work;
    int64_t workNs = 0;
    int64_t aroundNs = 0;
    std::unique_ptr<ActivityTraceInterface> trace;
    const CapturingLogObserver log;
    {
      SteppedClock clock(c);
      profiler.prepareTrace({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL,
                             ActivityType::GPU_MEMCPY, ActivityType::CUDA_RUNTIME},
                            "");
      clock.start();
      const int64_t beforeStart = steadyNs();
      profiler.startTrace();
      const int64_t workStart = steadyNs();
      work = app.run();
      workNs = steadyNs() - workStart;
      trace = profiler.stopTrace();
      aroundNs = steadyNs() - beforeStart;
    }
    ASSERT_NE(trace, nullptr);
    const fs::path path = dir.path() / "trace.json";
    trace->save(path.string());
    expectWholeWork(path, work, keepsTheRate(c) ? std::optional(kKernelNs) : std::nullopt);
    if (keepsTheRate(c)) {
      expectWindowLength(path, workNs, aroundNs);
    }
    EXPECT_EQ(stepWarnings(log), isStep(c) ? 1u : 0u);
  }
}

// The on-demand path, started and stopped by the application's steps: set-up at one step, the
// start at the next, the stop at the one after the work.
TEST(EndToEnd, OnDemandTraceIsWholeAcrossSystemClockSteps) {
  if (!inFreshProcess()) {
    return;
  }
  startLibrary(kCopyGpus);
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  TwoGpuApplication app;
  int64_t iteration = 0;
  profiler.step();  // iteration 0: the application counts iterations from here on
  for (const ClockStepCase& c : kClockSteps) {
    SCOPED_TRACE(c.name);
    TraceDir dir;
    profiler.scheduleTrace("PROFILE_START_ITERATION=" + std::to_string(iteration + 2) +
                           "\nACTIVITIES_WARMUP_ITERATIONS=1\nACTIVITIES_ITERATIONS=1\n"
                           "ACTIVITY_TYPES=cpu_op,kernel,gpu_memcpy,cuda_runtime\n"
                           "ACTIVITIES_LOG_FILE=" +
                           (dir.path() / "trace.json").string());
    const fs::path written = dir.path() / ("trace_" + std::to_string(getpid()) + ".json");
    std::vector<GpuWork> work;
    int64_t workNs = 0;
    int64_t aroundNs = 0;
    const CapturingLogObserver log;
    {
      SteppedClock clock(c);
      profiler.step();  // set-up
      clock.start();
      const int64_t beforeStart = steadyNs();
      profiler.step();  // start
      const int64_t workStart = steadyNs();
      work = app.run();
      workNs = steadyNs() - workStart;
      profiler.step();  // stop
      aroundNs = steadyNs() - beforeStart;
      iteration += 3;
      ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(20)));
    }
    expectWholeWork(written, work, keepsTheRate(c) ? std::optional(kKernelNs) : std::nullopt);
    if (keepsTheRate(c)) {
      expectWindowLength(written, workNs, aroundNs);
    }
    EXPECT_EQ(stepWarnings(log), isStep(c) ? 1u : 0u);
  }
}

// A framework client whose stop() takes as long as a framework's may; it notes when the library
// first calls it.
class SlowStoppingClient : public ClientInterface {
 public:
  void init() override {}
  void prepare(bool, bool, bool, bool, bool) override {}
  void start() override {}
  void stop() override {
    stopping = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void startMemoryProfile() override {}
  void stopMemoryProfile() override {}
  void exportMemoryProfile(const std::string&) override {}

  std::atomic<bool> stopping{false};
};

// How an on-demand request's collection ends: at the application's step(), or on the loop
// thread at the request's end time. Either way the client's slow stop() comes after the end.
enum class EndedBy { kStep, kTime };

// Launches kernels one at a time on the current GPU, each under an id of its own.
class KernelLauncher {
 public:
  KernelLauncher() : kernel_(hipsim::registerKernel(kKernelName)) {}

  // Launches one kernel and returns its id. With `handOver`, its CPU operation goes to the
  // profiler too, so that the kernel carries the id in the trace; without, a kernel kept in the
  // trace shows as one without an id.
  int32_t launch(bool handOver) {
    ActivityProfilerInterface& profiler = *api().activityProfiler();
    const int32_t id = ++lastId_;
    const int64_t start = nowNs();
    profiler.pushCorrelationId(static_cast<uint64_t>(id));
    EXPECT_EQ(hipLaunchKernel(kernel_, dim3(64), dim3(256), nullptr, 0, nullptr), hipSuccess);
    profiler.popCorrelationId();
    if (!handOver) {
      return id;
    }
    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(start, nowNs(), "launch", "");
    buffer->gpuOpCount = 1;
    addCpuOp(*buffer, "launch", id, buffer->span.startTime, buffer->span.endTime);
    profiler.transferCpuTrace(std::move(buffer));
    return id;
  }

 private:
  const void* kernel_;
  int32_t lastId_ = 0;
};

// The kernels of a trace file: the ids of those linked to a CPU operation, and how many are not.
struct TracedKernels {
  std::set<int64_t> ids;
  size_t unlinked = 0;
};

TracedKernels tracedKernels(const PreciseJson& trace) {
  TracedKernels kernels;
  for (const PreciseJson& event : trace.at("traceEvents")) {
    if (event.value("cat", "") != "kernel") {
      continue;
    }
    if (event.at("args").contains("External id")) {
      kernels.ids.insert(event.at("args").at("External id").get<int64_t>());
    } else {
      ++kernels.unlinked;
    }
  }
  return kernels;
}

// The window of an on-demand request ends where the request decided: kernels launched after the
// stopping step, or after the client was asked to stop, are not in the trace, however long the
// client's stop() takes. Every runtime call and GPU operation of the trace lies within the window
// the trace states.
TEST(EndToEnd, OnDemandWindowEndsWhereTheRequestDecides) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startLibrary();
  KernelLauncher launcher;
  profiler.step();  // iteration 0: the application counts iterations from here on
  int64_t iteration = 0;
  for (const EndedBy endedBy : {EndedBy::kStep, EndedBy::kTime}) {
    SCOPED_TRACE(endedBy == EndedBy::kStep ? "ended by step()" : "ended at the end time");
    SlowStoppingClient client;
    api().registerClient(&client);
    TraceDir dir;
    const std::string common = "ACTIVITY_TYPES=cpu_op,kernel,cuda_runtime\nACTIVITIES_LOG_FILE=" +
                               (dir.path() / "trace.json").string();
    const fs::path written = dir.path() / ("trace_" + std::to_string(getpid()) + ".json");
    size_t lateLaunches = 0;
    std::set<int64_t> insideIds;
    if (endedBy == EndedBy::kStep) {
      profiler.scheduleTrace("PROFILE_START_ITERATION=" + std::to_string(iteration + 2) +
                             "\nACTIVITIES_WARMUP_ITERATIONS=1\nACTIVITIES_ITERATIONS=1\n" +
                             common);
      profiler.step();  // set-up
      profiler.step();  // start
      for (int i = 0; i < 20; ++i) {
        insideIds.insert(launcher.launch(true));
      }
      // The window's kernels end before it does.
      EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
      profiler.step();  // stop
      iteration += 3;
      for (; !fs::exists(written) && lateLaunches < 100000; ++lateLaunches) {
        launcher.launch(false);
      }
    } else {
      // A loaded machine may hold the loop thread past the request's start time, which then
      // refuses it: that request is made again.
      for (int attempt = 0; attempt < 3 && !fs::exists(written); ++attempt) {
        const CapturingLogObserver log;
        profiler.scheduleTrace("ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=300\n" +
                               common);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(written) && !log.contains(kCannotStart) &&
               std::chrono::steady_clock::now() < deadline) {
          const bool late = client.stopping.load();
          launcher.launch(!late);
          lateLaunches += late ? 1 : 0;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(20)));
    api().registerClient(nullptr);

    const PreciseJson trace = readPreciseTrace(written);
    const TracedKernels kernels = tracedKernels(trace);
    EXPECT_GT(lateLaunches, 0u);
    EXPECT_EQ(kernels.unlinked, 0u) << "of " << lateLaunches << " kernels launched after the end";
    EXPECT_FALSE(kernels.ids.empty());
    for (const int64_t id : insideIds) {
      EXPECT_TRUE(kernels.ids.count(id)) << "kernel " << id << " of the window is missing";
    }
    const std::vector<std::string> outside = outsideTheWindow(trace, kGpuCategories);
    EXPECT_TRUE(outside.empty()) << outside.size() << " events, the first " << outside.front();
  }
}

// A synchronous request's window opens once: a second start, or a start after the collection
// was stopped, is named and changes nothing.
TEST(EndToEnd, SecondStartOfASynchronousRequestChangesNothing) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startLibrary();
  KernelLauncher launcher;
  struct Row {
    const char* name;
    bool stopCollectionFirst;
    const char* warning;
  };
  for (const Row& row :
       {Row{"started twice", false, "Trace was started already"},
        Row{"started after stopCollection", true, "Collection was stopped already"}}) {
    SCOPED_TRACE(row.name);
    const CapturingLogObserver log;
    profiler.prepareTrace({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL}, "");
    profiler.startTrace();
    std::set<int64_t> first;
    for (int i = 0; i < 10; ++i) {
      first.insert(launcher.launch(true));
    }
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    if (row.stopCollectionFirst) {
      profiler.stopCollection();
    }
    profiler.startTrace();
    std::set<int64_t> second;
    for (int i = 0; i < 10; ++i) {
      second.insert(launcher.launch(true));
    }
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
    ASSERT_NE(trace, nullptr);
    TraceDir dir;
    const fs::path path = dir.path() / "trace.json";
    trace->save(path.string());

    // The window runs from the first start to the stop, whichever it was.
    std::set<int64_t> expected = first;
    if (!row.stopCollectionFirst) {
      expected.insert(second.begin(), second.end());
    }
    EXPECT_EQ(tracedKernels(readPreciseTrace(path)).ids, expected);
    EXPECT_EQ(log.countContaining(row.warning), 1u);
  }
}

// A synchronous request's window ends where stopTrace is called, however long another thread
// holds the controller meanwhile: here a request refused as busy, whose WARNING a slow log
// observer holds. Every kernel launched before the call is in the trace, none launched after.
TEST(EndToEnd, SynchronousStopEndsWhereItIsCalled) {
  if (!inFreshProcess()) {
    return;
  }
  ActivityProfilerInterface& profiler = startLibrary();
  KernelLauncher launcher;
  profiler.prepareTrace(
      {ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL, ActivityType::CUDA_RUNTIME}, "");
  profiler.startTrace();
  std::set<int64_t> before;
  for (int i = 0; i < 10; ++i) {
    before.insert(launcher.launch(true));
  }
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  const ActingLogObserver slow("Ignored request - profiler busy", [&] {
    holding = true;
    eventually([&] { return release.load(); });
  });
  std::thread refused([&profiler] { profiler.scheduleTrace("ACTIVITIES_DURATION_MSECS=100"); });
  std::unique_ptr<ActivityTraceInterface> trace;
  std::atomic<bool> calling{false};
  std::thread stopper;
  if (eventually([&] { return holding.load(); })) {
    stopper = std::thread([&] {
      calling = true;
      trace = profiler.stopTrace();
    });
    // Asleep only inside the call: waiting for the controller the refused request holds.
    EXPECT_TRUE(eventually([&] { return calling.load() && othersAsleep(); }));
  }
  std::set<int64_t> after;
  for (int i = 0; i < 10; ++i) {
    after.insert(launcher.launch(true));
  }
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  release = true;
  refused.join();
  if (stopper.joinable()) {
    stopper.join();
  }
  ASSERT_NE(trace, nullptr);
  TraceDir dir;
  const fs::path path = dir.path() / "trace.json";
  trace->save(path.string());

  const PreciseJson json = readPreciseTrace(path);
  const TracedKernels kernels = tracedKernels(json);
  EXPECT_EQ(kernels.unlinked, 0u);
  for (const int64_t id : before) {
    EXPECT_TRUE(kernels.ids.count(id)) << "kernel " << id << " launched before the stop is missing";
  }
  for (const int64_t id : after) {
    EXPECT_FALSE(kernels.ids.count(id)) << "kernel " << id << " launched after the stop is in";
  }
  const std::vector<std::string> outside = outsideTheWindow(json, kGpuCategories);
  EXPECT_TRUE(outside.empty()) << outside.size() << " events, the first " << outside.front();
}

// A kernel launch as the launching thread saw it: the counter read just before the call.
struct TimedLaunch {
  int64_t id;
  uint64_t beforeTicks;
};

// An on-demand request that step() starts while another thread launches kernels, many times
// over: every runtime call and kernel launched inside the window the trace states is in it.
// Launches are placed on the trace's own clock (the converter the trace was written with), so
// that those just after the window's start count too.
TEST(EndToEnd, OnDemandStartKeepsWhatAnotherThreadLaunches) {
  if (!inFreshProcess()) {
    return;
  }
  constexpr int kRuns = 10;
  ActivityProfilerInterface& profiler = startLibrary();
  KernelLauncher launcher;
  profiler.step();  // iteration 0: the application counts iterations from here on
  int64_t iteration = 0;
  size_t checked = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TraceDir dir;
    profiler.scheduleTrace("PROFILE_START_ITERATION=" + std::to_string(iteration + 2) +
                           "\nACTIVITIES_WARMUP_ITERATIONS=1\nACTIVITIES_ITERATIONS=1\n"
                           "ACTIVITY_TYPES=cpu_op,kernel,cuda_runtime\nACTIVITIES_LOG_FILE=" +
                           (dir.path() / "trace.json").string());
    const fs::path written = dir.path() / ("trace_" + std::to_string(getpid()) + ".json");
    std::atomic<bool> quit{false};
    std::atomic<size_t> launched{0};
    std::vector<TimedLaunch> launches;  // the launching thread's until it is joined
    std::thread other([&] {
      while (!quit.load()) {
        const uint64_t before = clock_calibration::readCounter();
        launches.push_back({launcher.launch(true), before});
        ++launched;
      }
    });
    EXPECT_TRUE(eventually([&] { return launched.load() >= 20; }));
    profiler.step();  // set-up
    profiler.step();  // start, amid the other thread's launches
    const size_t atStart = launched.load();
    EXPECT_TRUE(eventually([&] { return launched.load() >= atStart + 200; }));
    quit = true;
    other.join();
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    profiler.step();  // stop
    iteration += 3;
    ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(20)));

    const PreciseJson json = readPreciseTrace(written);
    std::set<int64_t> calls;
    std::set<int64_t> kernels;
    for (const PreciseJson& event : json.at("traceEvents")) {
      if (event.value("ph", "") != "X" || !event.at("args").contains("External id")) {
        continue;
      }
      const int64_t id = event.at("args").at("External id").get<int64_t>();
      if (event.value("cat", "") == "cuda_runtime" &&
          event.value("name", "") == "hipLaunchKernel") {
        calls.insert(id);
      } else if (event.value("cat", "") == "kernel") {
        kernels.insert(id);
      }
    }
    // Idle now: the converter stays the trace's until the next set-up.
    const std::function<int64_t(uint64_t)> toTraceClock = get_time_converter();
    const Interval window = writtenWindow(json);
    size_t inside = 0;
    std::vector<int64_t> missing;
    for (const TimedLaunch& launch : launches) {
      if (toTraceClock(launch.beforeTicks) < window.start) {
        continue;
      }
      ++inside;
      if (calls.count(launch.id) == 0 || kernels.count(launch.id) == 0) {
        missing.push_back(launch.id);
      }
    }
    EXPECT_GT(inside, 0u);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << inside
                                 << " launches inside the window are missing, the first "
                                 << missing.front();
    const std::vector<std::string> outside = outsideTheWindow(json, kGpuCategories);
    EXPECT_TRUE(outside.empty()) << outside.size() << " events, the first " << outside.front();
    checked += inside;
  }
  std::cout << "launches inside the written windows: " << checked << " over " << kRuns << " runs"
            << std::endl;
}

// Records from before a window never take the room of those inside it: a warm-up, or the time
// between a synchronous request's preparation and its start, launches kernels close to or past
// the row limit, and the window then launches its own. Every kernel launched inside the window
// is in the trace, and no row is refused.
TEST(EndToEnd, RecordsFromBeforeTheWindowLeaveItsRoom) {
  if (!inFreshProcess()) {
    return;
  }
  struct Row {
    const char* name;
    bool synchronous;
    uint32_t maxEvents;
    int warmupIterations;  // on-demand requests
    int warmupKernels;     // in each warm-up iteration but the last
    int lastKernels;       // in the last warm-up iteration, or before the synchronous start
    int traced;            // kernels launched inside the window
  };
  const Row rows[] = {
      {"last warm-up iteration of 3000", false, 10000, 2, 1000, 3000, 3000},
      {"last warm-up iteration of 4500", false, 10000, 2, 1000, 4500, 3000},
      {"100 warm-up iterations of 1500", false, 100000, 100, 1500, 1500, 100},
      {"4500 between a synchronous preparation and start", true, 10000, 0, 0, 4500, 3000},
  };
  ActivityProfilerInterface& profiler = startLibrary();
  const void* kernel = hipsim::registerKernel(kKernelName);
  const auto launch = [kernel](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
    }
  };
  const std::string limit = "ROCTRACER_MAX_EVENTS=";
  profiler.step();  // iteration 0: the application counts iterations from here on
  int64_t iteration = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CapturingLogObserver log;
    size_t kernels = 0;
    if (row.synchronous) {
      profiler.prepareTrace({ActivityType::CONCURRENT_KERNEL},
                            limit + std::to_string(row.maxEvents));
      launch(row.lastKernels);
      profiler.startTrace();
      launch(row.traced);
      EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
      const auto trace = profiler.stopTrace();
      ASSERT_NE(trace, nullptr);
      for (const ITraceActivity* activity : *trace->activities()) {
        kernels += activity->type() == ActivityType::CONCURRENT_KERNEL ? 1 : 0;
      }
    } else {
      TraceDir dir;
      const int64_t start = iteration + 1 + row.warmupIterations;
      profiler.scheduleTrace(
          "PROFILE_START_ITERATION=" + std::to_string(start) +
          "\nACTIVITIES_WARMUP_ITERATIONS=" + std::to_string(row.warmupIterations) +
          "\nACTIVITIES_ITERATIONS=1\nACTIVITY_TYPES=kernel\n" + limit +
          std::to_string(row.maxEvents) +
          "\nACTIVITIES_LOG_FILE=" + (dir.path() / "trace.json").string());
      const fs::path written = dir.path() / ("trace_" + std::to_string(getpid()) + ".json");
      while (++iteration < start) {
        profiler.step();  // the first sets the request up; each is a warm-up iteration
        launch(iteration + 1 == start ? row.lastKernels : row.warmupKernels);
      }
      profiler.step();  // the start
      launch(row.traced);
      EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
      profiler.step();  // the stop
      ++iteration;
      ASSERT_TRUE(waitForTrace(written, std::chrono::seconds(20)));
      kernels = tracedKernels(readPreciseTrace(written)).unlinked;
    }
    EXPECT_EQ(kernels, static_cast<size_t>(row.traced));
    EXPECT_EQ(log.countContaining("Refused"), 0u);
    EXPECT_EQ(log.countContaining("Exceeded max GPU buffer count"), 0u);
  }
}

// Resident memory of this process and its peak, in KiB.
struct Resident {
  int64_t now = -1;
  int64_t peak = -1;
};

Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (auto [key, value] : {std::pair{"VmRSS:", &r.now}, std::pair{"VmHWM:", &r.peak}}) {
      if (line.rfind(key, 0) == 0) {
        *value = std::stoll(line.substr(std::strlen(key)));
      }
    }
  }
  return r;
}

constexpr const char* kLongWarmUpTraceVariable = "TESSEL_E2E_LONG_WARMUP_TRACE";
constexpr int kLongWarmUpIterations = 400;
constexpr int kLongWarmUpKernels = 1500;

// A long warm-up: 400 iterations of 1500 kernels, then the step that starts the request, and
// what the process holds then. With TESSEL_E2E_LONG_WARMUP_TRACE=1 an iteration request traces
// the iteration after them; without, the same work runs untraced. Run by the case below.
TEST(DISABLED_EndToEndChild, LongWarmUp) {
  const bool traced = std::getenv(kLongWarmUpTraceVariable) != nullptr;
  ActivityProfilerInterface& profiler = startLibrary();
  const void* kernel = hipsim::registerKernel(kKernelName);
  TraceDir dir;
  profiler.step();  // iteration 0
  const int start = kLongWarmUpIterations + 1;
  if (traced) {
    profiler.scheduleTrace(
        "PROFILE_START_ITERATION=" + std::to_string(start) +
        "\nACTIVITIES_WARMUP_ITERATIONS=" + std::to_string(kLongWarmUpIterations) +
        "\nACTIVITIES_ITERATIONS=1\nACTIVITY_TYPES=kernel\n"
        "ACTIVITIES_LOG_FILE=" +
        (dir.path() / "trace.json").string());
  }
  for (int iteration = 1; iteration < start; ++iteration) {
    profiler.step();
    for (int i = 0; i < kLongWarmUpKernels; ++i) {
      ASSERT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
    }
  }
  profiler.step();  // the start
  const Resident atStart = resident();
  std::printf("resident KiB at the start: %lld, peak: %lld\n", static_cast<long long>(atStart.now),
              static_cast<long long>(atStart.peak));
  if (traced) {
    EXPECT_TRUE(profiler.isActive());
    profiler.step();  // the stop
    EXPECT_TRUE(waitForTrace(dir.path() / ("trace_" + std::to_string(getpid()) + ".json"),
                             std::chrono::seconds(20)));
  }
}

// Memory during a warm-up is bounded by the SDK's buffer and one step's rows, not by the
// warm-up's length: at the start of a request after 400 warm-up iterations of 1500 kernels the
// process holds a few MB more than one that ran the same work untraced.
TEST(EndToEnd, LongWarmUpHoldsLittleMoreThanAnUntracedRun) {
  const auto run = [](bool traced) {
    const ProgramRun child = runProgram(
        "/proc/self/exe",
        {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_EndToEndChild.LongWarmUp"},
        {traced ? std::string(kLongWarmUpTraceVariable) + "=1" : kLongWarmUpTraceVariable},
        /*captureOutput=*/true);
    EXPECT_TRUE(child.exitedWith(0)) << child.output;
    Resident r;
    long long now = -1;
    long long peak = -1;
    const size_t at = child.output.find("resident KiB at the start:");
    if (at != std::string::npos &&
        std::sscanf(child.output.c_str() + at, "resident KiB at the start: %lld, peak: %lld", &now,
                    &peak) == 2) {
      r.now = now;
      r.peak = peak;
    }
    return r;
  };
  const Resident untraced = run(false);
  const Resident traced = run(true);
  ASSERT_GT(untraced.now, 0);
  ASSERT_GT(traced.now, 0);
  std::cout << "resident MiB at the start, untraced / traced: " << untraced.now / 1024 << " / "
            << traced.now / 1024 << "; peak: " << untraced.peak / 1024 << " / "
            << traced.peak / 1024 << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's quarantine keeps what the warm-up freed: its figures are only printed.
  constexpr int64_t kFewMiB = 16 * 1024;
  EXPECT_LT(traced.now - untraced.now, kFewMiB);
#endif
}

}  // namespace
}  // namespace libtessel::test
