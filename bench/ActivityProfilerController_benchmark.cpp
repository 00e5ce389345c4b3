// What the application pays per operation through libtessel::api(): a correlation-id push and
// pop through the proxy, the controller, the core and the GPU tracer, with no trace active and
// during a GPU trace, on 1 and 8 threads; and the first libtessel_init of a process, CPU-only
// and with the GPU tool (each measured in a forked child, since it runs once per process).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "Logger.h"
#include "libtessel/ActivityType.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"

namespace libtessel {
namespace {

// The first libtessel_init of a fresh process, in seconds, measured in a forked child. The
// parent must not have initialised the library yet.
double firstInitSeconds(bool cpuOnly) {
  int fds[2];
  if (pipe(fds) != 0) {
    return 0;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    libtessel_init(cpuOnly, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool written = write(fds[1], &seconds, sizeof(seconds)) == sizeof(seconds);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  double seconds = 0;
  if (read(fds[0], &seconds, sizeof(seconds)) != sizeof(seconds)) {
    seconds = 0;
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return seconds;
}

void BM_FirstInit(benchmark::State& state) {
  const bool cpuOnly = state.range(0) != 0;
  for (auto _ : state) {
    state.SetIterationTime(firstInitSeconds(cpuOnly));
  }
  state.SetLabel(cpuOnly ? "CPU-only" : "with the GPU tool");
}
// Registered first: the children must fork from a process that has not initialised anything.
BENCHMARK(BM_FirstInit)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The library as the framework starts it, with GPU tracing.
ActivityProfilerInterface& profiler() {
  static ActivityProfilerInterface* const instance = [] {
    Logger::severityLevel_ = ERROR;  // keep the per-request printout quiet
    libtessel_init(false, false);
    api().initProfilerIfRegistered();
    return api().activityProfiler();
  }();
  return *instance;
}

void BM_PushPopIdle(benchmark::State& state) {
  ActivityProfilerInterface& p = profiler();
  uint64_t id = 0;
  for (auto _ : state) {
    p.pushCorrelationId(++id);
    p.popCorrelationId();
  }
}
BENCHMARK(BM_PushPopIdle)->Threads(1)->Threads(8);

void BM_PushPopDuringGpuTrace(benchmark::State& state) {
  ActivityProfilerInterface& p = profiler();
  if (state.thread_index() == 0) {
    p.prepareTrace({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL, ActivityType::GPU_MEMCPY,
                    ActivityType::CUDA_RUNTIME},
                   "");
    p.startTrace();
  }
  uint64_t id = 0;
  for (auto _ : state) {
    p.pushCorrelationId(++id);
    p.popCorrelationId();
  }
  if (state.thread_index() == 0) {
    if (!p.isActive()) {
      state.SkipWithError("the GPU trace was not active");
    }
    p.stopTrace();
  }
}
BENCHMARK(BM_PushPopDuringGpuTrace)->Threads(1)->Threads(8);

}  // namespace
}  // namespace libtessel

int main(int argc, char** argv) {
  // One simulated GPU unless the caller chooses otherwise.
  setenv("SIM_GPU_COUNT", "1", 0);
  unsetenv("TESSEL_USE_DAEMON");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
