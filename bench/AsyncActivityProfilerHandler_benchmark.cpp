#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "AsyncActivityProfilerHandler.h"
#include "GenericActivityProfiler.h"
#include "Logger.h"
#include "libtessel/Config.h"

namespace libtessel {
namespace {

// The application's tick with nothing pending: the cost every training iteration pays.
void BM_StepNothingPending(benchmark::State& state) {
  GenericActivityProfiler profiler(/*cpuOnly=*/true);
  AsyncActivityProfilerHandler handler(profiler);
  for (auto _ : state) {
    handler.step();
  }
}
BENCHMARK(BM_StepNothingPending);

// The step() that activates a pending iteration request and opens its window at once (no
// warm-up): writer creation, core set-up and the start of the trace.
void BM_StepActivatesIterationRequest(benchmark::State& state) {
  const int32_t quiet = Logger::severityLevel_;
  Logger::severityLevel_ = USDT;
  std::string pattern = (std::filesystem::temp_directory_path() / "async_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  GenericActivityProfiler profiler(/*cpuOnly=*/true);
  AsyncActivityProfilerHandler handler(profiler);
  handler.step();
  int64_t iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Config config;
    config.parse("PROFILE_START_ITERATION=" + std::to_string(iteration + 1) +
                 "\nACTIVITIES_ITERATIONS=1000000\nACTIVITIES_LOG_FILE=" + pattern + "/t.json");
    handler.scheduleTrace(config);
    state.ResumeTiming();
    handler.step();
    ++iteration;
    state.PauseTiming();
    if (handler.state() != RunloopState::CollectTrace) {
      state.SkipWithError("request was not activated");
    }
    handler.cancel();
    state.ResumeTiming();
  }
  Logger::severityLevel_ = quiet;
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_StepActivatesIterationRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace libtessel

BENCHMARK_MAIN();
