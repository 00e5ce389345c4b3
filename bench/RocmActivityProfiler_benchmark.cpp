// Post-processing of simulated GPU records through the ROCm activity profiler: each record is
// one kernel dispatch with its runtime call (in the file: 2 complete events and 2 flow
// events), kernel names demangling to about 40-60 characters. Measured at 100,000 and 1,000,000
// records: what the application waits for in the public stopTrace (post-processing into the
// in-memory trace and whatever is freed on the way), post-processing into a writer that
// discards, end to end into the Chrome writer and a file, and the Chrome writer alone over the
// same activities; with the peak resident memory per record. Rows are stored in the tracer
// and the trace is configured outside the timer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ApproximateClock.h"
#include "Logger.h"
#include "RocmActivityProfiler.h"
#include "RocprofLogger.h"
#include "RocprofRowBlocks.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "output_json.h"
#include "support/DiscardingActivityLogger.h"

namespace libtessel {
namespace {

using TimePoint = Config::TimePoint;

constexpr int kKernelNames = 16;

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

// A profiler with a request open over `records` stored GPU records and their calls.
class Request {
 public:
  explicit Request(int64_t records) {
    Config config;
    config.parse("ACTIVITIES_DURATION_MSECS=500\nROCTRACER_MAX_EVENTS=5000000");
    profiler_.configure(config, TimePoint(std::chrono::nanoseconds(wallNs())));
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    profiler_.startTraceInternal(edgeAt(TimePoint(std::chrono::nanoseconds(wallNs()))));
    store(records);
    profiler_.stopTraceInternal(edgeAt(TimePoint(std::chrono::nanoseconds(wallNs()))));
  }
  ~Request() {
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    profiler_.resetInternal();
  }

  // Stores `records` GPU records and their calls in the tracer, as the SDK's callbacks do.
  static void store(int64_t records);

  void process(ActivityLogger& writer) {
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    profiler_.processTraceInternal(writer);
  }

 private:
  RocmActivityProfiler profiler_{RocprofActivityApi::singleton(), false};
};

// Mangled names of templated kernels; demangled like "void gemm_kernel<float, 128>(float
// const*, float*, int)". Rows view their kernel name: the names live as long as the process,
// as the tool's do.
const std::vector<std::string>& kernelNames() {
  static const std::vector<std::string> names = [] {
    const char* const kernels[] = {"11gemm_kernel", "13reduce_kernel", "14softmax_kernel",
                                   "16layernorm_kernel"};
    std::vector<std::string> made;
    for (int i = 0; i < kKernelNames; ++i) {
      made.push_back(fmt::format("_Z{}IfLi{}EEvPKfPfi", kernels[i % 4], 32 << (i / 4)));
    }
    return made;
  }();
  return names;
}

void Request::store(int64_t records) {
  RocprofLogger& tracer = *RocprofLogger::singleton();
  const int32_t pid = processId();
  const int32_t tid = systemThreadId();
  const std::vector<std::string>& names = kernelNames();
  for (int64_t i = 0; i < records; ++i) {
    const auto id = static_cast<uint64_t>(i + 1);
    auto* call = detail::makeRow<rocprofKernelRow>();
    call->id = id;
    call->cid = 84;
    call->pid = pid;
    call->tid = tid;
    call->gridX = 4;
    call->blockX = 256;
    call->stream = 0x1000 + (i & 3) * 0x100;
    call->begin = clock_calibration::readCounter();
    call->end = clock_calibration::readCounter();
    tracer.insert_row_to_buffer(call);

    auto* kernel = detail::makeRow<rocprofAsyncRow>();
    kernel->id = id;
    kernel->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
    kernel->cid = kernel->copyKind = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
    kernel->device = 0;
    kernel->queue = 7 + (i & 3);
    kernel->kernelName = names[static_cast<size_t>(i % kKernelNames)];
    kernel->gridX = 4;
    kernel->workgroupX = 256;
    kernel->begin = monotonicNs();
    kernel->end = kernel->begin + 100;
    tracer.insert_row_to_buffer(kernel);
  }
}

// The process's peak before any benchmark ran. The peak per record is read for the case that
// runs alone in its process (--benchmark_filter), or for the largest case of a run.
int64_t baselineResidentBytes() {
  static const int64_t baseline = peakResidentBytes();
  return baseline;
}

std::string tracePath() {
  return (std::filesystem::temp_directory_path() /
          ("tessel_rocm_bench_" + std::to_string(processId()) + ".json"))
      .string();
}

// Runs `measure(state, request)` once per iteration over a fresh request of state.range(0)
// records; `measure` resumes the timer for the part it measures and pauses it again.
template <typename Measure>
void measureRequests(benchmark::State& state, Measure measure) {
  Logger::severityLevel_ = WARNING;
  const int64_t records = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Request request(records);
      measure(state, request);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * records), benchmark::Counter::kIsRate);
  state.counters["peak_rss_bytes_per_record"] =
      static_cast<double>(peakResidentBytes() - baselineResidentBytes()) /
      static_cast<double>(records);
}

// (a) post-processing alone.
void BM_ProcessIntoDiscardingWriter(benchmark::State& state) {
  measureRequests(state, [](benchmark::State& s, Request& request) {
    DiscardingLogger writer;
    s.ResumeTiming();
    request.process(writer);
    s.PauseTiming();
  });
}

// (b) end to end: post-processing into the Chrome writer and a file.
void BM_ProcessIntoChromeTrace(benchmark::State& state) {
  const std::string path = tracePath();
  measureRequests(state, [&path](benchmark::State& s, Request& request) {
    s.ResumeTiming();
    {
      ChromeTraceLogger writer(path);
      request.process(writer);
    }
    s.PauseTiming();
  });
  std::filesystem::remove(path);
}

// The Chrome writer alone over the same activities, handed in as post-processing does; the
// difference to (b) is the time spent outside the writer.
void BM_ChromeWriterAlone(benchmark::State& state) {
  const std::string path = tracePath();
  measureRequests(state, [&path](benchmark::State& s, Request& request) {
    DiscardingLogger processed;
    request.process(processed);
    const Config config;
    s.ResumeTiming();
    {
      ChromeTraceLogger writer(path);
      writer.handleTraceStart({}, "");
      for (const auto& activity : processed.kept->gpuActivities) {
        activity->log(writer);
      }
      // The buffers go to the writer as in a trace, so both measure their release.
      writer.finalizeTrace(config, std::move(processed.kept), wallNs());
    }
    s.PauseTiming();
  });
  std::filesystem::remove(path);
}

// The library as the framework starts it, with GPU tracing.
ActivityProfilerInterface& publicProfiler() {
  static ActivityProfilerInterface* const instance = [] {
    libtessel_init(false, false);
    api().initProfilerIfRegistered();
    return api().activityProfiler();
  }();
  return *instance;
}

// The process's peak with the library initialised, before any trace of its own: what repeated
// traces add to it is theirs.
int64_t initialisedResidentBytes() {
  static const int64_t initialised = [] {
    publicProfiler();
    return peakResidentBytes();
  }();
  return initialised;
}

// CPU seconds of the calling thread, user and system.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// stopTrace's seconds from its call to its return, and the CPU seconds it took on the calling
// thread (on a loaded machine the difference is time spent waiting for a CPU).
struct StopTimes {
  double seconds = 0;
  double cpuSeconds = 0;
};

// One synchronous trace of `records` GPU records through the public interface: returns what
// stopTrace returned.
std::unique_ptr<ActivityTraceInterface> traceRecords(int64_t records, StopTimes& times) {
  ActivityProfilerInterface& profiler = publicProfiler();
  profiler.prepareTrace({ActivityType::CUDA_RUNTIME, ActivityType::CONCURRENT_KERNEL},
                        "ACTIVITIES_DURATION_MSECS=500\nROCTRACER_MAX_EVENTS=5000000");
  profiler.startTrace();
  Request::store(records);
  const double cpuStart = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  times.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  times.cpuSeconds = threadCpuSeconds() - cpuStart;
  return trace;
}

// The rates of the timed stops.
void reportStops(benchmark::State& state, int64_t records, double cpuSeconds) {
  const auto total = static_cast<double>(state.iterations() * records);
  state.counters["records_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["records_per_cpu_s"] = total / cpuSeconds;
}

// The first trace of a process, in a forked child: stopTrace's seconds and the child's peak
// resident growth from before the records were stored. The parent must not have initialised
// the library yet.
struct FirstTrace {
  StopTimes times;
  int64_t peakGrowthBytes = 0;
};

FirstTrace firstTraceInChild(int64_t records) {
  FirstTrace result;
  int fds[2];
  if (pipe(fds) != 0) {
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Logger::severityLevel_ = WARNING;
    publicProfiler();
    const int64_t before = peakResidentBytes();
    FirstTrace measured;
    const bool complete = traceRecords(records, measured.times)->activities()->size() ==
                          static_cast<size_t>(2 * records);
    measured.peakGrowthBytes = peakResidentBytes() - before;
    const bool written = complete && write(fds[1], &measured, sizeof(measured)) == sizeof(measured);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  if (read(fds[0], &result, sizeof(result)) != sizeof(result)) {
    result = {};
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// What the application waits for in its first stopTrace: fresh pages for everything it makes.
void BM_FirstStopTrace(benchmark::State& state) {
  const int64_t records = state.range(0);
  FirstTrace trace;
  double cpuSeconds = 0;
  for (auto _ : state) {
    trace = firstTraceInChild(records);
    if (trace.times.seconds <= 0) {
      state.SkipWithError("the child's trace failed");
      break;
    }
    state.SetIterationTime(trace.times.seconds);
    cpuSeconds += trace.times.cpuSeconds;
  }
  reportStops(state, records, cpuSeconds);
  state.counters["peak_rss_bytes_per_record"] =
      static_cast<double>(trace.peakGrowthBytes) / static_cast<double>(records);
}
// Registered first: the children must fork from a process that has not initialised anything.
BENCHMARK(BM_FirstStopTrace)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// What the application waits for in stopTrace, from the call to its return; the trace it gets
// back is released outside the timer, as the application releases it later. The process has
// traced the same size once before, as a long-running application has. The peak per record is
// that of all the traces, each released before the next starts, over the initialised library.
void BM_StopTrace(benchmark::State& state) {
  Logger::severityLevel_ = WARNING;
  const int64_t records = state.range(0);
  const int64_t initialised = initialisedResidentBytes();
  StopTimes times;
  traceRecords(records, times).reset();
  double cpuSeconds = 0;
  for (auto _ : state) {
    std::unique_ptr<ActivityTraceInterface> trace = traceRecords(records, times);
    state.SetIterationTime(times.seconds);
    cpuSeconds += times.cpuSeconds;
    if (trace == nullptr || trace->activities()->size() != static_cast<size_t>(2 * records)) {
      state.SkipWithError("the trace lacks activities");
    }
  }
  reportStops(state, records, cpuSeconds);
  state.counters["peak_rss_bytes_per_record"] =
      static_cast<double>(peakResidentBytes() - initialised) / static_cast<double>(records);
}

// 100,000 and 1,000,000 records: the throughput should stay flat as the trace grows.
void traceSizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StopTrace)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProcessIntoDiscardingWriter)->Apply(traceSizes);
BENCHMARK(BM_ProcessIntoChromeTrace)->Apply(traceSizes);
BENCHMARK(BM_ChromeWriterAlone)->Apply(traceSizes);

}  // namespace
}  // namespace libtessel

int main(int argc, char** argv) {
  // One simulated GPU, so the profiler traces the GPU side.
  ::setenv("SIM_GPU_COUNT", "1", /*overwrite=*/0);
  libtessel::baselineResidentBytes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
