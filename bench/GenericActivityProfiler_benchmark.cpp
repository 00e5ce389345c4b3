// The profiler core's hot path (correlation-id push and pop with 0, 1 and 4 child sessions, on
// 1 and 8 threads), the hand-over of a 1,000-activity CPU span, and post-processing of a
// trace of 1,000,000 CPU and 1,000,000 linked GPU activities into a writer that discards.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ApproximateClock.h"
#include "GenericActivityProfiler.h"
#include "Logger.h"
#include "libtessel/ActivityBuffers.h"
#include "support/DiscardingActivityLogger.h"
#include "support/FakeGpuProfiler.h"

namespace libtessel {
namespace {

using TimePoint = Config::TimePoint;

// Truncates the system clock to nanoseconds, the resolution of Config::TimePoint, so the result
// can be passed straight to configure and edgeAt.
TimePoint nowTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The parse result is not checked, so every caller gets a Config whatever the text holds.
std::unique_ptr<Config> makeConfig(const std::string& text) {
  auto config = std::make_unique<Config>();
  config->parse(text);
  return config;
}

// A session that only takes part: correlation ids reach the interface's empty defaults.
class IdleSession : public IActivityProfilerSession {
 public:
  void start() override {}
  void stop() override {}
  void processTrace(ActivityLogger&) override {}
  std::unique_ptr<DeviceInfo> getDeviceInfo() override { return nullptr; }
  std::vector<ResourceInfo> getResourceInfos() override { return {}; }
  std::unique_ptr<CpuTraceBuffer> getTraceBuffer() override { return nullptr; }
};

// Reports the name "idle" and no activity types; both configure overloads hand back a fresh
// IdleSession, so each child contributes one session every time its core is configured.
class IdleChild : public IActivityProfiler {
 public:
  const std::string& name() const override { return name_; }
  const std::set<ActivityType>& availableActivities() const override { return types_; }
  std::unique_ptr<IActivityProfilerSession> configure(const std::set<ActivityType>&,
                                                      const Config&) override {
    return std::make_unique<IdleSession>();
  }
  std::unique_ptr<IActivityProfilerSession> configure(int64_t, int64_t,
                                                      const std::set<ActivityType>&,
                                                      const Config&) override {
    return std::make_unique<IdleSession>();
  }

 private:
  std::string name_ = "idle";
  std::set<ActivityType> types_;
};

// A configured core with `sessions` idle sessions, shared by every thread of a run.
GenericActivityProfiler& coreWithSessions(int sessions) {
  // Built once on first call by static initialisation, so every thread of a run gets the same
  // cores; the vector is never deleted and lives until the process exits.
  static auto* cores = [] {
    Logger::severityLevel_ = WARNING;
    auto* made = new std::vector<std::unique_ptr<GenericActivityProfiler>>();
    const auto config = makeConfig("DEVICE_TRACING_ENABLED=false");
    // Index n holds a core with n children, so coreWithSessions(4) returns the core configured
    // with four idle sessions.
    for (int n = 0; n <= 4; ++n) {
      auto core = std::make_unique<GenericActivityProfiler>(/*cpuOnly=*/true);
      for (int i = 0; i < n; ++i) {
        core->addChildActivityProfiler(std::make_unique<IdleChild>());
      }
      core->configure(*config, nowTime());
      made->push_back(std::move(core));
    }
    return made;
  }();
  // Valid only for 0 to 4; any other count indexes past the vector.
  return *(*cores)[static_cast<size_t>(sessions)];
}

void BM_CorrelationPushPop(benchmark::State& state) {
  GenericActivityProfiler& core = coreWithSessions(static_cast<int>(state.range(0)));
  uint64_t id = 0;
  for (auto _ : state) {
    core.pushCorrelationId(++id);
    core.popCorrelationId();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = push+pop pairs");
}
BENCHMARK(BM_CorrelationPushPop)
    ->ArgName("sessions")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Threads(1)
    ->Threads(8);

// Fills the span 1000–2000 with `count` CPU_OP activities whose ids run from firstId; for example,
// cpuBuffer(2000, 1000) gives ids 2000 to 2999, with activity i from 1100+i to 1200+i.
std::unique_ptr<CpuTraceBuffer> cpuBuffer(int32_t firstId, int32_t count) {
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(1000, 2000, "step", "");
  buffer->gpuOpCount = count;
  for (int32_t i = 0; i < count; ++i) {
    auto activity =
        std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "aten::op");
    activity->id = firstId + i;
    activity->startTime = 1100 + i;
    activity->endTime = 1200 + i;
    activity->device = 100;
    activity->threadId = 11;
    activity->resource = 21;
    buffer->activities.push_back(std::move(activity));
  }
  return buffer;
}

// Spans handed over between two rebuilds of the input.
constexpr int kTransferBatch = 64;

void BM_TransferCpuTrace(benchmark::State& state) {
  Logger::severityLevel_ = WARNING;
  GenericActivityProfiler core(/*cpuOnly=*/true);
  const auto config = makeConfig("DEVICE_TRACING_ENABLED=false");
  core.configure(*config, nowTime());
  {
    // startTraceInternal runs under the core's recursive mutex, which is held here for the call.
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
  }
  // Each pass counts 64 iterations, so Iterations(64 * 256) gives 256 passes of 64 transfers.
  while (state.KeepRunningBatch(kTransferBatch)) {
    state.PauseTiming();
    std::vector<std::unique_ptr<CpuTraceBuffer>> buffers;
    for (int i = 0; i < kTransferBatch; ++i) {
      buffers.push_back(cpuBuffer(0, 1000));
    }
    state.ResumeTiming();
    for (auto& buffer : buffers) {
      core.transferCpuTrace(std::move(buffer));
    }
    state.PauseTiming();
    core.configure(*config, nowTime());  // drops the transferred spans
    {
      // The trace is started again so the next batch is handed to an active trace, as the first
      // one was.
      std::lock_guard<std::recursive_mutex> guard(core.mutex());
      core.startTraceInternal(edgeAt(nowTime()));
    }
    state.ResumeTiming();
  }
}
// Rebuilding the spans outside the timer costs far more than the timed hand-over, so a run
// sized by timed work alone would last minutes: a fixed count keeps it near one second.
BENCHMARK(BM_TransferCpuTrace)->Iterations(kTransferBatch * 256);

// VmHWM is the peak resident set in kB; stoll skips the leading blanks and stops at " kB". Returns
// 0 when the line is absent.
int64_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

// The fake's GPU times are on the trace's clock already; the window's counter readings are put
// there too.
class WindowedCore : public test::FakeGpuProfiler {
 public:
  // Writes the fake's capture-window fields directly so post-processing sees the window in the
  // same units as the activities.
  void placeWindow(uint64_t startTicks, uint64_t endTicks) {
    captureWindowStartTicks_ = startTicks;
    captureWindowEndTicks_ = endTicks;
  }
};

// One iteration builds 1000 buffers of 1000 CPU activities (ids 0 to 999,999) and 1,000,000 GPU
// records. Correlation i+1 maps to CPU id i, so every GPU record links to one CPU activity.
void BM_PostProcess(benchmark::State& state) {
  constexpr int32_t kBuffers = 1000;
  constexpr int32_t kPerBuffer = 1000;
  constexpr int64_t kActivities = int64_t{kBuffers} * kPerBuffer;
  Logger::severityLevel_ = WARNING;
  const auto config = makeConfig("ACTIVITY_TYPES=cpu_op,kernel");
  for (auto _ : state) {
    state.PauseTiming();
    auto core = std::make_unique<WindowedCore>();
    core->configure(*config, nowTime());
    DiscardingLogger writer;
    // The lock is held from startTraceInternal through resetInternal, and is released before the
    // core is destroyed, because it refers to the core's mutex.
    std::unique_lock<std::recursive_mutex> lock(core->mutex());
    core->startTraceInternal(edgeAt(TimePoint(std::chrono::nanoseconds(1000))));
    for (int32_t b = 0; b < kBuffers; ++b) {
      core->transferCpuTrace(cpuBuffer(b * kPerBuffer, kPerBuffer));
    }
    for (int64_t i = 0; i < kActivities; ++i) {
      const auto corr = static_cast<uint64_t>(i + 1);
      core->addCorrelation({corr, i});
      // GPU times cycle within the window; for i = 501 the record spans 1301 to 1311.
      core->addGpuRecord({corr, 0, 7, 1300 + i % 500, 1310 + i % 500});
    }
    core->stopTraceInternal(edgeAt(TimePoint(std::chrono::nanoseconds(1000000))));
    core->placeWindow(1000, 1000000);
    // The current converter is saved before being replaced with the identity, so ticks read
    // directly as nanoseconds during processing; it is restored after the timed part.
    const std::function<int64_t(uint64_t)> atStop = get_time_converter();
    get_time_converter() = [](uint64_t ticks) { return static_cast<int64_t>(ticks); };
    state.ResumeTiming();

    core->processTraceInternal(writer);

    state.PauseTiming();
    get_time_converter() = atStop;
    core->resetInternal();
    lock.unlock();
    // The discarded output is freed while the timer is paused, so its release is not measured.
    writer.kept.reset();
    core.reset();
    state.ResumeTiming();
  }
  // Counts CPU and GPU activities together: 2,000,000 per iteration.
  state.SetItemsProcessed(state.iterations() * 2 * kActivities);
  // The process-wide peak, including every earlier benchmark of the run.
  state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}
BENCHMARK(BM_PostProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace libtessel

// BENCHMARK_MAIN supplies main and runs every benchmark registered above.
BENCHMARK_MAIN();
