// The trace writer on a realistic mix: CPU operations with metadata, kernels with flows,
// memory copies and counters, written to a file and finalised. Reports events and bytes per
// second, the time against one plain write(2) of the same bytes, and how much the resident
// set grew while the trace was written (it should not grow with the event count).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Logger.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/Config.h"
#include "libtessel/GenericTraceActivity.h"
#include "output_json.h"

namespace libtessel {
namespace {

// A GPU activity as the GPU records present themselves to the writer.
struct GpuActivity : ITraceActivity {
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
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  GpuActivity kernel;
  kernel.activityName = "void at::native::vectorized_elementwise_kernel<4>(int, float*)";
  kernel.linked = &op;
  GpuActivity copy;
  copy.kind = ActivityType::GPU_MEMCPY;
  copy.activityName = "Memcpy HtoD (Host -> Device)";
  copy.linked = &op;
  GpuActivity counter;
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

    const std::string text = readFile(path);
    bytes = static_cast<int64_t>(text.size());
    const auto plainStart = std::chrono::steady_clock::now();
    const int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t off = 0; fd >= 0 && off < text.size();) {
      const ssize_t n =
          ::write(fd, text.data() + off, std::min<size_t>(text.size() - off, 1 << 16));
      if (n <= 0) {
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    plainSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count();
    // Every iteration writes new files, as a profiling run does: replacing a file makes some
    // filesystems flush it to disk first, which would be timed from the second iteration on.
    std::remove(path.c_str());
    std::remove(plainPath.c_str());
  }

  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["MB_per_s_plain_write"] = static_cast<double>(bytes) / 1e6 / plainSeconds;
  state.counters["x_plain_write"] = writerSeconds / plainSeconds;
  state.counters["trace_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["rss_growth_KiB"] = static_cast<double>(growthKiB);
}
BENCHMARK(BM_WriteMixedTrace)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The disabled path: a writer whose file could not be opened skips every event.
void BM_FailedWriterSkipsEvents(benchmark::State& state) {
  const QuietLogs quiet;
  ChromeTraceLogger writer("/nonexistent-dir/trace.json");
  GpuActivity kernel;
  kernel.activityName = "kernel";
  for (auto _ : state) {
    writer.handleActivity(kernel);
  }
}
BENCHMARK(BM_FailedWriterSkipsEvents);

}  // namespace
}  // namespace libtessel

BENCHMARK_MAIN();
