/*
 * Exercises the core's post-processing stage on a FakeGpuProfiler. A fixture configures the core,
 * takes its recursive mutex, starts a trace at kStart, and takes CPU buffers, correlations and
 * scripted GPU records. It then stops at kEnd and processes into a RecordingActivityLogger while a
 * scoped time converter maps counter readings to trace time. Each test checks what reached the
 * writer (call order, rows, spans, events, handed-over buffers), the core's error counters and
 * leftover state, the child sessions' calls, and the captured log. Some tests drive the same
 * start, stop and process sequence by hand on a separate core.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ApproximateClock.h"
#include "CoreTestHelpers.h"
#include "GenericActivityProfiler.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/ThreadUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeGpuProfiler.h"
#include "support/RecordingActivityLogger.h"
#include "support/RecordingProfilerSession.h"

namespace libtessel::test {
namespace {

using Calls = std::vector<std::string>;

// Window edges in nanoseconds. They double as the counter readings of the edges, so with the
// identity converter both clocks agree on the window.
constexpr int64_t kStart = 1000;
constexpr int64_t kEnd = 2000;
// Default selection of activity types; tests that pass narrower text, such as only kernels, check
// what the selection keeps out.
constexpr const char* kSelected =
    "ACTIVITY_TYPES=cpu_op,user_annotation,gpu_user_annotation,kernel,cuda_runtime";

// The core with the counter readings of its window in reach.
class WindowedCore : public FakeGpuProfiler {
 public:
  using GenericActivityProfiler::captureWindowEndTicks_;
  using GenericActivityProfiler::captureWindowStartTicks_;
};

using Converter = std::function<int64_t(uint64_t)>;

// Installs a converter for the scope and puts back the one in force before.
class ScopedTimeConverter {
 public:
  // The converter in force is saved before the new one replaces it; assigning through
  // get_time_converter() swaps it in place.
  explicit ScopedTimeConverter(Converter convert) : saved_(get_time_converter()) {
    get_time_converter() = std::move(convert);
  }
  // Restores the saved converter, so the next test or processing step sees what was in force
  // before this scope.
  ~ScopedTimeConverter() { get_time_converter() = saved_; }
  // Copying is deleted so exactly one object restores the saved converter.
  ScopedTimeConverter(const ScopedTimeConverter&) = delete;
  ScopedTimeConverter& operator=(const ScopedTimeConverter&) = delete;

 private:
  // The converter that was active when this object was constructed.
  Converter saved_;
};

// Identity mapping: a reading of 1000 ticks becomes trace time 1000, so the default window
// [kStart, kEnd] lands on the same numbers on both clocks.
int64_t unchanged(uint64_t ticks) { return static_cast<int64_t>(ticks); }

// One request on a FakeGpuProfiler with the window [kStart, kEnd], processed into a writer.
class PostProcessing : public ::testing::Test {
 protected:
  // Configures first, then takes the core's mutex and keeps it in `lock` for the rest of the test.
  // Every *Internal call after this runs with the mutex held. The start edge carries system time
  // kStart and counter reading kStart.
  void begin(const std::string& text = kSelected) {
    core.configure(*makeConfig(text), nowTime());
    lock = std::unique_lock<std::recursive_mutex>(core.mutex());
    core.startTraceInternal(WindowEdge{atNs(kStart), kStart});
  }
  // The scripted GPU times are on the trace's clock already. By default the window's counter
  // readings land on [kStart, kEnd] there too, through a converter that keeps them as they are.
  void process(uint64_t startTicks = kStart, uint64_t endTicks = kEnd,
               Converter convert = unchanged) {
    // The stop edge takes its counter reading from endTicks, so a test can move the window's end
    // on the trace clock independently of the system-clock end.
    core.stopTraceInternal(WindowEdge{atNs(kEnd), endTicks});
    // The start reading is overwritten after the stop, so a test can place the start on the trace
    // clock without changing what begin() recorded.
    core.captureWindowStartTicks_ = startTicks;
    // The converter is in force only for processTraceInternal and is put back when process
    // returns.
    const ScopedTimeConverter atStop(std::move(convert));
    core.processTraceInternal(writer);
  }
  // Tests add children before begin(), so each child's session sees the trace start. The core
  // takes ownership; the raw pointer stays valid for inspecting the recorded sessions.
  RecordingProfiler* addChild(
      const std::string& name, SessionScript script = {},
      RecordingProfiler::SessionKind kind = RecordingProfiler::SessionKind::kRecording) {
    auto child = std::make_unique<RecordingProfiler>(name, std::set<ActivityType>{}, kind,
                                                     std::move(script));
    RecordingProfiler* raw = child.get();
    core.addChildActivityProfiler(std::move(child));
    return raw;
  }
  // A GPU kernel of correlation id corr on (device 0, stream), launched by CPU op `cpuOp`.
  void addKernel(uint64_t corr, int64_t cpuOp, int64_t start, int64_t end, int64_t stream = 7) {
    core.addCorrelation({corr, cpuOp, CorrelationFlowType::DEFAULT});
    core.addGpuRecord({corr, 0, stream, start, end, ActivityType::CONCURRENT_KERNEL, "kernel"});
  }
  // Device rows other than the process's CPU row, in the order the writer received them.
  std::vector<std::string> gpuRowLabels() const {
    std::vector<std::string> labels;
    for (const auto& [info, time] : writer.deviceInfos) {
      if (info.label != "CPU") {
        labels.push_back(info.label);
      }
    }
    return labels;
  }
  // The i-th CPU buffer handed to the writer with the first trace end. at(0) throws if processing
  // never reached finalizeTrace.
  const CpuTraceBuffer& keptCpuBuffer(size_t i) const {
    return **std::next(writer.traceEnds.at(0).buffers->cpuBuffers.begin(), static_cast<long>(i));
  }

  // Declared first, so it is constructed before the core and captures everything the core logs.
  CapturingLogObserver log;
  WindowedCore core;
  RecordingActivityLogger writer;
  // Declared after core, so it is destroyed first and releases the core's mutex while the core
  // still exists.
  std::unique_lock<std::recursive_mutex> lock;
};

TEST_F(PostProcessing, ReplaysTheTraceInOrder) {
  // The child's session supplies one thread row and one CPU buffer whose span starts at 0.
  SessionScript script;
  script.resourceInfos = {ResourceInfo{900, 900, 90, "session row", ResourceInfo::kThread}};
  script.traceBuffer = [] {
    auto buffer = makeBuffer("session span", {{70}});
    buffer->span.startTime = 0;
    return buffer;
  };
  // Added before begin() so the session takes part in start, stop and processing.
  RecordingProfiler* child = addChild("child", script);
  begin();
  core.transferCpuTrace(
      makeBuffer("step", {{1, 1100, 1200}, {2, 1050, 1500, ActivityType::USER_ANNOTATION}}, 1));
  // Kernel 50 links to op 1 (DEFAULT). The USER correlation on the same id also ties it to the
  // user annotation, op 2.
  addKernel(50, 1, 1300, 1400);
  core.addCorrelation({50, 2, CorrelationFlowType::USER});
  process();

  // Order: trace start, CPU activities, the CPU span, GPU events, rows, device rows, the GPU span
  // and its GPU annotation event, then finalize.
  EXPECT_EQ(collapsed(writer.calls),
            (Calls{"handleTraceStart", "handleActivity", "handleTraceSpan", "handleGenericActivity",
                   "handleResourceInfo", "handleDeviceInfo", "handleTraceSpan",
                   "handleGenericActivity", "finalizeTrace"}));
  // Both CPU ops of "step" are written: the plain op and the user annotation.
  EXPECT_EQ(writer.activities.size(), 2u);
  ASSERT_EQ(writer.genericActivities.size(), 2u);
  EXPECT_EQ(writer.genericActivities[0].name(), "kernel");

  // Rows: the core's thread and stream rows (key order), then the session's.
  ASSERT_EQ(writer.resourceInfos.size(), 3u);
  // The stream row sorts before the thread row of device 100, then the session's row follows.
  EXPECT_EQ(writer.resourceInfos[0].first.name, "stream 7 ");
  EXPECT_EQ(writer.resourceInfos[1].first.deviceId, 100);
  EXPECT_EQ(writer.resourceInfos[2].first.name, "session row");
  for (const auto& [info, time] : writer.resourceInfos) {
    // Every row is stamped with the window start on the trace clock.
    EXPECT_EQ(time, kStart);
  }

  // The GPU span grew to the kernel; the user annotation became one GPU event.
  ASSERT_EQ(writer.spans.size(), 2u);
  const TraceSpan& gpuSpan = writer.spans[1];
  EXPECT_EQ(gpuSpan.prefix, "GPU: ");
  EXPECT_EQ(gpuSpan.name, "step");
  EXPECT_EQ(gpuSpan.opCount, 1);
  // The GPU span takes the only kernel's times, 1300 to 1400, not the CPU span's.
  EXPECT_EQ(gpuSpan.startTime, 1300);
  EXPECT_EQ(gpuSpan.endTime, 1400);
  const GenericTraceActivity& event = writer.genericActivities[1];
  EXPECT_EQ(event.type(), ActivityType::GPU_USER_ANNOTATION);
  // The annotation event keeps the CPU op's id 2 and covers the kernel on stream 7: 1400 − 1300 =
  // 100 ns.
  EXPECT_EQ(event.correlationId(), 2);
  EXPECT_EQ(event.timestamp(), 1300);
  EXPECT_EQ(event.duration(), 100);
  EXPECT_EQ(event.resourceId(), 7);

  const auto session = child->record()->sessions().at(0);
  // The session is started and stopped, then queried for properties and metadata, processed, and
  // finally asked for its device row, rows and buffer, in that order.
  EXPECT_EQ(session->calls(),
            (Calls{"start", "stop", "getDeviceProperties", "getMetadata", "processTrace(4)",
                   "getDeviceInfo", "getResourceInfos", "getTraceBuffer"}));
  // The session sees the system-clock window of the edges.
  EXPECT_EQ(session->window(), std::make_pair(kStart, kEnd));

  ASSERT_EQ(writer.traceEnds.size(), 1u);
  EXPECT_EQ(writer.traceEnds[0].endTime, kEnd);
  EXPECT_EQ(writer.traceEnds[0].config, core.config());
  ASSERT_NE(writer.traceEnds[0].buffers, nullptr);
  // After processing, the core holds no trace buffers and no iteration counters; everything moved
  // to the writer with the trace end.
  EXPECT_EQ(core.traceBuffers_, nullptr);
  EXPECT_TRUE(core.iterationCounters_.empty());
  // The core's own CPU buffer, then the session's, whose span start of 0 was raised to kStart.
  ASSERT_EQ(writer.traceEnds[0].buffers->cpuBuffers.size(), 2u);
  EXPECT_EQ(keptCpuBuffer(1).span.name, "session span");
  EXPECT_EQ(keptCpuBuffer(1).span.startTime, kStart);
  EXPECT_EQ(writer.traceEnds[0].buffers->gpuActivities.size(), 1u);
  // Processing logs two events, one of which is the stage completion below.
  EXPECT_EQ(log.eventCount(), 2);
  EXPECT_EQ(log.messages(STAGE), Calls{"Completed Stage: Post Processing"});
}

TEST_F(PostProcessing, ProcessAndGpuRows) {
  struct Row {
    const char* name;
    const char* extra;
    bool sessionDeviceRow;
    size_t gpuRows;
  };
  // Expected GPU row counts: 16 with device tracing on, none when it is off, and none when a
  // session supplies its own device row.
  for (const Row& row :
       std::vector<Row>{{"device tracing on", "", false, 16},
                        {"device tracing off", "DEVICE_TRACING_ENABLED=false", false, 0},
                        {"a session supplies its own row", "", true, 0}}) {
    SCOPED_TRACE(row.name);
    FakeGpuProfiler core;
    if (row.sessionDeviceRow) {
      SessionScript script;
      script.deviceInfo = DeviceInfo{77, 77, "accelerator", "ACC"};
      core.addChildActivityProfiler(std::make_unique<RecordingProfiler>(
          "child", std::set<ActivityType>{}, RecordingProfiler::SessionKind::kRecording, script));
    }
    // The extra line is appended to the default selection, so the first and third rows configure
    // exactly as the fixture does.
    core.configure(*makeConfig(std::string(kSelected) + "\n" + row.extra), nowTime());
    RecordingActivityLogger writer;
    // This core is local, so the fixture's lock does not cover it; its mutex is taken here for the
    // *Internal calls.
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(WindowEdge{atNs(kStart), kStart});
    core.stopTraceInternal(WindowEdge{atNs(kEnd), kEnd});
    // The rows are written where the trace's clock places the window's start.
    const ScopedTimeConverter atStop(unchanged);
    core.processTraceInternal(writer);

    const std::string processName = libtessel::processName(processId());
    std::vector<DeviceInfo> expected;
    if (row.sessionDeviceRow) {
      // The session's device row comes first, ahead of the process's CPU row.
      expected.push_back({77, 77, "accelerator", "ACC"});
    }
    expected.push_back({processId(), processId(), processName, "CPU"});
    for (int64_t i = 0; i < static_cast<int64_t>(row.gpuRows); ++i) {
      // GPU row i has id i and sort index 5000000 + i; for example, GPU 3 sorts at 5000003.
      expected.push_back({i, 5000000 + i, processName, "GPU " + std::to_string(i)});
    }
    ASSERT_EQ(writer.deviceInfos.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const DeviceInfo& got = writer.deviceInfos[i].first;
      EXPECT_EQ(got.id, expected[i].id);
      EXPECT_EQ(got.sortIndex, expected[i].sortIndex);
      EXPECT_EQ(got.name, expected[i].name);
      EXPECT_EQ(got.label, expected[i].label);
      // Each device row is written at the window start, 1000.
      EXPECT_EQ(writer.deviceInfos[i].second, kStart);
    }
  }
}

TEST_F(PostProcessing, RunningCpuOpsEndAtTheWindowEnd) {
  begin();
  // Ops 1 and 2 have end 0, meaning still running at the stop; op 3 finished at 1200.
  auto buffer = makeBuffer("step", {{1, 1500, 0}, {2, 1600, 0}, {3, 1100, 1200}});
  // Op 2 already carries "finished": true, which processing must keep.
  buffer->activities[1]->metadataMap.try_emplace("finished", std::in_place_type<bool>, true);
  core.transferCpuTrace(std::move(buffer));
  process();

  ASSERT_EQ(writer.activities.size(), 3u);
  // A running op is closed at the window end: op 1 runs 1500 to 2000, a duration of 500.
  EXPECT_EQ(writer.activities[0].timestamp + writer.activities[0].duration, kEnd);
  // A closed running op gains "finished": false unless it already had a value.
  EXPECT_EQ(writer.activities[0].metadataJson, "\"finished\": false");
  EXPECT_EQ(writer.activities[1].timestamp + writer.activities[1].duration, kEnd);
  EXPECT_EQ(writer.activities[1].metadataJson, "\"finished\": true");
  // A finished op keeps its own duration and gains no metadata.
  EXPECT_EQ(writer.activities[2].duration, 100);
  EXPECT_EQ(writer.activities[2].metadataJson, "");
}

TEST_F(PostProcessing, CpuOpWithPidZeroMovesToTheProcess) {
  begin();
  // Both ops claim device 0 on resource 11; the second buffer does the same on resource 12.
  core.transferCpuTrace(makeBuffer(
      "a", {{1, 1, 2, ActivityType::CPU_OP, 0, 11}, {2, 1, 2, ActivityType::CPU_OP, 0, 11}}));
  core.transferCpuTrace(makeBuffer("b", {{3, 1, 2, ActivityType::CPU_OP, 0, 12}}));
  process();

  ASSERT_EQ(writer.activities.size(), 3u);
  for (const RecordedActivity& a : writer.activities) {
    // Every op with pid 0 is moved to this process's id.
    EXPECT_EQ(a.deviceId, processId());
  }
  EXPECT_EQ(log.countContaining("CPU activity with pid 0 detected."), 2u);  // once per buffer
  // The moved ops get a thread row keyed by the process id and their resource.
  EXPECT_EQ(core.resourceInfos_.count({processId(), 11}), 1u);
  EXPECT_EQ(core.cpuActivity(1)->deviceId(), processId());
}

TEST_F(PostProcessing, UnselectedCpuOpIsNotWrittenButStillLinks) {
  // Only kernels are selected, so the CPU op is filtered from the output but stays in the core's
  // maps.
  begin("ACTIVITY_TYPES=kernel");
  core.transferCpuTrace(
      makeBuffer("step", {{1, 1100, 1200, ActivityType::CPU_OP, 100, 11, 31}}, 1));
  addKernel(40, 1, 1300, 1400);
  process();

  EXPECT_TRUE(writer.activities.empty());
  ASSERT_NE(core.cpuActivity(1), nullptr);
  // Kernel 40 still finds op 1 through the correlation map; id 41 has no correlation and finds
  // nothing.
  EXPECT_EQ(core.linkedActivity(40, core.cpuCorrelationMap_), core.cpuActivity(1));
  EXPECT_EQ(core.linkedActivity(41, core.cpuCorrelationMap_), nullptr);
  const ResourceInfo& row = core.resourceInfos_.at({100, 11});
  EXPECT_EQ(row.id, 31);
  EXPECT_EQ(row.sortIndex, 31);
  EXPECT_EQ(row.kind, ResourceInfo::kThread);
  EXPECT_EQ(row.name, "thread 31");  // a thread of another process: known by its id only
}

// Threads that name themselves and hand over CPU operations without registering: each row
// carries the thread's own name while the thread lives, its id once it has gone, and never
// the name of the thread that processes the trace.
TEST_F(PostProcessing, ThreadRowsOfUnregisteredThreadsTakeTheirOwnNames) {
  // Runs once with the workers still alive during processing and once with them joined first.
  for (const bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "threads alive at processing" : "threads gone at processing");
    WindowedCore fresh;
    // Taken before configure, like the fixture; released below so the workers can hand over their
    // buffers.
    std::unique_lock<std::recursive_mutex> held(fresh.mutex());
    fresh.configure(*makeConfig(kSelected), nowTime());
    fresh.startTraceInternal(WindowEdge{atNs(kStart), kStart});

    std::mutex mutex;
    std::condition_variable changed;
    int handedOver = 0;
    bool processed = false;
    std::vector<int64_t> tids(2);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
      // Each worker names itself, records its system thread id as the op's resource, and hands
      // over one buffer. When alive, it blocks until processing is done, so its thread still
      // exists while rows are named.
      workers.emplace_back([&, i] {
        EXPECT_TRUE(setThreadName(fmt::format("worker-{}", i + 1)));
        tids[i] = systemThreadId();
        CpuOp op{i + 1, 1100, 1200};
        op.device = processId();
        op.threadId = threadId();
        op.resource = tids[i];
        fresh.transferCpuTrace(makeBuffer("step", {op}));
        std::unique_lock<std::mutex> guard(mutex);
        ++handedOver;
        changed.notify_all();
        if (alive) {
          changed.wait(guard, [&] { return processed; });
        }
      });
    }
    {
      // The workers take the core's mutex to hand over; this thread lends it while it waits.
      held.unlock();
      // The workers are waited for on a separate mutex; the core's mutex stays free until both
      // buffers are handed over.
      std::unique_lock<std::mutex> guard(mutex);
      changed.wait(guard, [&] { return handedOver == 2; });
    }
    // Joined before processing, so the threads no longer exist when their rows are built.
    if (!alive) {
      for (std::thread& worker : workers) {
        worker.join();
      }
    }
    // Retaken before stop and processing, which run with the core's mutex held.
    held.lock();
    fresh.stopTraceInternal(WindowEdge{atNs(kEnd), kEnd});
    // Places the window start on the trace clock, as process() does in the fixture.
    fresh.captureWindowStartTicks_ = kStart;
    RecordingActivityLogger out;
    {
      const ScopedTimeConverter atStop(unchanged);
      fresh.processTraceInternal(out);
    }
    {
      // Releases the workers that wait for processing; without this, the joins below would hang.
      std::lock_guard<std::mutex> guard(mutex);
      processed = true;
      changed.notify_all();
    }
    if (alive) {
      for (std::thread& worker : workers) {
        worker.join();
      }
    }

    std::map<int64_t, std::string> names;
    for (const auto& [info, time] : out.resourceInfos) {
      if (info.kind == ResourceInfo::kThread) {
        names[info.id] = info.name;
      }
    }
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(names.count(tids[i]), 1u);
      // The processing thread's own name must never leak into a worker's row.
      EXPECT_NE(names[tids[i]], getThreadName());
      EXPECT_EQ(names[tids[i]],
                alive ? fmt::format("worker-{}", i + 1) : fmt::format("thread {}", tids[i]));
    }
  }
}

TEST_F(PostProcessing, GpuActivitiesOutsideTheWindowAreCountedNotWritten) {
  struct Row {
    const char* name;
    int64_t start;
    int64_t end;
    bool inRange;
  };
  // Bounds are inclusive: exactly [kStart, kEnd] is kept, and one nanosecond past either edge is
  // out.
  const std::vector<Row> rows{{"exactly the window", kStart, kEnd, true},
                              {"starts 1 ns early", kStart - 1, kEnd, false},
                              {"ends 1 ns late", kStart, kEnd + 1, false},
                              {"inside", kStart + 10, kStart + 20, true}};
  begin();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Correlation ids 100 to 103 follow the rows, so the written ids name the rows that were kept.
    core.addGpuRecord({100 + i, 0, 7, rows[i].start, rows[i].end});
  }
  process();

  std::vector<int64_t> written;
  for (const GenericTraceActivity& a : writer.genericActivities) {
    written.push_back(a.correlationId());
  }
  // Only rows 0 and 3 survive; rows 1 and 2 are counted below.
  EXPECT_EQ(written, (std::vector<int64_t>{100, 103}));
  EXPECT_EQ(core.errorCounts_.outOfRangeCount, 2);
  EXPECT_TRUE(log.contains("Record counts: Out-of-range = 2,"));
}

// The system clock may step between set-up and stop: GPU work and runtime calls are filtered by
// the window's counter readings through the converter installed at the stop, as their own times
// are, and the trace is written with that window. What the application and the sessions stamped
// with the system clock keeps the edges' system-clock times.
TEST_F(PostProcessing, GpuWorkIsFilteredByTheWindowOnTheTraceClock) {
  // Through the converter passed to process() (+10000), these readings become 15000 and 16000.
  constexpr uint64_t kStartTicks = 5000;
  constexpr uint64_t kEndTicks = 6000;
  constexpr int64_t kTraceStart = 15000;  // the readings through the converter below
  constexpr int64_t kTraceEnd = 16000;
  struct Row {
    const char* name;
    ActivityType type;
    int64_t start;
    int64_t end;
    bool written;
  };
  const std::vector<Row> rows{
      {"kernel on the window by the system clock", ActivityType::CONCURRENT_KERNEL, kStart, kEnd,
       false},
      {"kernel exactly on the trace's window", ActivityType::CONCURRENT_KERNEL, kTraceStart,
       kTraceEnd, true},
      {"kernel 1 ns early", ActivityType::CONCURRENT_KERNEL, kTraceStart - 1, kTraceEnd, false},
      {"kernel 1 ns late", ActivityType::CONCURRENT_KERNEL, kTraceStart, kTraceEnd + 1, false},
      {"call on the window by the system clock", ActivityType::CUDA_RUNTIME, kStart + 100,
       kStart + 200, false},
      {"call inside the trace's window", ActivityType::CUDA_RUNTIME, kTraceStart + 100,
       kTraceStart + 200, true},
  };
  RecordingProfiler* child = addChild("child");
  begin();
  // CPU operations are the application's and are not filtered; one still running at the stop
  // ends where the system clock put the stop.
  core.transferCpuTrace(makeBuffer("step", {{1, 1500, 0}, {2, 50, 60}}));
  // Each record's name is its row's description, so the written names show which rows were kept.
  for (size_t i = 0; i < rows.size(); ++i) {
    core.addGpuRecord({100 + i, 0, 7, rows[i].start, rows[i].end, rows[i].type, rows[i].name});
  }
  // Converter: a reading of 5000 becomes 15000 and 6000 becomes 16000, giving the trace window
  // [15000, 16000].
  process(kStartTicks, kEndTicks,
          [](uint64_t ticks) { return static_cast<int64_t>(ticks) + 10000; });

  std::vector<std::string> written;
  for (const GenericTraceActivity& a : writer.genericActivities) {
    written.push_back(a.name());
  }
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    if (row.written) {
      expected.push_back(row.name);
    }
  }
  EXPECT_EQ(written, expected);
  // Four rows lie outside [15000, 16000]: the two system-clock rows and the two one-nanosecond
  // misses.
  EXPECT_EQ(core.errorCounts_.outOfRangeCount, 4);

  ASSERT_EQ(writer.activities.size(), 2u);
  EXPECT_EQ(writer.activities[0].timestamp + writer.activities[0].duration, kEnd);
  // Op 2 at 50 to 60 lies far outside either window yet is still written.
  EXPECT_EQ(writer.activities[1].timestamp, 50);
  ASSERT_FALSE(writer.resourceInfos.empty());
  for (const auto& [info, time] : writer.resourceInfos) {
    // Rows are stamped at the trace-clock start, 15000, not the system-clock start, 1000.
    EXPECT_EQ(time, kTraceStart);
  }
  ASSERT_FALSE(writer.deviceInfos.empty());
  for (const auto& [info, time] : writer.deviceInfos) {
    EXPECT_EQ(time, kTraceStart);
  }
  // The session's window stays on the system clock.
  EXPECT_EQ(child->record()->sessions().at(0)->window(), std::make_pair(kStart, kEnd));
  ASSERT_EQ(writer.traceEnds.size(), 1u);
  // The trace ends at the converted end reading, 16000.
  EXPECT_EQ(writer.traceEnds[0].endTime, kTraceEnd);
}

TEST_F(PostProcessing, GpuOpBeforeItsRuntimeCallIsCountedAndWarnedTenTimes) {
  begin();
  // Ids 1 to 11 each pair a runtime call at 1100 with a kernel that starts before it.
  for (uint64_t corr = 1; corr <= 11; ++corr) {
    // The second pair is 99 ns apart, the others 10 ns.
    const int64_t gpuStart = corr == 2 ? 1001 : 1090;
    core.addGpuRecord({corr, 0, 7, 1100, 1150, ActivityType::CUDA_RUNTIME, "hipLaunchKernel"});
    core.addGpuRecord(
        {corr, 0, 7, gpuStart, gpuStart + 5, ActivityType::CONCURRENT_KERNEL, "kernel"});
  }
  // Id 12's kernel starts exactly at the call, which is not out of order and is not counted.
  core.addGpuRecord({12, 0, 7, 1100, 1150, ActivityType::CUDA_RUNTIME, "hipLaunchKernel"});
  core.addGpuRecord({12, 0, 7, 1100, 1105, ActivityType::CONCURRENT_KERNEL, "kernel"});
  process();

  // All 11 early kernels are counted, while only the first 10 are warned about below.
  EXPECT_EQ(core.errorCounts_.cpuGpuOutOfOrderCount, 11);
  const auto warnings = log.messages(WARNING);
  std::vector<std::string> orderWarnings;
  std::copy_if(
      warnings.begin(), warnings.end(), std::back_inserter(orderWarnings),
      [](const std::string& w) { return w.find("GPU op timestamp") != std::string::npos; });
  ASSERT_EQ(orderWarnings.size(), 10u);
  // 1100 − 1090 = 10 ns, shown as 0.010us; the warning number (x1) counts warnings so far.
  EXPECT_EQ(orderWarnings[0],
            "(x1) GPU op timestamp (1090) < runtime timestamp (1100) by 0.010us Name: kernel "
            "Device: 0 Stream: 7");
  // 1100 − 1001 = 99 ns, shown as 0.099us.
  EXPECT_EQ(orderWarnings[1],
            "(x2) GPU op timestamp (1001) < runtime timestamp (1100) by 0.099us Name: kernel "
            "Device: 0 Stream: 7");
  EXPECT_EQ(orderWarnings[9].substr(0, 5), "(x10)");
}

// Only a span with GPU operations, some of them in the window, has GPU times. One whose GPU
// work lies outside (launched after the stop, say) has none: its GPU span is not written rather
// than written at time 0.
TEST_F(PostProcessing, GpuSpanAppearsOnlyForBuffersWithGpuWorkInTheWindow) {
  begin();
  // Op 1 has kernel 10 in the window, yet its buffer declares no GPU operations, so it gets no GPU
  // span.
  core.transferCpuTrace(makeBuffer("no gpu ops", {{1, 1100, 1200}}, 0));
  core.transferCpuTrace(makeBuffer("two gpu ops", {{2, 1100, 1200}}, 2));
  // Both kernels of op 3 end after kEnd (2100 and 2300), so neither counts, and this buffer gets
  // no GPU span.
  core.transferCpuTrace(makeBuffer("after the stop", {{3, 1900, 1950}}, 2));
  // Op 4 declares one GPU operation but no kernel ever ran for it.
  core.transferCpuTrace(makeBuffer("never ran", {{4, 1900, 1950}}, 1));
  addKernel(10, 1, 1300, 1400);
  addKernel(20, 2, 1500, 1600);
  // The span of "two gpu ops" runs from the earliest start among its kernels to the latest end:
  // 1250 from kernel 21, 1600 from kernel 20.
  addKernel(21, 2, 1250, 1550);
  addKernel(30, 3, 1990, 2100);
  addKernel(31, 3, 2200, 2300);
  process();

  std::vector<TraceSpan> gpuSpans;
  std::copy_if(writer.spans.begin(), writer.spans.end(), std::back_inserter(gpuSpans),
               [](const TraceSpan& s) { return s.prefix == "GPU: "; });
  ASSERT_EQ(gpuSpans.size(), 1u);
  EXPECT_EQ(gpuSpans[0].name, "two gpu ops");
  EXPECT_EQ(gpuSpans[0].startTime, 1250);
  EXPECT_EQ(gpuSpans[0].endTime, 1600);
  // Kernels 30 and 31 are the two out-of-range records.
  EXPECT_EQ(core.errorCounts_.outOfRangeCount, 2);
}

// GPU correlation ids are 64-bit: ids past 2^31 must still find their CPU operation.
TEST_F(PostProcessing, LargeGpuCorrelationIdsLink) {
  begin();
  core.transferCpuTrace(makeBuffer("step", {{1, 1100, 1200}}, 1));
  // 2^31 + 5 = 2147483653, one past what a 32-bit signed id can hold, plus 4.
  const uint64_t large = (uint64_t{1} << 31) + 5;
  addKernel(large, 1, 1300, 1400);
  process();

  EXPECT_EQ(core.linkedActivity(static_cast<int64_t>(large), core.cpuCorrelationMap_),
            core.cpuActivity(1));
  ASSERT_EQ(writer.genericActivities.size(), 1u);
  EXPECT_EQ(writer.genericActivities[0].linkedActivity(), core.cpuActivity(1));
  // The last span written is the GPU span, which starts at the kernel.
  EXPECT_EQ(writer.spans.back().startTime, 1300);
}

TEST_F(PostProcessing, UserAnnotationEventsPerStream) {
  begin();
  auto buffer =
      makeBuffer("step", {{1, 1000, 1900, ActivityType::USER_ANNOTATION, 100, 11, 21, "region"},
                          {2, 1000, 1900, ActivityType::USER_ANNOTATION, 100, 11, 21, "spanless"}});
  // The second annotation has no span; its GPU event must still get one.
  buffer->activities[1]->span = nullptr;
  core.transferCpuTrace(std::move(buffer));
  // Ids 10 and 11 tie "region" to two kernels on stream 7; id 12 ties it to one on stream 8.
  for (const auto& [corr, stream, start, end] :
       std::vector<std::tuple<uint64_t, int64_t, int64_t, int64_t>>{
           {10, 7, 1300, 1400}, {11, 7, 1200, 1350}, {12, 8, 1500, 1600}}) {
    core.addCorrelation({corr, 1, CorrelationFlowType::USER});
    core.addGpuRecord({corr, 0, stream, start, end});
  }
  core.addCorrelation({13, 2, CorrelationFlowType::USER});
  core.addGpuRecord({13, 0, 9, 1700, 1800});
  process();

  std::vector<const GenericTraceActivity*> events;
  for (const GenericTraceActivity& a : writer.genericActivities) {
    if (a.type() == ActivityType::GPU_USER_ANNOTATION) {
      events.push_back(&a);
    }
  }
  ASSERT_EQ(events.size(), 3u);  // streams 7, 8 of "region", stream 9 of "spanless"
  EXPECT_EQ(events[0]->name(), "region");
  EXPECT_EQ(events[0]->resourceId(), 7);
  // On stream 7 the event runs from the earliest start (1200, id 11) to the latest end (1400, id
  // 10).
  EXPECT_EQ(events[0]->timestamp(), 1200);
  EXPECT_EQ(events[0]->timestamp() + events[0]->duration(), 1400);
  EXPECT_EQ(events[1]->resourceId(), 8);
  EXPECT_EQ(events[1]->timestamp(), 1500);
  EXPECT_EQ(events[2]->name(), "spanless");
  ASSERT_NE(events[2]->traceSpan(), nullptr);
  // The spanless annotation's event is given a span named "Unknown".
  EXPECT_EQ(events[2]->traceSpan()->name, "Unknown");
}

TEST_F(PostProcessing, UserAnnotationEventsNeedTheirKindSelected) {
  // gpu_user_annotation is not selected, so no GPU annotation events may appear even though the
  // USER correlation exists.
  begin("ACTIVITY_TYPES=user_annotation,kernel");
  core.transferCpuTrace(makeBuffer("step", {{1, 1000, 1900, ActivityType::USER_ANNOTATION}}));
  core.addCorrelation({10, 1, CorrelationFlowType::USER});
  core.addGpuRecord({10, 0, 7, 1300, 1400});
  process();
  for (const GenericTraceActivity& a : writer.genericActivities) {
    EXPECT_NE(a.type(), ActivityType::GPU_USER_ANNOTATION);
  }
}

TEST_F(PostProcessing, DevicePropertiesAndMetadataFromSessions) {
  SessionScript first;
  first.deviceProperties = "{\"id\": 9}";
  // Both sessions set "shared"; the second session's value must win, while "only_first" survives
  // from the first.
  first.metadata = {{"shared", "\"first\""}, {"only_first", "1"}};
  SessionScript second;
  second.deviceProperties = "{\"id\": 9}";
  second.metadata = {{"shared", "\"second\""}};
  addChild("first", first);
  addChild("second", second);
  // A session of the pure-only kind is processed with a different argument, checked at the end.
  RecordingProfiler* pure = addChild("pure", {}, RecordingProfiler::SessionKind::kPureOnly);
  // Version metadata set on the core is merged into the trace-start metadata.
  core.versionMetadata_["hip_runtime_version"] = "60000000";
  begin();
  core.addMetadata("with_stack", "true");
  core.addMetadata("unlisted", "1");
  process();

  ASSERT_EQ(writer.traceStarts.size(), 1u);
  EXPECT_EQ(writer.traceStarts[0].deviceProperties, "{\"id\": 9}");
  const auto& metadata = writer.traceStarts[0].metadata;
  EXPECT_EQ(metadata.at("shared"), "\"second\"");
  EXPECT_EQ(metadata.at("only_first"), "1");
  EXPECT_EQ(metadata.at("hip_runtime_version"), "60000000");
  // Of the two added keys, only "with_stack" is reported to the log's metadata.
  EXPECT_EQ(log.metadata(),
            (std::vector<std::pair<std::string, std::string>>{{"with_stack", "true"}}));
  EXPECT_EQ(pure->record()->sessions().at(0)->count("processTrace(1)"), 1u);
}

TEST_F(PostProcessing, NoGpuAndNoSessionsGiveNoDeviceProperties) {
  begin();
  process();
  ASSERT_EQ(writer.traceStarts.size(), 1u);
  // With no GPU records and no sessions, the device properties are empty.
  EXPECT_EQ(writer.traceStarts[0].deviceProperties, "");
  const auto warnings = log.messages(WARNING);
  EXPECT_EQ(warnings, (Calls{"GPU trace is empty!",
                             "No Valid Trace Events (CPU/GPU) found. Outputting empty trace."}));
  // Even an empty trace ends with finalizeTrace.
  EXPECT_EQ(writer.calls.back(), "finalizeTrace");
}

TEST_F(PostProcessing, RowsCarryIntoLaterTraces) {
  // A thread registered before any trace, so its row exists independently of trace data.
  core.recordThreadInfo(501, 5, 100);
  begin();
  core.transferCpuTrace(makeBuffer("step", {{1, 1100, 1200}}));
  core.addGpuRecord({9, 0, 7, 1300, 1400});
  process();
  // The fixture's lock is released only after the reset; the second trace then takes the mutex
  // with its own guard.
  core.resetInternal();
  lock.unlock();
  const size_t firstRows = writer.resourceInfos.size();
  // Three rows: the registered thread, the CPU op's thread and the GPU stream.
  EXPECT_EQ(firstRows, 3u);

  RecordingActivityLogger second;
  core.configure(*makeConfig(kSelected), nowTime());
  std::lock_guard<std::recursive_mutex> guard(core.mutex());
  core.startTraceInternal(WindowEdge{atNs(kStart), kStart});
  core.stopTraceInternal(WindowEdge{atNs(kEnd), kEnd});
  // The second trace records nothing, yet the same rows come out in the same order.
  core.processTraceInternal(second);
  ASSERT_EQ(second.resourceInfos.size(), firstRows);
  for (size_t i = 0; i < firstRows; ++i) {
    EXPECT_EQ(second.resourceInfos[i].first.name, writer.resourceInfos[i].first.name);
    EXPECT_EQ(second.resourceInfos[i].first.id, writer.resourceInfos[i].first.id);
  }
}

TEST_F(PostProcessing, SecondProcessingOnlyWarns) {
  begin();
  core.transferCpuTrace(makeBuffer("step", {{1, 1100, 1200}}));
  process();
  RecordingActivityLogger again;
  // Buffers were handed over by the first processing, so this call writes nothing.
  core.processTraceInternal(again);
  EXPECT_TRUE(again.calls.empty());
  EXPECT_TRUE(log.contains("No trace buffers to process - skipping"));
  // The completion stage is logged for the skipped run too.
  EXPECT_EQ(log.messages(STAGE),
            (Calls{"Completed Stage: Post Processing", "Completed Stage: Post Processing"}));
}

TEST_F(PostProcessing, EmptyCpuBufferIsSkippedButHandedOver) {
  begin();
  // A buffer with no activities but a declared GPU operation count of 3.
  core.transferCpuTrace(makeBuffer("empty", {}, 3));
  process();
  EXPECT_TRUE(log.contains("CPU trace is empty!"));
  EXPECT_TRUE(writer.spans.empty());
  ASSERT_EQ(writer.traceEnds.size(), 1u);
  // The empty buffer still travels to the writer with the trace end.
  EXPECT_EQ(writer.traceEnds[0].buffers->cpuBuffers.size(), 1u);
}

}  // namespace
}  // namespace libtessel::test
