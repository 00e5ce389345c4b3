// The simulated HIP runtime's own cost per application call, per thread, at 1, 2, 4 and 8
// threads: with no tool (the SDK loaded, nothing configured), with a configured context that
// is stopped (calls then take a correlation id from one shared counter), and with a running
// context whose callbacks and buffer do nothing (the baseline of a traced call: callbacks,
// buffer records and their delivery by the SDK's thread). A runtime scales when these stay
// flat as threads are added.
//
// Each thread runs a mix of one launch, one async copy and one async memset on a stream and
// an allocation of its own, in rounds; counters per call and per thread (PerCallCounters.h).
#include <benchmark/benchmark.h>
#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <array>
#include <cstdlib>

#include "IdleTool.h"
#include "PerCallCounters.h"

namespace {

enum class Tool { kNone, kStopped, kRunning };

constexpr int64_t kRounds = 20;
constexpr int kMixesPerRound = 1000;
constexpr int kCallsPerMix = 3;

// A context with the HIP API, dispatch and record services, as a tracer configures it.
void setUp(const benchmark::State& state) {
  const auto tool = static_cast<Tool>(state.range(0));
  hipsim::reset();
  rocprofsim::reset();
  if (tool == Tool::kNone) {
    return;
  }
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  const rocprofiler_context_id_t context =
      tessel_bench::configureIdleTool(tessel_bench::noCallback);
  if (tool == Tool::kRunning) {
    rocprofiler_start_context(context);
  }
}

// Stops the delivery thread and destroys the context.
void tearDown(const benchmark::State&) { rocprofsim::reset(); }

void BM_CallMix(benchmark::State& state) {
  const void* kernel = hipsim::registerKernel("_Z9benchmarkv");
  void* device = nullptr;
  hipMalloc(&device, 1 << 16);
  hipStream_t stream = nullptr;
  hipStreamCreate(&stream);
  std::array<char, 256> host{};
  const auto mix = [&] {
    hipLaunchKernel(kernel, dim3(8), dim3(256), nullptr, 0, stream);
    hipMemcpyAsync(device, host.data(), host.size(), hipMemcpyHostToDevice, stream);
    hipMemsetAsync(device, 0, host.size(), stream);
  };
  mix();  // the thread's first calls set up its state: not the steady cost
  tessel_bench::Spent spent;
  for (auto _ : state) {
    spent.add([&mix] {
      for (int i = 0; i < kMixesPerRound; ++i) {
        mix();
      }
    });
  }
  hipStreamDestroy(stream);
  hipFree(device);
  tessel_bench::reportPerCall(
      state, spent, static_cast<double>(state.iterations()) * kMixesPerRound * kCallsPerMix);
}
BENCHMARK(BM_CallMix)
    ->ArgName("tool")
    ->Arg(static_cast<int>(Tool::kNone))
    ->Arg(static_cast<int>(Tool::kStopped))
    ->Arg(static_cast<int>(Tool::kRunning))
    ->ThreadRange(1, 8)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Setup(setUp)
    ->Teardown(tearDown);

// A device query, the cheapest call: the floor of the runtime's bookkeeping.
void BM_DeviceQuery(benchmark::State& state) {
  int count = 0;
  tessel_bench::Spent spent;
  spent.add([&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(hipGetDeviceCount(&count));
    }
  });
  tessel_bench::reportPerCall(state, spent, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DeviceQuery)->ThreadRange(1, 8)->UseRealTime()->Setup([](const benchmark::State&) {
  hipsim::reset();
  rocprofsim::reset();
});

}  // namespace

int main(int argc, char** argv) {
  setenv("SIM_GPU_COUNT", "1", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
