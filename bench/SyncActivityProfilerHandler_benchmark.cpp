// A synchronous request's stopTrace (post-processing into the memory trace) and the save of
// the returned trace to a trace file, for 100,000 and 1,000,000 CPU operations handed over in
// spans of 1,000. Reports both phases' seconds, the resident memory before the stop and the
// peak resident memory the two phases reach.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Logger.h"
#include "SyncActivityProfilerHandler.h"
#include "libtessel/CpuTraceBuffer.h"
#include "support/FakeGpuProfiler.h"

namespace libtessel {
namespace {

constexpr int64_t kOpsPerSpan = 1000;

// Lets the kernel's peak-RSS mark (VmHWM) start again from the current resident size.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A "Vm...:" line of /proc/self/status, in MB.
double statusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void handOver(GenericActivityProfiler& profiler, int64_t activities) {
  const int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  int32_t id = 1;
  for (int64_t done = 0; done < activities; done += kOpsPerSpan) {
    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(t0, t0 + kOpsPerSpan * 100, "step", "");
    for (int64_t i = 0; i < kOpsPerSpan; ++i, ++id) {
      auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP,
                                                       "aten::matmul");
      op->id = id;
      op->device = 1;
      op->resource = 7;
      op->startTime = t0 + i * 100;
      op->endTime = op->startTime + 50;
      op->metadataMap.emplace("Sequence number", int64_t{id});
      buffer->activities.push_back(std::move(op));
    }
    profiler.transferCpuTrace(std::move(buffer));
  }
}

void BM_StopTraceAndSave(benchmark::State& state) {
  Logger::severityLevel_ = ERROR;
  const int64_t activities = state.range(0);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("sync_bench_" + std::to_string(::getpid()) + ".json"))
                               .string();
  double stopSeconds = 0;
  double saveSeconds = 0;
  double peakMb = 0;
  double startMb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::FakeGpuProfiler profiler(/*cpuOnly=*/true);
    SyncActivityProfilerHandler handler(profiler);
    Config config;
    config.setSelectedActivityTypes({ActivityType::CPU_OP});
    handler.prepareTrace(config);
    handler.startTrace();
    handOver(profiler, activities);
    resetPeakRss();
    startMb = std::max(startMb, statusMb("VmRSS:"));
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    auto trace = handler.stopTrace();
    const auto stopped = std::chrono::steady_clock::now();
    trace->save(path);
    const auto saved = std::chrono::steady_clock::now();

    state.PauseTiming();
    stopSeconds += std::chrono::duration<double>(stopped - start).count();
    saveSeconds += std::chrono::duration<double>(saved - stopped).count();
    peakMb = std::max(peakMb, statusMb("VmHWM:"));
    trace.reset();
    // Every iteration writes a new file, as a profiling run does: renaming over the last one
    // makes the file system write that one out first, inside the timed save.
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stopTrace_s"] = stopSeconds / n;
  state.counters["save_s"] = saveSeconds / n;
  state.counters["rss_before_MB"] = startMb;  // the handed-over trace, resident already
  state.counters["peak_rss_MB"] = peakMb;
  state.SetItemsProcessed(state.iterations() * activities);
  Logger::severityLevel_ = VERBOSE;
}
BENCHMARK(BM_StopTraceAndSave)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace libtessel

BENCHMARK_MAIN();
