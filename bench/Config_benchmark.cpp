// Cost of turning configuration text into a validated Config.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "libtessel/Config.h"

namespace libtessel {
namespace {

// Every one of the 38 keys, with a start time an hour ahead so that it is accepted.
std::string allKeysText() {
  const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3600000;
  return "ACTIVITIES_DURATION_SECS=2\n"
         "ACTIVITY_TYPES=cpu_op, kernel, gpu_memcpy, gpu_memset, cuda_runtime\n"
         "ACTIVITIES_DURATION_MSECS=1500\n"
         "ACTIVITIES_ITERATIONS=10\n"
         "VERBOSE_LOG_LEVEL=0\n"
         "VERBOSE_LOG_MODULES=ConfigLoader.cpp,Config.cpp\n"
         "ACTIVITIES_ENABLED=true\n"
         "CUPTI_PER_THREAD_BUFFER_ENABLED=false\n"
         "ROCPROF_PER_THREAD_BUFFER_ENABLED=true\n"
         "ROCPROF_DISPATCH_RECORD_WAIT_MSECS=40\n"
         "DEVICE_TRACING_ENABLED=true\n"
         "PERFORMANCE_METRICS=a,b,c\n"
         "PERFORMANCE_METRICS_DEVICE_ID=1\n"
         "PERFORMANCE_METRICS_SAMPLING_INTERVAL_MS=0.5\n"
         "PERFORMANCE_METRICS_LOOKBACK_WINDOW_MS=2000\n"
         "PROFILE_MEMORY=false\n"
         "PROFILE_MEMORY_DURATION_MSECS=2000\n"
         "ACTIVITIES_LOG_FILE=/tmp/bench_trace.lx.trace.json\n"
         "ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=256\n"
         "ACTIVITIES_WARMUP_PERIOD_SECS=2\n"
         "ACTIVITIES_WARMUP_ITERATIONS=3\n"
         "ACTIVITIES_DISPLAY_CUDA_SYNC_WAIT_EVENTS=false\n"
         "REQUEST_TRACE_ID=trace-0001\n"
         "REQUEST_GROUP_TRACE_ID=group-0001\n"
         "ROCTRACER_MAX_EVENTS=1000000\n"
         "PROFILE_REPORT_INPUT_SHAPES=true\n"
         "CLIENT_INTERFACE_ENABLE_OP_INPUTS_COLLECTION=true\n"
         "PROFILE_PROFILE_MEMORY=false\n"
         "PROFILE_WITH_STACK=true\n"
         "PYTHON_STACK_TRACE=true\n"
         "PROFILE_WITH_FLOPS=false\n"
         "PROFILE_WITH_MODULES=false\n"
         "PROFILE_START_TIME=" +
         std::to_string(startMs) +
         "\n"
         "PROFILE_START_ITERATION=100\n"
         "PROFILE_START_ITERATION_ROUNDUP=10\n"
         "ENABLE_IPC_FABRIC=false\n"
         "ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=5\n"
         "CUSTOM_CONFIG=custom\n";
}

// Build, parse and validate one request's configuration from text setting every key.
void BM_ParseAllKeys(benchmark::State& state) {
  const std::string text = allKeysText();
  for (auto _ : state) {
    Config cfg;
    bool ok = cfg.parse(text);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseAllKeys)->Unit(benchmark::kMicrosecond);

// The idle path: a default Config and an empty text.
void BM_ParseEmpty(benchmark::State& state) {
  for (auto _ : state) {
    Config cfg;
    bool ok = cfg.parse("");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseEmpty)->Unit(benchmark::kMicrosecond);

// The copy the profiler core makes for every request.
void BM_Clone(benchmark::State& state) {
  Config cfg;
  cfg.parse(allKeysText());
  for (auto _ : state) {
    auto copy = cfg.clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace libtessel

BENCHMARK_MAIN();
