// The GPU tracer's cost per HIP call, side by side in one run at 1, 2, 4 and 8 threads.
//
// BM_HipCall runs a mix of application calls (a kernel launch, an async copy, an async
// memset) through the simulated runtime, whose SDK thread delivers GPU records as they come:
//   no_tool        no tool and no context: the runtime alone (runs before any tool exists);
//   idle_tool      a context whose callbacks and buffer do nothing: the simulator's cost;
//   argument_tool  the idle tool that also iterates every call's arguments at exit: the
//                  SDK's argument iteration, which the tracer asks for, costs the difference;
//   tracer/global, tracer/per_thread  this tracer.
// BM_TracerCallbacks drives the tracer's callbacks directly, without the simulator and
// without arguments: per launch the API enter, the dispatch enqueue and the API exit, and
// the GPU records delivered in batches of kRecordsPerBatch as the SDK's buffer delivers them,
// every record naming its thread by its system id as the SDK's do. It runs over one trace
// that keeps its rows, as a real trace does (kLaunchRounds rounds of kLaunchesPerRound
// launches per thread, never cleared in between, the row limit raised above what the case
// stores), at 1, 4, 8 and 32 threads. Its no_tool case fills the same records and calls no
// callback: the harness's own floor. Its fresh_memory case (config 5) also writes, per launch,
// as many bytes as the tracer keeps for one (kBytesPerLaunch) into memory mapped before the
// first round and never written before: the floor the machine sets for a trace that keeps its
// rows, since fresh pages cost a page fault and their zeroing, and that cost grows with the
// threads faulting at once.
// BM_TracerRefusals runs the same launches once the trace is at its row limit, so that every
// row is refused, at 4 and 32 threads.
// BM_BytesPerStoredRow reads the memory a stored runtime row takes on the mix, row blocks and
// list chunks included (the pending-dispatch tables are grown by a first pass and not counted).
//
// Counters are per call and per thread (each thread times its own calls; Google Benchmark's
// own time columns of a threaded run are throughput, not the time of a call): ns_per_call,
// and allocs_per_call (operator new calls on the calling thread). BM_HipCall clears its rows
// between rounds, outside the timed parts; no case but BM_TracerRefusals reaches the limit.
//
// A run with a --benchmark_min_time below kBriefMinTime (CTest's) makes few launches.
#include <benchmark/benchmark.h>
#include <hip/hip_runtime.h>
#include <malloc.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>
#include <sys/mman.h>

#include <array>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "IdleTool.h"
#include "Logger.h"
#include "PerCallCounters.h"
#include "RocprofLogger.h"
#include "RocprofRowBlocks.h"
#include "libtessel/ThreadUtil.h"

namespace {

using tessel_bench::reportPerCall;
using tessel_bench::Spent;

enum Config : int64_t {
  kNoTool = 0,
  kIdleTool = 1,
  kArgumentTool = 2,
  kTracerGlobal = 3,
  kTracerPerThread = 4,
  kFreshMemory = 5,
};

constexpr int64_t kRounds = 20;
constexpr int kMixesPerRound = 1000;
constexpr int kCallsPerMix = 3;
// Full runs: 100 k launches per thread over one trace.
constexpr int64_t kLaunchRounds = 10;
int64_t launchesPerRound = 10000;
constexpr int64_t kBriefLaunchesPerRound = 200;
constexpr double kBriefMinTime = 0.01;
// The row limit of the refusal case.
constexpr uint32_t kRefusalLimit = 10000;
constexpr size_t kRecordsPerBatch = 1000;
constexpr int kMixesForBytes = 20000;
// What the tracer keeps per launch: its runtime row, its GPU row and a list slot for each.
constexpr size_t kBytesPerLaunch =
    sizeof(rocprofKernelRow) + sizeof(rocprofAsyncRow) + 2 * sizeof(rocprofBase*);

RocprofLogger& tracer() { return *RocprofLogger::singleton(); }

int ignoreArgument(rocprofiler_callback_tracing_kind_t, rocprofiler_tracing_operation_t, uint32_t,
                   const void* const, int32_t, const char*, const char*, const char*, int32_t,
                   void*) {
  return 0;
}

void iterateArgumentsAtExit(rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t*,
                            void*) {
  if (record.phase == ROCPROFILER_CALLBACK_PHASE_EXIT) {
    rocprofiler_iterate_callback_tracing_kind_operation_args(record, &ignoreArgument, 1, nullptr);
  }
}

// A running context with the services the tracer configures; rocprofsim::reset() ends it.
void startIdleTool(rocprofiler_callback_tracing_cb_t apiCallback) {
  rocprofiler_start_context(tessel_bench::configureIdleTool(apiCallback));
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

  void mix() {
    hipLaunchKernel(kernel, dim3(64), dim3(256), nullptr, 0, stream);
    hipMemcpyAsync(device, host.data(), host.size(), hipMemcpyHostToDevice, stream);
    hipMemsetAsync(device, 0, host.size(), stream);
  }
};

// One per thread: streams and allocations are the thread's own, as in an application.
Workload& workload() {
  static thread_local Workload w;
  return w;
}

bool toolConfigured() {
  int status = 0;
  rocprofiler_is_initialized(&status);
  return status != 0;
}

bool tracing(Config config) { return config == kTracerGlobal || config == kTracerPerThread; }

std::unique_ptr<std::barrier<>> roundBarrier;

void startHipCallRun(const benchmark::State& state) {
  const auto config = static_cast<Config>(state.range(0));
  rocprofsim::reset();
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  if (config == kIdleTool) {
    startIdleTool(tessel_bench::noCallback);
  } else if (config == kArgumentTool) {
    startIdleTool(iterateArgumentsAtExit);
  } else if (tracing(config)) {
    tracer().setDispatchRecordWait(std::chrono::milliseconds(0));
    tracer().setPerThreadBuffers(config == kTracerPerThread);
    tracer().clearLogs();
    tracer().startLogging();
  }
  roundBarrier = std::make_unique<std::barrier<>>(state.threads());
}

void endHipCallRun(const benchmark::State& state) {
  if (tracing(static_cast<Config>(state.range(0)))) {
    tracer().stopLogging();
    tracer().clearLogs();
  }
  // Stops the delivery thread and destroys the idle tool's context.
  rocprofsim::reset();
  roundBarrier.reset();
}

void BM_HipCall(benchmark::State& state) {
  const auto config = static_cast<Config>(state.range(0));
  if (config == kNoTool && toolConfigured()) {
    state.SkipWithError("a tool is configured already; run this case alone or first");
    return;
  }
  Workload& w = workload();
  w.mix();  // the thread's first calls set up its state: not the steady cost
  Spent spent;
  for (auto _ : state) {
    roundBarrier->arrive_and_wait();
    if (state.thread_index() == 0 && tracing(config)) {
      tracer().stopLogging();
      tracer().clearLogs();
      tracer().startLogging();
    }
    roundBarrier->arrive_and_wait();
    spent.add([&w] {
      for (int i = 0; i < kMixesPerRound; ++i) {
        w.mix();
      }
    });
  }
  reportPerCall(state, spent,
                static_cast<double>(state.iterations()) * kMixesPerRound * kCallsPerMix);
}

// The tracer's callbacks for launches on the calling thread, and the GPU records of a batch
// of them as the SDK's buffer hands them over.
class DirectLaunches {
 public:
  // `thread` names the launching thread in its callback records and GPU records; launches
  // take ids from `firstId` on.
  DirectLaunches(uint64_t thread, uint64_t firstId)
      : thread_(thread),
        nextId_(firstId),
        records_(kRecordsPerBatch),
        headers_(kRecordsPerBatch),
        batch_(kRecordsPerBatch) {
    for (size_t i = 0; i < kRecordsPerBatch; ++i) {
      auto& r = records_[i];
      r.size = sizeof(r);
      r.thread_id = thread;
      r.kind = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
      r.operation = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
      r.dispatch_info.agent_id.handle = rocprofsim::agentId(0);
      r.dispatch_info.queue_id.handle = 7;
      r.dispatch_info.kernel_id = kKernelId;
      r.dispatch_info.grid_size = {16384, 1, 1};
      r.dispatch_info.workgroup_size = {256, 1, 1};
      headers_[i].category = ROCPROFILER_BUFFER_CATEGORY_TRACING;
      headers_[i].kind = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
      headers_[i].payload = &r;
      batch_[i] = &headers_[i];
    }
    for (Calls& calls : calls_) {
      buildCalls(calls);
    }
    for (uint64_t id = nextId_; id < nextId_ + kCallsAhead; ++id) {
      setIds(calls_[id % kCallsAhead], id);
    }
  }

  // Names the kernel the records carry, as the code-object service does.
  static void registerKernel() {
    rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t symbol{};
    symbol.size = sizeof(symbol);
    symbol.kernel_id = kKernelId;
    symbol.kernel_name = "_Z11benchKernelPfi";
    rocprofiler_callback_tracing_record_t record{};
    record.kind = ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT;
    record.operation = ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER;
    record.phase = ROCPROFILER_CALLBACK_PHASE_LOAD;
    record.payload = &symbol;
    RocprofLogger::code_object_callback(record, nullptr, nullptr);
  }

  // One launch; every kRecordsPerBatch launches their records are delivered. Without
  // `traced` only the records are filled.
  template <bool traced>
  void launch() {
    const uint64_t id = nextId_++;
    Calls& calls = calls_[id % kCallsAhead];
    if constexpr (traced) {
      rocprofiler_user_data_t userData{};
      RocprofLogger::api_callback(calls.enter, &userData, nullptr);
      RocprofLogger::dispatch_callback(calls.enqueue, nullptr, nullptr);
      RocprofLogger::api_callback(calls.exit, &userData, nullptr);
    }
    setIds(calls, id + kCallsAhead);
    auto& r = records_[queued_];
    r.correlation_id.internal = id;
    r.dispatch_info.dispatch_id = id;
    r.start_timestamp = id * 10;
    r.end_timestamp = id * 10 + 5;
    if (++queued_ == kRecordsPerBatch) {
      if constexpr (traced) {
        RocprofLogger::buffer_callback({}, {}, batch_.data(), queued_, nullptr, 0);
      } else {
        benchmark::DoNotOptimize(records_.data());
      }
      queued_ = 0;
    }
  }

 private:
  static constexpr uint64_t kKernelId = 77;

  // The callback records of one launch, passed by value as the SDK passes them.
  struct Calls {
    rocprofiler_callback_tracing_record_t enter{};
    rocprofiler_callback_tracing_record_t enqueue{};
    rocprofiler_callback_tracing_record_t exit{};
    rocprofiler_callback_tracing_kernel_dispatch_data_t dispatch{};
  };
  // Records are built this many launches ahead: copying a record onto the callback's stack
  // right after its fields were written waits on store forwarding, a cost of this harness
  // and not of the tracer.
  static constexpr uint64_t kCallsAhead = 4;

  void buildCalls(Calls& calls) const {
    calls.dispatch.size = sizeof(calls.dispatch);
    buildCall(calls.enter, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,
              rocprofsim::kHipLaunchKernel, ROCPROFILER_CALLBACK_PHASE_ENTER, nullptr);
    buildCall(calls.enqueue, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH,
              ROCPROFILER_KERNEL_DISPATCH_ENQUEUE, ROCPROFILER_CALLBACK_PHASE_ENTER,
              &calls.dispatch);
    buildCall(calls.exit, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,
              rocprofsim::kHipLaunchKernel, ROCPROFILER_CALLBACK_PHASE_EXIT, nullptr);
  }

  void buildCall(rocprofiler_callback_tracing_record_t& r, rocprofiler_callback_tracing_kind_t kind,
                 rocprofiler_tracing_operation_t op, rocprofiler_callback_phase_t phase,
                 void* payload) const {
    r.thread_id = thread_;
    r.kind = kind;
    r.operation = op;
    r.phase = phase;
    r.payload = payload;
  }

  // Only the ids change from one launch to the next.
  static void setIds(Calls& calls, uint64_t id) {
    calls.enter.correlation_id.internal = id;
    calls.enqueue.correlation_id.internal = id;
    calls.exit.correlation_id.internal = id;
    calls.dispatch.dispatch_info.dispatch_id = id;
  }

  const uint64_t thread_;
  uint64_t nextId_;
  std::vector<rocprofiler_buffer_tracing_kernel_dispatch_record_t> records_;
  std::vector<rocprofiler_record_header_t> headers_;
  std::vector<rocprofiler_record_header_t*> batch_;
  size_t queued_ = 0;
  std::array<Calls, kCallsAhead> calls_;
};

// Memory never written before, written kBytesPerLaunch a launch. Throws std::bad_alloc when
// the system grants none: a thread that left the case early would hold up the others.
class FreshMemory {
 public:
  explicit FreshMemory(size_t launches)
      : bytes_(launches * kBytesPerLaunch),
        start_(mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
        next_(static_cast<char*>(start_)) {
    if (start_ == MAP_FAILED) {
      throw std::bad_alloc();
    }
  }
  FreshMemory(const FreshMemory&) = delete;
  FreshMemory& operator=(const FreshMemory&) = delete;
  ~FreshMemory() { munmap(start_, bytes_); }

  void write() {
    std::memset(next_, 1, kBytesPerLaunch);
    benchmark::DoNotOptimize(next_);
    next_ += kBytesPerLaunch;
  }

 private:
  const size_t bytes_;
  void* const start_;
  char* next_;
};

// Rows a callback case stores at most: two per launch.
uint32_t rowsStored(const benchmark::State& state) {
  return static_cast<uint32_t>(state.threads() * kLaunchRounds * launchesPerRound * 2);
}

void startCallbackRun(const benchmark::State& state) {
  roundBarrier = std::make_unique<std::barrier<>>(state.threads());
  if (!tracing(static_cast<Config>(state.range(0)))) {
    return;
  }
  tracer().setDispatchRecordWait(std::chrono::milliseconds(0));
  tracer().setPerThreadBuffers(state.range(0) == kTracerPerThread);
  tracer().clearLogs();
  tracer().setMaxEvents(rowsStored(state) + 1);
  tracer().startLogging();  // registers the tool
  DirectLaunches::registerKernel();
}

void endCallbackRun(const benchmark::State&) {
  tracer().stopLogging();
  tracer().clearLogs();
  tracer().setMaxEvents(RocprofLogger::kDefaultMaxEvents);
  roundBarrier.reset();
}

// Launches on every thread, kLaunchRounds rounds of them, into one trace.
void runLaunches(benchmark::State& state, bool traced) {
  const auto thread = static_cast<uint64_t>(libtessel::systemThreadId());
  // Ids of one thread stay apart from the others'.
  DirectLaunches launches(thread, (static_cast<uint64_t>(state.thread_index()) + 1) << 40);
  std::optional<FreshMemory> fresh;
  if (state.range(0) == kFreshMemory) {
    fresh.emplace(static_cast<size_t>(kLaunchRounds * launchesPerRound));
  }
  Spent spent;
  for (auto _ : state) {
    roundBarrier->arrive_and_wait();
    spent.add([&launches, &fresh, traced] {
      for (int64_t i = 0; i < launchesPerRound; ++i) {
        if (traced) {
          launches.launch<true>();
        } else {
          launches.launch<false>();
          if (fresh) {
            fresh->write();
          }
        }
      }
    });
  }
  reportPerCall(state, spent, static_cast<double>(state.iterations()) * launchesPerRound);
}

void BM_TracerCallbacks(benchmark::State& state) {
  runLaunches(state, tracing(static_cast<Config>(state.range(0))));
}

void startRefusalRun(const benchmark::State& state) {
  roundBarrier = std::make_unique<std::barrier<>>(state.threads());
  tracer().setDispatchRecordWait(std::chrono::milliseconds(0));
  tracer().setPerThreadBuffers(state.range(0) == kTracerPerThread);
  tracer().clearLogs();
  tracer().setMaxEvents(kRefusalLimit);
  tracer().startLogging();
  DirectLaunches::registerKernel();
  // Fills the trace up to its limit.
  DirectLaunches filler(static_cast<uint64_t>(libtessel::systemThreadId()), uint64_t{1} << 60);
  while (!tracer().collectionStopped()) {
    filler.launch<true>();
  }
}

void BM_TracerRefusals(benchmark::State& state) { runLaunches(state, true); }

void BM_BytesPerStoredRow(benchmark::State& state) {
  rocprofsim::reset();
  rocprofsim::setDelivery(rocprofsim::Delivery::kNever);  // runtime rows only
  tracer().setPerThreadBuffers(state.range(0) == kTracerPerThread);
  tracer().startLogging();
  Workload& w = workload();
  const auto storeMixes = [&w] {
    for (int i = 0; i < kMixesForBytes; ++i) {
      w.mix();
    }
  };
  // A first pass grows what lasts between traces (the pending-dispatch tables), then the
  // rows are dropped and the same calls are measured again.
  storeMixes();
  tracer().stopLogging();
  tracer().clearLogs();
  tracer().startLogging();
  double bytes = 0;
  for (auto _ : state) {
    // Row blocks the dropped rows gave back are reused from the tracer's cache; the others
    // come from the shared regions, apart from the heap.
    const size_t cachedBefore = libtessel::detail::cachedRowBlocks();
    const size_t blocksBefore = libtessel::detail::rowBlocksOut();
    const size_t before = mallinfo2().uordblks;
    storeMixes();
    const size_t reused = cachedBefore - libtessel::detail::cachedRowBlocks();
    const size_t taken = libtessel::detail::rowBlocksOut() - blocksBefore;
    bytes = static_cast<double>(mallinfo2().uordblks - before) +
            static_cast<double>((reused + taken) * libtessel::detail::kRowBlockBytes);
  }
  tracer().stopLogging();
  tracer().clearLogs();
  rocprofsim::reset();
  state.counters["bytes_per_row"] = bytes / (kMixesForBytes * kCallsPerMix);
  state.counters["sizeof_kernel_row"] = sizeof(rocprofKernelRow);
  state.counters["sizeof_copy_row"] = sizeof(rocprofCopyRow);
  state.counters["sizeof_memset_row"] = sizeof(rocprofMemsetRow);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  for (const int threads : {1, 2, 4, 8}) {
    b->Threads(threads);
  }
}

// A trace's callbacks at 1 and 8 threads against one, and 32 threads on fewer CPUs.
void callbackThreadCounts(benchmark::internal::Benchmark* b) {
  for (const int threads : {1, 4, 8, 32}) {
    b->Threads(threads);
  }
}

void refusalThreadCounts(benchmark::internal::Benchmark* b) {
  for (const int threads : {4, 32}) {
    b->Threads(threads);
  }
}

// Whether the run asks for a minimal time per case, as CTest's run does.
bool briefRun(int argc, char** argv) {
  constexpr std::string_view kFlag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag) && std::atof(arg.substr(kFlag.size()).data()) < kBriefMinTime) {
      return true;
    }
  }
  return false;
}

}  // namespace

BENCHMARK(BM_HipCall)
    ->ArgName("config")
    ->Arg(kNoTool)
    ->Arg(kIdleTool)
    ->Arg(kArgumentTool)
    ->Arg(kTracerGlobal)
    ->Arg(kTracerPerThread)
    ->Apply(threadCounts)
    ->Iterations(kRounds)
    ->UseRealTime()
    ->Setup(startHipCallRun)
    ->Teardown(endHipCallRun);
BENCHMARK(BM_BytesPerStoredRow)
    ->ArgName("perThread")
    ->Arg(kTracerGlobal)
    ->Arg(kTracerPerThread)
    ->Iterations(1);
BENCHMARK(BM_TracerCallbacks)
    ->ArgName("config")
    ->Arg(kNoTool)
    ->Arg(kTracerGlobal)
    ->Arg(kTracerPerThread)
    ->Arg(kFreshMemory)
    ->Apply(callbackThreadCounts)
    ->Iterations(kLaunchRounds)
    ->UseRealTime()
    ->Setup(startCallbackRun)
    ->Teardown(endCallbackRun);
BENCHMARK(BM_TracerRefusals)
    ->ArgName("config")
    ->Arg(kTracerGlobal)
    ->Arg(kTracerPerThread)
    ->Apply(refusalThreadCounts)
    ->Iterations(kLaunchRounds)
    ->UseRealTime()
    ->Setup(startRefusalRun)
    ->Teardown(endCallbackRun);

int main(int argc, char** argv) {
  // One simulated GPU unless the caller chose; read before the tool queries its agents.
  setenv("SIM_GPU_COUNT", "1", 0);
  hipsim::reset();
  libtessel::Logger::severityLevel_ = libtessel::LoggerOutputType::ERROR;
  if (briefRun(argc, argv)) {
    launchesPerRound = kBriefLaunchesPerRound;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
