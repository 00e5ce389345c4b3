// The trace writer on two mixes, each written to a file and finalised. The GPU trace: one
// kernel launch with its runtime call per record (2 complete and 2 flow events), through the
// library's own GPU activities, with a demangled kernel name. The mixed trace: CPU operations
// with metadata, kernels with flows, memory copies and counters. Reports events and bytes per
// second, and beside them the floor: the same bytes written in 64 KiB writes to a new file in
// the same directory, in the same run (x_floor is the writer's time over the floor's). Also
// how much the resident set grew while the trace was written (it should not grow with the
// event count).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "RocprofActivity.h"
#include "RocprofLogger.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/Config.h"
#include "libtessel/GenericTraceActivity.h"
#include "output_json.h"

namespace libtessel {
namespace {

// A GPU activity of the caller's own class, as the mixed trace hands it to the writer: its
// metadata goes the checked way.
struct CallerGpuActivity : ITraceActivity {
  ActivityType kind = ActivityType::CONCURRENT_KERNEL;
  std::string activityName;
  const ITraceActivity* linked = nullptr;
  int64_t start = 0;
  int64_t flow = 0;
  std::vector<std::pair<std::string, double>> counters;

  int64_t deviceId() const override { return 0; }
  int64_t resourceId() const override { return 7; }
  int32_t getThreadId() const override { return 0; }
  int64_t timestamp() const override { return start; }
  int64_t duration() const override { return 2500; }
  int64_t correlationId() const override { return flow; }
  int32_t flowType() const override { return 2; }
  int64_t flowId() const override { return flow; }
  bool flowStart() const override { return false; }
  ActivityType type() const override { return kind; }
  std::string name() const override { return activityName; }
  const ITraceActivity* linkedActivity() const override { return linked; }
  const TraceSpan* traceSpan() const override { return nullptr; }
  void log(ActivityLogger& logger) const override { logger.handleActivity(*this); }
  std::string metadataJson() const override {
    return R"("device": 0, "stream": 7, "correlation": 42, "grid": [128, 1, 1], )"
           R"("block": [256, 1, 1], "shared memory": 0)";
  }
  std::string getMetadataValue(const std::string&) const override { return {}; }
  const std::vector<std::pair<std::string, double>>& counterValues() const override {
    return counters;
  }
};

// Keeps the writer's per-run records (the open, the rename, a failed open) off stderr, so that
// they do not drown the figures.
class QuietLogs {
 public:
  QuietLogs() : saved_(Logger::severityLevel_.exchange(LoggerOutputType::USDT)) {}
  ~QuietLogs() { Logger::severityLevel_.store(saved_); }

  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;

 private:
  int32_t saved_;
};

int64_t residentKiB() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::filesystem::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The floor of a written trace: seconds to write the same bytes to a new file `floorPath` in
// the same directory, in 64 KiB writes. The trace is removed first, so that the floor does not
// wait behind the writeback of its dirty pages; the floor's file is left for the caller.
double floorSeconds(const std::string& tracePath, const std::string& floorPath) {
  const std::string text = readFile(tracePath);
  std::remove(tracePath.c_str());
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(floorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t off = 0; fd >= 0 && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, std::min<size_t>(text.size() - off, 1 << 16));
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The figures of a written trace beside its floor.
void reportAgainstFloor(benchmark::State& state, int64_t events, int64_t bytes,
                        double writerSeconds, double plainSeconds) {
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["MB_per_s_floor"] = static_cast<double>(bytes) / 1e6 / plainSeconds;
  state.counters["x_floor"] = writerSeconds / plainSeconds;
  state.counters["trace_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WriteMixedTrace(benchmark::State& state) {
  const QuietLogs quiet;
  const int64_t events = state.range(0);
  const int64_t base = ChromeTraceBaseTime::singleton().get();
  const std::string path = "/tmp/tessel_bench_trace_" + std::to_string(getpid()) + ".json";
  const std::string plainPath = path + ".plain";

  TraceSpan span(base, base + 1000000000, "step", "");
  GenericTraceActivity op(span, ActivityType::CPU_OP, "aten::linear");
  op.device = 4242;
  op.resource = 4243;
  op.id = 42;
  op.metadataMap = {{"Input Dims", RawJson{"[[64, 1024], [1024, 1024], [1024]]"}},
                    {"Input type", RawJson{R"(["float", "float", "float"])"}},
                    {"Record function id", int64_t{0}},
                    {"Sequence number", int64_t{1234}},
                    {"Fwd thread id", int64_t{0}}};
  CallerGpuActivity kernel;
  kernel.activityName = "void at::native::vectorized_elementwise_kernel<4>(int, float*)";
  kernel.linked = &op;
  CallerGpuActivity copy;
  copy.kind = ActivityType::GPU_MEMCPY;
  copy.activityName = "Memcpy HtoD (Host -> Device)";
  copy.linked = &op;
  CallerGpuActivity counter;
  counter.kind = ActivityType::ZORVA_COUNTERS;
  counter.activityName = "Memory";
  counter.counters = {{"allocated", 1.5e9}, {"reserved", 2147483648.0}};

  Config config;
  int64_t bytes = 0;
  double writerSeconds = 0;
  double plainSeconds = 0;
  int64_t growthKiB = 0;
  for (auto _ : state) {
    const int64_t rssBefore = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    {
      ChromeTraceLogger writer(path);
      writer.handleTraceStart({{"schema", "\"1.0\""}}, "");
      for (int64_t i = 0; i < events; ++i) {
        const int64_t ts = base + i * 1000;
        switch (i % 4) {
          case 0:
            op.startTime = ts;
            op.endTime = ts + 900;
            writer.handleGenericActivity(op);
            break;
          case 1:
            kernel.start = ts;
            kernel.flow = i;
            writer.handleActivity(kernel);
            break;
          case 2:
            copy.start = ts;
            writer.handleActivity(copy);
            break;
          default:
            counter.start = ts;
            writer.handleActivity(counter);
            break;
        }
      }
      growthKiB = residentKiB() - rssBefore;
      writer.finalizeTrace(config, std::make_unique<ActivityBuffers>(), base + events * 1000);
    }
    const auto written = std::chrono::steady_clock::now();
    writerSeconds = std::chrono::duration<double>(written - start).count();
    state.SetIterationTime(writerSeconds);

    bytes = static_cast<int64_t>(std::filesystem::file_size(path));
    plainSeconds = floorSeconds(path, plainPath);
    // Every iteration writes new files, as a profiling run does: replacing a file makes some
    // filesystems flush it to disk first, which would be timed from the second iteration on.
    std::remove(plainPath.c_str());
  }

  reportAgainstFloor(state, events, bytes, writerSeconds, plainSeconds);
  state.counters["rss_growth_KiB"] = static_cast<double>(growthKiB);
}
BENCHMARK(BM_WriteMixedTrace)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The GPU trace mix: per record a kernel launch call and its kernel, each a complete event and
// one end of their flow, handed to the writer as post-processing hands them.
void BM_WriteGpuTrace(benchmark::State& state) {
  const QuietLogs quiet;
  RocprofLogger::ensureRegistered();  // the runtime calls' names
  const int64_t records = state.range(0);
  const int64_t base = ChromeTraceBaseTime::singleton().get();
  const std::string path = "/tmp/tessel_bench_gpu_trace_" + std::to_string(getpid()) + ".json";
  const std::string plainPath = path + ".plain";

  auto* callRow = new rocprofKernelRow();
  callRow->cid = 84;  // hipLaunchKernel: starts the flow
  callRow->pid = 4242;
  callRow->tid = 4243;
  callRow->gridX = 128;
  callRow->gridY = callRow->gridZ = 1;
  callRow->blockX = 256;
  callRow->blockY = callRow->blockZ = 1;
  const RuntimeActivity<rocprofKernelRow> call(callRow, nullptr);
  auto* kernelRow = new rocprofAsyncRow();
  kernelRow->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
  kernelRow->device = 0;
  kernelRow->queue = 7;
  kernelRow->stream = 1;
  kernelRow->gridX = 128;
  kernelRow->gridY = kernelRow->gridZ = 1;
  kernelRow->workgroupX = 256;
  kernelRow->workgroupY = kernelRow->workgroupZ = 1;
  const std::string kernelName = "void gemm_kernel<float, 128>(float const*, float*, int)";
  const GpuActivity kernel(kernelRow, nullptr, &kernelName);

  Config config;
  int64_t bytes = 0;
  double writerSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      ChromeTraceLogger writer(path);
      writer.handleTraceStart({}, "");
      for (int64_t i = 0; i < records; ++i) {
        const auto id = static_cast<uint64_t>(i + 1);
        const auto ts = static_cast<uint64_t>(base + i * 3000);
        callRow->id = kernelRow->id = id;
        callRow->begin = ts;
        callRow->end = ts + 800;
        kernelRow->begin = ts + 1000;
        kernelRow->end = ts + 2500;
        call.log(writer);
        kernel.log(writer);
      }
      writer.finalizeTrace(config, std::make_unique<ActivityBuffers>(), base + records * 3000);
    }
    writerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(writerSeconds);
    bytes = static_cast<int64_t>(std::filesystem::file_size(path));
    plainSeconds = floorSeconds(path, plainPath);
    std::remove(plainPath.c_str());
  }
  reportAgainstFloor(state, 4 * records, bytes, writerSeconds, plainSeconds);
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / static_cast<double>(records);
}
BENCHMARK(BM_WriteGpuTrace)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The disabled path: a writer whose file could not be opened skips every event.
void BM_FailedWriterSkipsEvents(benchmark::State& state) {
  const QuietLogs quiet;
  ChromeTraceLogger writer("/nonexistent-dir/trace.json");
  CallerGpuActivity kernel;
  kernel.activityName = "kernel";
  for (auto _ : state) {
    writer.handleActivity(kernel);
  }
}
BENCHMARK(BM_FailedWriterSkipsEvents);

}  // namespace
}  // namespace libtessel

int main(int argc, char** argv) {
  // One simulated GPU for the tool that names the runtime calls.
  ::setenv("SIM_GPU_COUNT", "1", /*overwrite=*/0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
