// The simulated HIP runtime's own cost per application call, which benchmarks of the tracer
// subtract: with no tool (the SDK loaded, nothing configured), with a configured context that
// is stopped (calls then take a correlation id from one shared counter), and with a running
// context whose callbacks do nothing (the baseline of a traced call: callbacks, buffer records
// and their delivery; each record reads CLOCK_MONOTONIC once).
#include <benchmark/benchmark.h>
#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <cstdlib>

namespace {

enum class Tool { kNone, kStopped, kRunning };

void noCallback(rocprofiler_callback_tracing_record_t, rocprofiler_user_data_t*, void*) {}

void noRecords(rocprofiler_context_id_t, rocprofiler_buffer_id_t, rocprofiler_record_header_t**,
               size_t, void*, uint64_t) {}

// A context with the HIP API, dispatch and record services, as a tracer configures it.
rocprofiler_buffer_id_t setUp(Tool tool) {
  setenv("SIM_GPU_COUNT", "1", 1);
  hipsim::reset();
  rocprofsim::reset();
  rocprofiler_buffer_id_t buffer{};
  if (tool == Tool::kNone) {
    return buffer;
  }
  rocprofiler_context_id_t context{};
  rocprofiler_create_context(&context);
  rocprofiler_configure_callback_tracing_service(
      context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, noCallback, nullptr);
  rocprofiler_configure_callback_tracing_service(
      context, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, nullptr, 0, noCallback, nullptr);
  rocprofiler_create_buffer(context, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                            noRecords, nullptr, &buffer);
  rocprofiler_configure_buffer_tracing_service(
      context, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, buffer);
  rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY,
                                               nullptr, 0, buffer);
  if (tool == Tool::kRunning) {
    rocprofiler_start_context(context);
  }
  return buffer;
}

// Each thread runs a mix of one launch, one copy and one memset per iteration.
void BM_CallMix(benchmark::State& state) {
  const auto tool = static_cast<Tool>(state.range(0));
  static rocprofiler_buffer_id_t buffer{};
  if (state.thread_index() == 0) {
    buffer = setUp(tool);
  }
  const void* kernel = hipsim::registerKernel("_Z9benchmarkv");
  void* device = nullptr;
  hipMalloc(&device, 1 << 16);
  char host[256];
  for (auto _ : state) {
    hipLaunchKernel(kernel, dim3(8), dim3(256), nullptr, 0, nullptr);
    hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice);
    hipMemset(device, 0, sizeof(host));
    if (tool == Tool::kRunning && state.iterations() % 1024 == 0) {
      state.PauseTiming();
      rocprofiler_flush_buffer(buffer);
      state.ResumeTiming();
    }
  }
  hipFree(device);
  state.SetItemsProcessed(state.iterations() * 3);
  if (state.thread_index() == 0 && tool == Tool::kRunning) {
    rocprofiler_flush_buffer(buffer);
  }
}
BENCHMARK(BM_CallMix)
    ->ArgName("tool")
    ->Arg(static_cast<int>(Tool::kNone))
    ->Arg(static_cast<int>(Tool::kStopped))
    ->Arg(static_cast<int>(Tool::kRunning))
    ->ThreadRange(1, 8)
    ->UseRealTime();

// A device query, the cheapest call: the floor of the runtime's bookkeeping.
void BM_DeviceQuery(benchmark::State& state) {
  if (state.thread_index() == 0) {
    setUp(Tool::kNone);
  }
  int count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hipGetDeviceCount(&count));
  }
}
BENCHMARK(BM_DeviceQuery)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
