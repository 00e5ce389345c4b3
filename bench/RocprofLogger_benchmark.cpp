// The tool's overhead per HIP call: enter and exit callbacks, argument extraction and the
// row insert, with global and with per-thread buffers, on 1, 2, 4 and 8 threads.
//
// BM_HipCallMix runs a mix of application calls (a kernel launch, an async copy, an async
// memset) through the simulated runtime. Mode 0 runs it untraced; mode 1 traces it with a
// null tool that takes every callback and reads every argument but keeps nothing: the
// simulator's own cost of a traced call, measured in the same run. The tool's modes (2
// global, 3 per-thread buffers) report tool_ns_per_call, their cost minus mode 1's at the
// same thread count. BM_ApiCallback
// calls the tool's HIP API callback directly (a call without arguments), without the
// simulator. BM_BytesPerStoredRow measures the heap a stored runtime row takes.
//
// Rows are cleared between runs, outside the timer, and every run has a fixed number of
// iterations that stays below the row limit, so no run measures refused rows.
#include <benchmark/benchmark.h>
#include <hip/hip_runtime.h>
#include <malloc.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Logger.h"
#include "RocprofLogger.h"

namespace {

enum Mode : int64_t { kUntraced = 0, kSimulatorTracing = 1, kGlobal = 2, kPerThread = 3 };

constexpr int64_t kMixesPerThread = 20000;
constexpr int kCallsPerMix = 3;
constexpr int64_t kCallbacksPerThread = 100000;

RocprofLogger& logger() { return *RocprofLogger::singleton(); }

// The simulator's cost per traced call by thread count, written by the kSimulatorTracing runs.
std::mutex baselineMutex;
std::map<int, double> baselineNsPerCall;  // guarded by baselineMutex

// A tool that takes every callback and reads every argument but keeps nothing: what the
// simulated SDK costs when a tool traces.
int ignoreArgument(rocprofiler_callback_tracing_kind_t, rocprofiler_tracing_operation_t, uint32_t,
                   const void* const, int32_t, const char*, const char*, const char*, int32_t,
                   void*) {
  return 0;
}

void readArgumentsAtExit(rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t*,
                         void*) {
  if (record.phase == ROCPROFILER_CALLBACK_PHASE_EXIT) {
    rocprofiler_iterate_callback_tracing_kind_operation_args(record, &ignoreArgument, 1, nullptr);
  }
}

void ignoreCallback(rocprofiler_callback_tracing_record_t, rocprofiler_user_data_t*, void*) {}

void ignoreRecords(rocprofiler_context_id_t, rocprofiler_buffer_id_t, rocprofiler_record_header_t**,
                   size_t, void*, uint64_t) {}

// Starts a context of the null tool beside the stopped main context; reset() destroys it.
void startNullTool() {
  rocprofiler_context_id_t context{};
  rocprofiler_buffer_id_t buffer{};
  rocprofiler_create_context(&context);
  rocprofiler_configure_callback_tracing_service(context,
                                                 ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,
                                                 nullptr, 0, &readArgumentsAtExit, nullptr);
  rocprofiler_configure_callback_tracing_service(
      context, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, nullptr, 0, &ignoreCallback, nullptr);
  rocprofiler_create_buffer(context, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                            &ignoreRecords, nullptr, &buffer);
  rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH,
                                               nullptr, 0, buffer);
  rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY,
                                               nullptr, 0, buffer);
  rocprofiler_start_context(context);
}

void startRun(const benchmark::State& state) {
  logger().setDispatchRecordWait(std::chrono::milliseconds(0));
  logger().clearLogs();
  logger().setPerThreadBuffers(state.range(0) == kPerThread);
  logger().startLogging();
  if (state.range(0) == kUntraced || state.range(0) == kSimulatorTracing) {
    logger().stopLogging();
  }
  if (state.range(0) == kSimulatorTracing) {
    startNullTool();
    std::lock_guard<std::mutex> guard(baselineMutex);
    baselineNsPerCall[state.threads()] = 0;
  }
}

void endRun(const benchmark::State&) {
  logger().stopLogging();
  logger().clearLogs();
  // Drops the GPU records the simulator still holds.
  rocprofsim::reset();
}

// Times the loop from its first to its last iteration, so the start and end barriers of
// multi-threaded runs are left out; answers nanoseconds per iteration.
template <typename Body>
double timedLoop(benchmark::State& state, Body body) {
  const int64_t iterations = state.max_iterations;
  int64_t done = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  for (auto _ : state) {
    if (done == 0) {
      first = std::chrono::steady_clock::now();
    }
    body();
    if (++done == iterations) {
      last = std::chrono::steady_clock::now();
    }
  }
  return std::chrono::duration<double, std::nano>(last - first).count() /
         static_cast<double>(iterations);
}

struct Workload {
  const void* kernel = hipsim::registerKernel("_Z11benchKernelPfi");
  void* device = nullptr;
  std::array<char, 4096> host{};
  hipStream_t stream = nullptr;

  Workload() {
    hipMalloc(&device, host.size());
    hipStreamCreate(&stream);
  }
};

Workload& workload() {
  static Workload* w = new Workload();
  return *w;
}

void BM_HipCallMix(benchmark::State& state) {
  Workload& w = workload();
  const double nsPerMix = timedLoop(state, [&w] {
    hipLaunchKernel(w.kernel, dim3(64), dim3(256), nullptr, 0, w.stream);
    hipMemcpyAsync(w.device, w.host.data(), w.host.size(), hipMemcpyHostToDevice, w.stream);
    hipMemsetAsync(w.device, 0, w.host.size(), w.stream);
  });
  const double nsPerCall = nsPerMix / kCallsPerMix;
  state.counters["ns_per_call"] = benchmark::Counter(nsPerCall, benchmark::Counter::kAvgThreads);
  std::lock_guard<std::mutex> guard(baselineMutex);
  if (state.range(0) == kSimulatorTracing) {
    baselineNsPerCall[state.threads()] += nsPerCall / state.threads();
  } else if (state.range(0) != kUntraced && baselineNsPerCall.count(state.threads()) != 0) {
    state.counters["tool_ns_per_call"] = benchmark::Counter(
        nsPerCall - baselineNsPerCall[state.threads()], benchmark::Counter::kAvgThreads);
  }
}

void BM_ApiCallback(benchmark::State& state) {
  uint64_t nextId = 1;
  rocprofiler_callback_tracing_record_t record{};
  record.kind = ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API;
  record.operation = rocprofsim::kHipDeviceSynchronize;
  rocprofiler_user_data_t userData{};
  const double ns = timedLoop(state, [&] {
    record.correlation_id.internal = nextId++;
    record.phase = ROCPROFILER_CALLBACK_PHASE_ENTER;
    RocprofLogger::api_callback(record, &userData, nullptr);
    record.phase = ROCPROFILER_CALLBACK_PHASE_EXIT;
    RocprofLogger::api_callback(record, &userData, nullptr);
  });
  state.counters["ns_per_call"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
}

void BM_BytesPerStoredRow(benchmark::State& state) {
  Workload& w = workload();
  rocprofsim::setDelivery(rocprofsim::Delivery::kNever);
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) {
    hipLaunchKernel(w.kernel, dim3(64), dim3(256), nullptr, 0, w.stream);
    hipMemcpyAsync(w.device, w.host.data(), w.host.size(), hipMemcpyHostToDevice, w.stream);
    hipMemsetAsync(w.device, 0, w.host.size(), w.stream);
  }
  const size_t after = mallinfo2().uordblks;
  const double rows = static_cast<double>(state.iterations()) * kCallsPerMix;
  state.counters["bytes_per_row"] = static_cast<double>(after - before) / rows;
  state.counters["sizeof_kernel_row"] = sizeof(rocprofKernelRow);
  state.counters["sizeof_copy_row"] = sizeof(rocprofCopyRow);
  state.counters["sizeof_memset_row"] = sizeof(rocprofMemsetRow);
  state.counters["sizeof_async_row"] = sizeof(rocprofAsyncRow);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  for (const int threads : {1, 2, 4, 8}) {
    b->Threads(threads);
  }
}

}  // namespace

BENCHMARK(BM_HipCallMix)
    ->ArgName("mode")
    ->Arg(kUntraced)
    ->Arg(kSimulatorTracing)
    ->Arg(kGlobal)
    ->Arg(kPerThread)
    ->Apply(threadCounts)
    ->Iterations(kMixesPerThread)
    ->UseRealTime()
    ->Setup(startRun)
    ->Teardown(endRun);
BENCHMARK(BM_ApiCallback)
    ->ArgName("mode")
    ->Arg(kGlobal)
    ->Arg(kPerThread)
    ->Apply(threadCounts)
    ->Iterations(kCallbacksPerThread)
    ->UseRealTime()
    ->Setup(startRun)
    ->Teardown(endRun);
BENCHMARK(BM_BytesPerStoredRow)
    ->Arg(kGlobal)
    ->Iterations(kMixesPerThread)
    ->Setup(startRun)
    ->Teardown(endRun);

int main(int argc, char** argv) {
  // One simulated GPU unless the caller chose; read before the tool queries its agents.
  setenv("SIM_GPU_COUNT", "1", 0);
  hipsim::reset();
  libtessel::Logger::severityLevel_ = libtessel::LoggerOutputType::ERROR;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
