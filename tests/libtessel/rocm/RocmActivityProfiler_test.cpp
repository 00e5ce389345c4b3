#include "RocmActivityProfiler.h"

#include <fmt/format.h>
#include <hip/hip_runtime.h>
#include <time.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Demangle.h"
#include "RocmTraceFixture.h"
#include "SyncActivityProfilerHandler.h"
#include "output_membuf.h"
#include "support/RecordingActivityLogger.h"
#include "support/ScopedSystemClock.h"

namespace libtessel::test {
namespace {

constexpr const char* kKernel = "_Z6kernelv";

// A facade that finds no GPU.
class NoGpuApi : public RocprofActivityApi {
 public:
  bool isAvailable() const override { return false; }
};

// Restores the verbose level a test raises.
class VerboseLevelGuard {
 public:
  explicit VerboseLevelGuard(int32_t level) : saved_(Logger::verboseLogLevel_.exchange(level)) {}
  ~VerboseLevelGuard() { Logger::verboseLogLevel_ = saved_; }

 private:
  int32_t saved_;
};

void launch() {
  ASSERT_EQ(
      hipLaunchKernel(hipsim::registerKernel(kKernel), dim3(1), dim3(64), nullptr, 0, nullptr),
      hipSuccess);
}

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Today's offset from CLOCK_MONOTONIC to the trace's clock, without the noise of one read
// (a few nanoseconds where the counter ticks coarsely): the mean of many.
int64_t meanTimeOffset() {
  constexpr int kReads = 64;
  const int64_t first = getTimeOffset();
  int64_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    sum += getTimeOffset() - first;
  }
  return first + sum / kReads;
}

// The activities of a kind, and of a name when one is given (the fixture's device
// synchronisation is a runtime call too).
std::vector<const RecordedActivity*> ofType(const RecordingActivityLogger& writer,
                                            ActivityType type, const std::string& name = "") {
  std::vector<const RecordedActivity*> out;
  for (const RecordedActivity& activity : writer.activities) {
    if (activity.type == type && (name.empty() || activity.name == name)) {
      out.push_back(&activity);
    }
  }
  return out;
}

using RocmProfiler = RocmTraceTest;

TEST_F(RocmProfiler, WithoutGpuTracesCpuOnlyAndNeverStartsTheSdk) {
  VerboseLevelGuard verbose(0);
  NoGpuApi noGpu;
  TestRocmProfiler profiler(noGpu, false);
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    profiler.configure(*config(kDefaultConfig), timeAt(wallNs()));
    std::lock_guard<std::recursive_mutex> lock(profiler.mutex());
    EXPECT_TRUE(profiler.cpuOnly_);
    EXPECT_FALSE(profiler.isGpuTracingActive());
    profiler.startTraceInternal(edgeAt(timeAt(wallNs())));
    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(1, 2, "step", "");
    auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "op");
    op->id = 5;
    op->device = processId();
    buffer->activities.push_back(std::move(op));
    profiler.transferCpuTrace(std::move(buffer));
    profiler.stopTraceInternal(edgeAt(timeAt(wallNs())));
    RecordingActivityLogger writer;
    profiler.processTraceInternal(writer);
    ASSERT_EQ(writer.activities.size(), 1u);
    EXPECT_EQ(writer.activities[0].name, "op");
    profiler.resetInternal();
  }
  const auto verboseMessages = log_.messages(LoggerOutputType::VERBOSE);
  EXPECT_EQ(std::count(verboseMessages.begin(), verboseMessages.end(),
                       "ROCm unavailable; continuing with CPU-only profiling"),
            1);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_start_context"), 0u);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_stop_context"), 0u);
}

TEST_F(RocmProfiler, FailingVersionQueriesRecordZeroWithWarnings) {
  hipsim::failNext(hipsim::Call::kRuntimeGetVersion, 1, hipErrorNotInitialized);
  hipsim::failNext(hipsim::Call::kDriverGetVersion, 1, hipErrorUnknown);
  // The runtime's own error text may be missing as well.
  hipsim::failNext(hipsim::Call::kGetErrorString, 1, hipErrorUnknown);
  begin();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"rocprofiler-sdk_version", "1.5"},
      {"hip_runtime_version", "0"},
      {"hip_driver_version", "0"}};
  EXPECT_EQ(log_.persistentMetadata(), expected);
  {
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(profiler_.versionMetadata_[key], value);
    }
  }
  const auto warnings = log_.messages(LoggerOutputType::WARNING);
  const std::string runtimeWarning =
      "function hipRuntimeGetVersion(&hipRuntimeVersion) failed with error unknown HIP error (3)";
  const std::string driverWarning =
      fmt::format("function hipDriverGetVersion(&hipDriverVersion) failed with error {} ({})",
                  hipGetErrorString(hipErrorUnknown), 999);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), runtimeWarning), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), driverWarning), warnings.end());
  RecordingActivityLogger writer;
  finish(writer);
  EXPECT_EQ(writer.traceStarts.at(0).metadata.at("hip_runtime_version"), "0");
}

TEST_F(RocmProfiler, RuntimeRowsOnlyWithKernelsSelected) {
  struct Case {
    const char* types;
    size_t runtime;
    size_t kernels;
  };
  const Case cases[] = {
      {"cuda_runtime", 0, 0},
      {"kernel", 0, 1},
      {"cuda_runtime,kernel", 1, 1},
      {"gpu_memcpy,cuda_runtime", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    begin(std::string(kDefaultConfig) + "\nACTIVITY_TYPES=" + c.types);
    operation({7, "op"}, launch);
    RecordingActivityLogger writer;
    finish(writer);
    EXPECT_EQ(ofType(writer, ActivityType::CUDA_RUNTIME, "hipLaunchKernel").size(), c.runtime);
    EXPECT_EQ(ofType(writer, ActivityType::CONCURRENT_KERNEL).size(), c.kernels);
  }
}

TEST_F(RocmProfiler, ToggleOffThenStopKeepsTheTracesGpuWork) {
  begin();
  operation({7, "op"}, launch);
  profiler_.toggleCollectionDynamic(false);
  RecordingActivityLogger writer;
  finish(writer);
  const auto kernels = ofType(writer, ActivityType::CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_EQ(kernels[0]->name, "kernel()");
  EXPECT_EQ(ofType(writer, ActivityType::CUDA_RUNTIME, "hipLaunchKernel").size(), 1u);
}

TEST_F(RocmProfiler, OperationsSpanningStartAndStopLinkOnlyTheirOwnWork) {
  // A finished trace leaves external-id tracking off until the next start.
  begin();
  RecordingActivityLogger first;
  finish(first);

  profiler_.pushCorrelationId(77);  // between traces
  begin();
  launch();
  profiler_.popCorrelationId();
  profiler_.pushCorrelationId(88);
  launch();
  ops_.push_back({77, "spans the start", wallNs(), wallNs()});
  ops_.push_back({88, "spans the stop", wallNs(), wallNs()});
  RecordingActivityLogger second;
  finish(second);
  profiler_.popCorrelationId();  // after the stop

  const auto kernels = ofType(second, ActivityType::CONCURRENT_KERNEL);
  ASSERT_EQ(kernels.size(), 2u);
  ASSERT_NE(kernels[0]->linked, nullptr);
  ASSERT_NE(kernels[1]->linked, nullptr);
  EXPECT_EQ(kernels[0]->linked->correlationId(), 77);
  EXPECT_EQ(kernels[1]->linked->correlationId(), 88);

  // Nothing stale pairs with the next trace's work.
  begin();
  launch();
  RecordingActivityLogger third;
  finish(third, [this] { EXPECT_TRUE(profiler_.cpuCorrelationMap_.empty()); });
  ASSERT_EQ(ofType(third, ActivityType::CONCURRENT_KERNEL).size(), 1u);
  EXPECT_TRUE(log_.messages(LoggerOutputType::ERROR).empty());
}

TEST_F(RocmProfiler, CorrelationPairsFillTheMapOfTheirDomain) {
  begin();
  // Any flow other than USER uses the DEFAULT stack.
  constexpr uint64_t kWideId = (uint64_t{1} << 40) + 55;
  profiler_.pushCorrelationIdImpl(kWideId, static_cast<CorrelationFlowType>(5));
  profiler_.pushUserCorrelationId(66);
  launch();
  profiler_.popUserCorrelationId();
  profiler_.popCorrelationIdImpl(static_cast<CorrelationFlowType>(5));
  RecordingActivityLogger writer;
  finish(writer, [this, kWideId] {
    ASSERT_EQ(profiler_.cpuCorrelationMap_.size(), 1u);  // the launch's id
    ASSERT_EQ(profiler_.userCorrelationMap_.size(), 1u);
    for (const auto& [id, external] : profiler_.cpuCorrelationMap_) {
      EXPECT_EQ(external, static_cast<int64_t>(kWideId));
    }
    for (const auto& [id, external] : profiler_.userCorrelationMap_) {
      EXPECT_EQ(external, 66);
    }
    profiler_.handleCorrelationActivity(1, 2, static_cast<RocLogger::CorrelationDomain>(2));
    EXPECT_EQ(profiler_.errorCounts_.invalidExtCorrelationCount, 1);
    EXPECT_EQ(profiler_.cpuCorrelationMap_.size(), 1u);
    EXPECT_EQ(profiler_.userCorrelationMap_.size(), 1u);
  });
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{
                "Invalid RocLogger::CorrelationDomain sent to handleCorrelationActivity"});
}

// Rows handed over directly, without the processing that first places the window on the trace's
// clock: the tests place it where the rows' times are.
void placeWindow(TestRocmProfiler& profiler, int64_t start, int64_t end) {
  profiler.traceWindowStart_ = start;
  profiler.traceWindowEnd_ = end;
}

TEST_F(RocmProfiler, RowsOutsideTheWindowOrOfUnknownTypeAreNotWritten) {
  begin();
  std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
  profiler_.stopTraceInternal(edgeAt(timeAt(wallNs())));
  placeWindow(profiler_, windowStart_, wallNs());
  RecordingActivityLogger writer;

  auto* early = new rocprofRow();
  early->id = 1;
  early->begin = static_cast<uint64_t>(windowStart_ - 10);
  early->end = static_cast<uint64_t>(windowStart_ + 10);
  profiler_.handleRocprofActivity(early, &writer);
  EXPECT_TRUE(writer.activities.empty());
  EXPECT_FALSE(profiler_.gpuTraceProcessed_);
  EXPECT_EQ(profiler_.errorCounts_.outOfRangeCount, 1);
  EXPECT_EQ(profiler_.traceBuffers_->gpuActivities.size(), 1u);  // kept, unwritten

  auto* unknown = new rocprofBase();
  unknown->type = 9;
  profiler_.handleRocprofActivity(unknown, &writer);  // freed here
  EXPECT_EQ(profiler_.errorCounts_.unexpectedEventCount, 1);
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{"Unexpected activity type: 9"});
  EXPECT_EQ(profiler_.traceBuffers_->gpuActivities.size(), 1u);
}

// Rows view the tracer's texts of their kernel names; rows of many kernels, interleaved, each
// get the name of their own text, also where one text starts another at the same address and
// where two texts at different addresses are the same.
TEST_F(RocmProfiler, KernelsAreNamedByTheTextTheirRowsView) {
  begin();
  std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
  profiler_.stopTraceInternal(edgeAt(timeAt(wallNs())));
  placeWindow(profiler_, windowStart_, windowStart_ + 20);
  RecordingActivityLogger writer;

  std::string texts;
  std::vector<std::pair<size_t, size_t>> places;  // offset, size
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("k{}", i);
    const std::string mangled = fmt::format("_Z{}{}v", name.size(), name);
    places.emplace_back(texts.size(), mangled.size());
    texts += mangled;
  }
  places.emplace_back(0, places[0].second + 3);  // "_Z2k0v" and the start of the next text
  const std::string copyOfFirst = texts.substr(0, places[0].second);
  std::vector<std::string_view> views;
  for (const auto& [offset, size] : places) {
    views.emplace_back(texts.data() + offset, size);
  }
  views.emplace_back(copyOfFirst);

  std::vector<std::string> expected;
  uint64_t id = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string_view view : views) {
      auto* row = new rocprofAsyncRow();
      row->id = ++id;
      row->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
      row->begin = static_cast<uint64_t>(windowStart_ + 10);
      row->end = row->begin + 10;
      row->kernelName = view;
      profiler_.handleRocprofActivity(row, &writer);
      expected.push_back(demangle(std::string(view)));
    }
  }
  std::vector<std::string> names;
  for (const RecordedActivity* kernel : ofType(writer, ActivityType::CONCURRENT_KERNEL)) {
    names.push_back(kernel->name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(expected[0], "k0()");
}

TEST_F(RocmProfiler, FacadeFreesEveryRowItDoesNotHandOut) {
  RocprofActivityApi& api = RocprofActivityApi::singleton();
  api.enableActivities({ActivityType::GPU_MEMCPY});
  api.disableActivities({ActivityType::GPU_MEMCPY});
  RocprofLogger& tracer = *RocprofLogger::singleton();
  const auto store = [&tracer](rocprofBase* row, uint64_t id) {
    row->id = id;
    ASSERT_TRUE(tracer.insert_row_to_buffer(row));
  };
  auto* unknown = new rocprofBase();
  unknown->type = 9;
  store(unknown, 1);
  store(new rocprofKernelRow(), 2);  // runtime rows need kernels selected
  auto* kernel = new rocprofAsyncRow();
  kernel->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
  store(kernel, 3);
  for (uint64_t id : {4, 5}) {
    auto* copy = new rocprofAsyncRow();
    copy->domain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
    store(copy, id);
  }

  // The handler owns what it is handed; what it never sees is freed, even when it throws.
  std::vector<uint64_t> handed;
  EXPECT_THROW(api.processActivities(
                   [&handed](const rocprofBase* row) {
                     handed.push_back(row->id);
                     RocprofLogger::destroyRow(row);
                     throw std::runtime_error("handler failed");
                   },
                   [](uint64_t, uint64_t, RocLogger::CorrelationDomain) {}),
               std::runtime_error);
  EXPECT_EQ(handed, std::vector<uint64_t>{4});
  EXPECT_EQ(RocprofLoggerPeer::heldItems(), 0u);
}

TEST_F(RocmProfiler, CollectionCountsAsStoppedFromTheRowLimitUntilCleared) {
  begin(std::string(kDefaultConfig) + "\nROCTRACER_MAX_EVENTS=2");
  launch();
  EXPECT_FALSE(profiler_.isGpuCollectionStopped());
  launch();  // its kernel record, delivered at the stop, is one row too many
  RecordingActivityLogger writer;
  finish(writer, [this] { EXPECT_TRUE(profiler_.isGpuCollectionStopped()); });
  EXPECT_FALSE(profiler_.isGpuCollectionStopped());
}

// Every trace cut short says so, long after the limit's rate-limited records have run out.
TEST_F(RocmProfiler, EverySynchronousTraceCutByTheLimitSaysSo) {
  SyncActivityProfilerHandler handler(profiler_);
  for (int trace = 1; trace <= 3; ++trace) {
    SCOPED_TRACE(trace);
    log_.clear();
    handler.prepareTrace(*config(std::string(kDefaultConfig) + "\nROCTRACER_MAX_EVENTS=4"));
    handler.startTrace();
    // Six calls and their six kernel records: eight rows beyond the four that fit.
    for (int i = 0; i < 6; ++i) {
      launch();
    }
    handler.stopTrace();
    EXPECT_EQ(log_.countContaining("Refused 8 GPU row(s) at the limit of 4 in this trace"), 1u);
    EXPECT_EQ(log_.countContaining("GPU stopped early? = 1"), 1u);
    EXPECT_FALSE(profiler_.isGpuCollectionStopped());
  }
  log_.clear();
  handler.prepareTrace(*config(kDefaultConfig));
  handler.startTrace();
  launch();
  handler.stopTrace();
  EXPECT_FALSE(log_.contains("Refused"));
  EXPECT_EQ(log_.countContaining("GPU stopped early? = 0"), 1u);
}

// Copy records the SDK holds back are waited for within the stop's wait; calls whose records
// never come are counted once the wait is over. Failed calls queue no GPU work: they are
// neither waited for nor counted.
TEST_F(RocmProfiler, CopyCallsWithoutGpuRecordsAreWaitedForThenCounted) {
  using rocprofsim::Delivery;
  struct Case {
    const char* name;
    Delivery delivery;
    unsigned lateFlushes;
    const char* settings;
    int dispatchesPerCopy;  // device-to-device copies carried out as dispatches; 0: as copies
    size_t copyActivities;
    size_t missing;
    int failing = 0;  // copy calls that return an error
  };
  const Case cases[] = {
      {"delivered at the stop", Delivery::kOnFlush, 0, "", 0, 5, 0},
      {"held back by one flush", Delivery::kOnFlush, 1, "", 0, 5, 0},
      {"held back by one flush, per-thread buffers", Delivery::kOnFlush, 1,
       "ROCPROF_PER_THREAD_BUFFER_ENABLED=true", 0, 5, 0},
      {"held back by three flushes", Delivery::kOnFlush, 3,
       "ROCPROF_DISPATCH_RECORD_WAIT_MSECS=5000", 0, 5, 0},
      {"held back with no wait", Delivery::kOnFlush, 1, "ROCPROF_DISPATCH_RECORD_WAIT_MSECS=0", 0,
       0, 5},
      {"lost", Delivery::kNever, 0, "", 0, 0, 5},
      {"carried out as two dispatches each", Delivery::kOnFlush, 0, "", 2, 10, 0},
      {"some calls failed", Delivery::kOnFlush, 0, "ROCPROF_DISPATCH_RECORD_WAIT_MSECS=5000", 0, 5,
       0, 3},
      {"some calls failed, the rest lost", Delivery::kNever, 0, "", 0, 0, 5, 3},
  };
  constexpr size_t kBytes = 4096;
  std::vector<char> host(kBytes);
  void* device = nullptr;
  void* otherDevice = nullptr;
  ASSERT_EQ(hipMalloc(&device, kBytes), hipSuccess);
  ASSERT_EQ(hipMalloc(&otherDevice, kBytes), hipSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hipsim::setDeviceCopyDispatches(c.dispatchesPerCopy);
    log_.clear();
    begin(std::string(kDefaultConfig) + "\n" + c.settings);
    rocprofsim::setDelivery(c.delivery, c.lateFlushes);
    for (int i = 0; i < 5; ++i) {
      const hipError_t status =
          c.dispatchesPerCopy > 0 ? hipMemcpy(otherDevice, device, kBytes, hipMemcpyDeviceToDevice)
                                  : hipMemcpy(device, host.data(), kBytes, hipMemcpyHostToDevice);
      ASSERT_EQ(status, hipSuccess);
    }
    for (int i = 0; i < c.failing; ++i) {
      ASSERT_NE(hipMemcpy(device, nullptr, kBytes, hipMemcpyHostToDevice), hipSuccess);
    }
    // Moves nothing, so no GPU record is missing.
    ASSERT_EQ(hipMemcpy(device, host.data(), 0, hipMemcpyHostToDevice), hipSuccess);
    RecordingActivityLogger writer;
    finish(writer);
    rocprofsim::reset();
    EXPECT_EQ(ofType(writer, ActivityType::GPU_MEMCPY).size(), c.copyActivities);
    const std::string warning =
        fmt::format("{} memory copy call(s) have no GPU record in this trace", c.missing);
    const auto warnings = log_.messages(LoggerOutputType::WARNING);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), c.missing > 0 ? 1 : 0);
    EXPECT_EQ(log_.countContaining("memory copy call(s)"), c.missing > 0 ? 1u : 0u);
  }
  hipsim::setDeviceCopyDispatches(0);
  EXPECT_EQ(hipFree(device), hipSuccess);
  EXPECT_EQ(hipFree(otherDevice), hipSuccess);
}

// A copy whose HIP call began before the trace started has no row of its call: its GPU activity
// keeps the byte count of the SDK's own record.
TEST_F(RocmProfiler, CopyWhoseCallStraddlesTheStartKeepsItsBytes) {
  constexpr uint64_t kBytes = 4096;
  const uint64_t id = rocprofsim::perform(
      rocprofsim::kHipMemcpy,
      {rocprofsim::Arg::u64("sizeBytes", kBytes), rocprofsim::Arg::u32("kind", 1)},
      {rocprofsim::GpuWork::copy(0, ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE, kBytes)}, 0,
      [this] { begin(); });
  RecordingActivityLogger writer;
  finish(writer);
  EXPECT_TRUE(ofType(writer, ActivityType::CUDA_RUNTIME, "hipMemcpy").empty());
  const auto copies = ofType(writer, ActivityType::GPU_MEMCPY);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->correlationId, static_cast<int64_t>(id));
  const auto metadata = nlohmann::json::parse("{" + copies[0]->metadataJson + "}");
  EXPECT_EQ(metadata.value("bytes", uint64_t{0}), kBytes);
  EXPECT_TRUE(metadata.contains("memory bandwidth (GB/s)"));
}

// Copy records refused at the limit are not waited for, and the refusal WARNING reports their
// calls: no second WARNING counts them again.
TEST_F(RocmProfiler, CopiesWhoseRecordsWereRefusedAreReportedWithTheRefusals) {
  constexpr size_t kBytes = 4096;
  std::vector<char> host(kBytes);
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, kBytes), hipSuccess);
  begin(std::string(kDefaultConfig) +
        "\nROCTRACER_MAX_EVENTS=5\nROCPROF_DISPATCH_RECORD_WAIT_MSECS=5000");
  rocprofsim::setDelivery(rocprofsim::Delivery::kOnFlush);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(hipMemcpy(device, host.data(), kBytes, hipMemcpyHostToDevice), hipSuccess);
  }
  RecordingActivityLogger writer;
  finish(writer);
  rocprofsim::reset();
  EXPECT_EQ(log_.countContaining("memory copy call(s)"), 1u);
  // The five copy records and the stop's device synchronisation.
  EXPECT_EQ(log_.countContaining("Refused 6 GPU row(s) at the limit of 5 in this trace; 5 memory "
                                 "copy call(s) have no GPU record"),
            1u);
  EXPECT_EQ(hipFree(device), hipSuccess);
}

TEST_F(RocmProfiler, InMemoryTraceOutlivesClearsAndLaterTraces) {
  begin();
  operation({7, "op"}, launch);
  auto kept = std::make_unique<MemoryTraceLogger>(*config(kDefaultConfig));
  finish(*kept);

  RocprofActivityApi::singleton().clearActivities();
  begin();
  operation({8, "op"}, launch);
  RecordingActivityLogger later;
  finish(later);

  size_t kernels = 0;
  for (const ITraceActivity* activity : *kept->traceActivities()) {
    if (activity->type() == ActivityType::CPU_OP) {
      continue;
    }
    // Reads the activity's row.
    EXPECT_FALSE(activity->metadataJson().empty());
    if (activity->type() == ActivityType::CONCURRENT_KERNEL) {
      EXPECT_EQ(activity->name(), "kernel()");
      ++kernels;
    }
  }
  EXPECT_EQ(kernels, 1u);
}

// While the system clock keeps pace with CLOCK_MONOTONIC, GPU times that reach the trace's
// clock through the counter land where one offset taken at processing would put them.
TEST_F(RocmProfiler, GpuTimesMatchOneOffsetWhileTheClocksKeepPace) {
  struct Row {
    const char* name;
    bool injected;  // the system clock is CLOCK_MONOTONIC plus a constant
    int64_t toleranceNs;
  };
  constexpr uint64_t kRows = 5;
  constexpr uint64_t kDurationNs = 1000;
  for (const Row& row : {Row{"real clocks", false, 1000}, Row{"injected clocks", true, 10}}) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedSystemClock> clock;
    if (row.injected) {
      clock.emplace(ScopedSystemClock::Shape{});
    }
    begin();
    RocprofLogger& tracer = *RocprofLogger::singleton();
    std::map<uint64_t, uint64_t> monotonicBegins;
    for (uint64_t id = 1; id <= kRows; ++id) {
      // GPU work runs between the set-up and the stop, which lie milliseconds apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto* kernel = new rocprofAsyncRow();
      kernel->id = id;
      kernel->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
      kernel->begin = static_cast<uint64_t>(monotonicNs());
      kernel->end = kernel->begin + kDurationNs;
      monotonicBegins[id] = kernel->begin;
      ASSERT_TRUE(tracer.insert_row_to_buffer(kernel));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::map<uint64_t, std::pair<int64_t, int64_t>> converted;
    int64_t offset = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
      profiler_.stopTraceInternal(edgeAt(timeAt(wallNs())));
      RocprofActivityApi::singleton().processActivities(
          [&converted](const rocprofBase* handed) {
            converted[handed->id] = {static_cast<int64_t>(handed->begin),
                                     static_cast<int64_t>(handed->end)};
            RocprofLogger::destroyRow(handed);
          },
          [](uint64_t, uint64_t, RocLogger::CorrelationDomain) {});
      offset = meanTimeOffset();
      profiler_.resetInternal();
    }
    ASSERT_EQ(converted.size(), kRows);
    for (const auto& [id, monotonic] : monotonicBegins) {
      const auto [start, finish] = converted.at(id);
      // Integer differences: a double cannot tell nanoseconds apart at Unix times.
      EXPECT_LE(std::llabs(start - (static_cast<int64_t>(monotonic) + offset)), row.toleranceNs)
          << id;
      EXPECT_LE(std::llabs(finish - start - static_cast<int64_t>(kDurationNs)), 2) << id;
    }
  }
}

}  // namespace
}  // namespace libtessel::test
