// The tool's overhead per HIP call: enter and exit callbacks, argument extraction and the
// row insert, with global (mode 0) and per-thread (mode 1) buffers, on 1, 2, 4 and 8 threads.
//
// BM_HipCallMix runs a mix of application calls (a kernel launch, an async copy, an async
// memset) through the simulated runtime in rounds; each round runs the mix three times:
// untraced, traced by a null tool (it takes every callback and reads every argument but keeps
// nothing: the simulator's own cost of a traced call), and traced by this tool. Alternating
// inside one run lets the load of a shared machine fall on all three alike. Counters per call
// and thread: untraced_ns, simulator_ns (null tool) and tool_ns (this tool minus the null
// tool), in wall time and in the thread's CPU time (cpu_*, leaving out waits for a CPU).
// BM_ApiCallback calls the tool's HIP API callback directly (a call without arguments),
// without the simulator. BM_BytesPerStoredRow measures the heap a stored runtime row takes.
//
// Rows are cleared outside the timed parts, and every run stays below the row limit, so no
// run measures refused rows.
#include <benchmark/benchmark.h>
#include <hip/hip_runtime.h>
#include <malloc.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <array>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "Logger.h"
#include "RocprofLogger.h"

namespace {

enum Mode : int64_t { kGlobal = 0, kPerThread = 1 };

constexpr int64_t kRounds = 40;
constexpr int kMixesPerRound = 500;
constexpr int kCallsPerMix = 3;
constexpr int64_t kCallbacksPerThread = 100000;
constexpr int64_t kRowsForBytes = 20000;

RocprofLogger& logger() { return *RocprofLogger::singleton(); }

// Nanoseconds of one thread: wall time, and the thread's CPU time.
struct Elapsed {
  double wallNs = 0;
  double cpuNs = 0;

  Elapsed& operator+=(const Elapsed& other) {
    wallNs += other.wallNs;
    cpuNs += other.cpuNs;
    return *this;
  }
};

int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

template <typename Body>
Elapsed timed(Body body) {
  const auto wall = std::chrono::steady_clock::now();
  const int64_t cpu = threadCpuNs();
  body();
  return {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall).count(),
          static_cast<double>(threadCpuNs() - cpu)};
}

void reportPerCall(benchmark::State& state, const char* name, double ns) {
  state.counters[name] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
}

// The null tool: takes every callback and reads every argument, keeps nothing.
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

struct NullTool {
  rocprofiler_context_id_t context{};
  rocprofiler_buffer_id_t buffer{};

  // A stopped context beside the tool's; reset() destroys it.
  NullTool() {
    rocprofiler_create_context(&context);
    rocprofiler_configure_callback_tracing_service(context,
                                                   ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,
                                                   nullptr, 0, &readArgumentsAtExit, nullptr);
    rocprofiler_configure_callback_tracing_service(context,
                                                   ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH,
                                                   nullptr, 0, &ignoreCallback, nullptr);
    rocprofiler_create_buffer(context, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                              &ignoreRecords, nullptr, &buffer);
    rocprofiler_configure_buffer_tracing_service(
        context, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, buffer);
    rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY,
                                                 nullptr, 0, buffer);
  }
};

struct Workload {
  const void* kernel = hipsim::registerKernel("_Z11benchKernelPfi");
  void* device = nullptr;
  std::array<char, 4096> host{};
  hipStream_t stream = nullptr;

  Workload() {
    hipMalloc(&device, host.size());
    hipStreamCreate(&stream);
  }

  void mix() {
    hipLaunchKernel(kernel, dim3(64), dim3(256), nullptr, 0, stream);
    hipMemcpyAsync(device, host.data(), host.size(), hipMemcpyHostToDevice, stream);
    hipMemsetAsync(device, 0, host.size(), stream);
  }
};

Workload& workload() {
  static Workload* w = new Workload();
  return *w;
}

enum Phase { kUntraced = 0, kNullTool = 1, kTool = 2, kPhaseCount = 3 };

// Shared by the threads of one BM_HipCallMix run; made by its setup.
std::unique_ptr<std::barrier<>> phaseBarrier;
std::unique_ptr<NullTool> nullTool;

void startMixRun(const benchmark::State& state) {
  logger().setDispatchRecordWait(std::chrono::milliseconds(0));
  logger().setPerThreadBuffers(state.range(0) == kPerThread);
  logger().startLogging();  // registers the tool
  logger().stopLogging();
  logger().clearLogs();
  nullTool = std::make_unique<NullTool>();
  phaseBarrier = std::make_unique<std::barrier<>>(state.threads());
}

// Run by one thread between phases, outside the timed parts.
void enterPhase(int phase) {
  rocprofiler_stop_context(nullTool->context);
  rocprofiler_flush_buffer(nullTool->buffer);
  logger().stopLogging();
  logger().clearLogs();
  if (phase == kNullTool) {
    rocprofiler_start_context(nullTool->context);
  } else if (phase == kTool) {
    logger().startLogging();
  }
}

void endRun(const benchmark::State&) {
  logger().stopLogging();
  logger().clearLogs();
  // Destroys the null tool's context and drops the GPU records the simulator still holds.
  rocprofsim::reset();
  nullTool.reset();
  phaseBarrier.reset();
}

void BM_HipCallMix(benchmark::State& state) {
  Workload& w = workload();
  std::array<Elapsed, kPhaseCount> spent{};
  for (auto _ : state) {
    for (int phase = 0; phase < kPhaseCount; ++phase) {
      phaseBarrier->arrive_and_wait();
      if (state.thread_index() == 0) {
        enterPhase(phase);
      }
      phaseBarrier->arrive_and_wait();
      spent[phase] += timed([&w] {
        for (int i = 0; i < kMixesPerRound; ++i) {
          w.mix();
        }
      });
    }
  }
  const double calls = static_cast<double>(state.iterations()) * kMixesPerRound * kCallsPerMix;
  reportPerCall(state, "untraced_ns", spent[kUntraced].wallNs / calls);
  reportPerCall(state, "simulator_ns", spent[kNullTool].wallNs / calls);
  reportPerCall(state, "tool_ns", (spent[kTool].wallNs - spent[kNullTool].wallNs) / calls);
  reportPerCall(state, "cpu_simulator_ns", spent[kNullTool].cpuNs / calls);
  reportPerCall(state, "cpu_tool_ns", (spent[kTool].cpuNs - spent[kNullTool].cpuNs) / calls);
}

void startCallbackRun(const benchmark::State& state) {
  logger().setDispatchRecordWait(std::chrono::milliseconds(0));
  logger().clearLogs();
  logger().setPerThreadBuffers(state.range(0) == kPerThread);
  logger().startLogging();
}

void BM_ApiCallback(benchmark::State& state) {
  uint64_t nextId = 1;
  rocprofiler_callback_tracing_record_t record{};
  record.kind = ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API;
  record.operation = rocprofsim::kHipDeviceSynchronize;
  rocprofiler_user_data_t userData{};
  const auto call = [&] {
    record.correlation_id.internal = nextId++;
    record.phase = ROCPROFILER_CALLBACK_PHASE_ENTER;
    RocprofLogger::api_callback(record, &userData, nullptr);
    record.phase = ROCPROFILER_CALLBACK_PHASE_EXIT;
    RocprofLogger::api_callback(record, &userData, nullptr);
  };
  // The first call of a thread makes its buffer; that is not the steady cost. Clocks are read
  // only around the whole loop, as they cost as much as a call.
  call();
  const int64_t iterations = state.max_iterations;
  int64_t done = 0;
  Elapsed spent;
  std::chrono::steady_clock::time_point wall;
  int64_t cpu = 0;
  for (auto _ : state) {
    if (done == 0) {
      wall = std::chrono::steady_clock::now();
      cpu = threadCpuNs();
    }
    call();
    if (++done == iterations) {
      spent.wallNs =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall).count();
      spent.cpuNs = static_cast<double>(threadCpuNs() - cpu);
    }
  }
  reportPerCall(state, "ns", spent.wallNs / static_cast<double>(iterations));
  reportPerCall(state, "cpu_ns", spent.cpuNs / static_cast<double>(iterations));
}

void BM_BytesPerStoredRow(benchmark::State& state) {
  Workload& w = workload();
  rocprofsim::setDelivery(rocprofsim::Delivery::kNever);
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) {
    w.mix();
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
    ->ArgName("perThread")
    ->Arg(kGlobal)
    ->Arg(kPerThread)
    ->Apply(threadCounts)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Setup(startMixRun)
    ->Teardown(endRun);
BENCHMARK(BM_ApiCallback)
    ->ArgName("perThread")
    ->Arg(kGlobal)
    ->Arg(kPerThread)
    ->Apply(threadCounts)
    ->Iterations(kCallbacksPerThread)
    ->UseRealTime()
    ->Setup(startCallbackRun)
    ->Teardown(endRun);
BENCHMARK(BM_BytesPerStoredRow)
    ->Arg(kGlobal)
    ->Iterations(kRowsForBytes)
    ->Setup(startCallbackRun)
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
