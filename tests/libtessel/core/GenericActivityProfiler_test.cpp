/*
 * Exercises GenericActivityProfiler through FakeGpuProfiler, which records each GPU hook it calls,
 * and through RecordingProfiler children whose sessions log every call they receive. Most tests
 * configure the core from request text, then drive startTraceInternal, stopTraceInternal,
 * processTraceInternal and resetInternal in that order while holding the core's recursive mutex.
 * They compare the recorded hooks, session calls, log lines and window fields with the values each
 * request should produce. The clock tests shape or stall the system clock and check the converter
 * and monotonic points that the set-up and the stop install, and that a step warning appears at
 * most once. Table-driven tests wrap each row in SCOPED_TRACE so a failure names its row.
 */
#include "GenericActivityProfiler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApproximateClock.h"
#include "CoreTestHelpers.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeGpuProfiler.h"
#include "support/RecordingActivityLogger.h"
#include "support/RecordingProfilerSession.h"
#include "support/ScopedClockStall.h"
#include "support/ScopedLogLevels.h"
#include "support/ScopedSystemClock.h"

namespace libtessel::test {
namespace {

using Calls = std::vector<std::string>;

// Shared request: a 300 ms time window for CPU ops and kernels. The child-profiler test expects
// these two names to arrive as CPU_OP and CONCURRENT_KERNEL, and rows append further request lines
// after a newline.
constexpr const char* kGpuRequest = "ACTIVITIES_DURATION_MSECS=300\nACTIVITY_TYPES=cpu_op,kernel";

// Gives the core ownership of a new RecordingProfiler and returns a raw pointer for inspection.
// The pointer is only usable while the core still holds the child, so each test reads it within
// the core's lifetime. kind chooses whether the child opens a session (kRecording) or is
// configured but declines to run (kNone).
RecordingProfiler* addChild(
    GenericActivityProfiler& core, const std::string& name,
    RecordingProfiler::SessionKind kind = RecordingProfiler::SessionKind::kRecording) {
  auto child = std::make_unique<RecordingProfiler>(name, std::set<ActivityType>{}, kind);
  // Read before the move, while child still owns the object.
  RecordingProfiler* raw = child.get();
  core.addChildActivityProfiler(std::move(child));
  return raw;
}

// Client whose prepare, start and stop calls are logged in order. prepare's five flags are
// formatted back to back, so true, false, true, false, true becomes "prepare
// truefalsetruefalsetrue". The memory-profile hooks do nothing.
class RecordingClient : public ClientInterface {
 public:
  void init() override {}
  void prepare(bool a, bool b, bool c, bool d, bool e) override {
    calls.push_back(fmt::format("prepare {}{}{}{}{}", a, b, c, d, e));
  }
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void startMemoryProfile() override {}
  void stopMemoryProfile() override {}
  void exportMemoryProfile(const std::string&) override {}

  Calls calls;
};

// Shows that only a request with device tracing on, on a core with GPU hooks, runs the GPU hooks.
// "no GPU found" runs the same set-up hooks yet reports tracing inactive, so its stop disables
// nothing and its reset clears nothing.
TEST(GenericActivityProfiler, HooksFollowTheRequest) {
  // Each row: the hooks that set-up, stop, processing and reset call.
  struct Row {
    const char* name;
    bool cpuOnly;
    const char* extra;
    bool noGpu;
    Calls onConfigure;
    bool gpuActive;
    Calls onStop;
    Calls onReset;
  };
  // Reset's hooks when GPU tracing was active: the same clearing pair that opens the set-up.
  const Calls clear{"clearGpuActivities", "onResetTraceData"};
  for (const Row& row : std::vector<Row>{
           {"device tracing on",
            false,
            "",
            false,
            {"clearGpuActivities", "onResetTraceData", "setMaxGpuBufferSize 134217728",
             "enableGpuTracing"},
            true,
            {"disableGpuTracing"},
            clear},
           {"device tracing off", false, "DEVICE_TRACING_ENABLED=false", false, {}, false, {}, {}},
           {"cpu-only core", true, "", false, {}, false, {}, {}},
           {"no GPU found by the hook",
            false,
            "",
            true,
            {"clearGpuActivities", "onResetTraceData", "setMaxGpuBufferSize 134217728",
             "enableGpuTracing"},
            false,
            {},
            {}}}) {
    SCOPED_TRACE(row.name);
    // noGpu is set before configure because configure is where the set-up hooks run.
    FakeGpuProfiler core(row.cpuOnly);
    core.noGpu = row.noGpu;
    // kGpuRequest and the row's extra line are joined by a newline; an empty extra leaves the base
    // request unchanged.
    core.configure(*makeConfig(std::string(kGpuRequest) + "\n" + row.extra), nowTime());
    EXPECT_EQ(core.hookCalls(), row.onConfigure);
    EXPECT_EQ(core.isGpuTracingActive(), row.gpuActive);

    // The lock stays held until the end of this row's iteration. It is a recursive_mutex, so the
    // core may lock it again on this thread.
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    // Drops the set-up's hooks so that only what start and stop call is compared.
    core.clearHookCalls();
    core.startTraceInternal(edgeAt(nowTime()));
    core.stopTraceInternal(edgeAt(nowTime()));
    EXPECT_EQ(core.hookCalls(), row.onStop);
    // Whatever the row, the stop leaves GPU tracing inactive.
    EXPECT_FALSE(core.isGpuTracingActive());

    core.clearHookCalls();
    RecordingActivityLogger writer;
    core.processTraceInternal(writer);
    // processGpuActivities is expected only when configure left tracing active; onFinalizeTrace is
    // expected in every row.
    const Calls processing =
        row.gpuActive ? Calls{"processGpuActivities", "onFinalizeTrace"} : Calls{"onFinalizeTrace"};
    EXPECT_EQ(core.hookCalls(), processing);

    core.clearHookCalls();
    core.resetInternal();
    EXPECT_EQ(core.hookCalls(), row.onReset);
  }
}

// Two request forms produce different window lines. In both, REQUEST_TRACE_ID and
// REQUEST_GROUP_TRACE_ID reach the log observer.
TEST(GenericActivityProfiler, ConfigureLogsTheWindowAndTellsObservers) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> infos;
  };
  // For the iteration request, a start at iteration 5 with 3 iterations gives an end at 5 + 3 = 8.
  // The expected strings must match exactly, character for character.
  for (const Row& row : std::vector<Row>{
           {"time request",
            "ACTIVITIES_DURATION_MSECS=300\nACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=64",
            {"GPU-only tracing for 300ms", "Enabling GPU tracing with max buffer size 64MB)"}},
           {"iteration request",
            "PROFILE_START_ITERATION=5\nACTIVITIES_ITERATIONS=3",
            {"GPU-only tracing for 3 iterations", "Tracing starting on iteration = 5",
             "Tracing will end on iteration = 8"}}}) {
    SCOPED_TRACE(row.name);
    CapturingLogObserver log;
    FakeGpuProfiler core;
    core.configure(
        *makeConfig(std::string(row.text) + "\nREQUEST_TRACE_ID=t1\nREQUEST_GROUP_TRACE_ID=g1"),
        nowTime());
    // Only INFO messages are searched, so lines logged at other levels cannot satisfy an
    // expectation.
    const auto infos = log.messages(INFO);
    for (const std::string& info : row.infos) {
      // The check ignores order: each expected line only has to appear somewhere among the INFO
      // messages.
      EXPECT_NE(std::find(infos.begin(), infos.end(), info), infos.end()) << info;
    }
    EXPECT_EQ(log.traceId(), "t1");
    EXPECT_EQ(log.groupTraceId(), "g1");
  }
}

TEST(GenericActivityProfiler, TimeRequestWindowIsLoggedInSeconds) {
  CapturingLogObserver log;
  FakeGpuProfiler core;
  const auto config = makeConfig("ACTIVITIES_DURATION_MSECS=4000");
  const auto start = config->profileStartTime();
  // Set-up happens 7 s before the config's start. The log therefore says the trace starts in 7 s
  // and ends 7 + 4000 ms / 1000 = 11 s from now.
  core.configure(*config, start - std::chrono::seconds(7));
  const auto infos = log.messages(INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Tracing starting in 7s"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Tracing will end in 11s"), infos.end());
}

// The id comes from the daemon: it must always yield a JSON string that reads back as the id.
TEST(GenericActivityProfiler, TraceIdMetadataIsAJsonString) {
  struct Row {
    const char* name;
    std::string id;
    std::string stored;
  };
  for (const Row& row : std::vector<Row>{{"plain", "abc", "\"abc\""},
                                         {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                         {"control character", "x\ty", "\"x\\u0009y\""}}) {
    SCOPED_TRACE(row.name);
    FakeGpuProfiler core;
    auto config = makeConfig("");
    // The id is fed through parse rather than makeConfig. ASSERT stops the row if the line is
    // rejected.
    ASSERT_TRUE(config->parse("REQUEST_TRACE_ID=" + row.id));
    core.configure(*config, nowTime());
    // metadata_ is read under the core's mutex.
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    ASSERT_EQ(core.metadata_.count("trace_id"), 1u);
    EXPECT_EQ(core.metadata_.at("trace_id"), row.stored);
    EXPECT_EQ(nlohmann::json::parse(core.metadata_.at("trace_id")).get<std::string>(), row.id);
  }

  // Without REQUEST_TRACE_ID, configure adds no trace_id entry at all.
  FakeGpuProfiler core;
  core.configure(*makeConfig(""), nowTime());
  EXPECT_EQ(core.metadata_.count("trace_id"), 0u);
}

// Every child gets the request's window and activity types, whether or not it runs. Only a running
// child's session follows the core's start, stop and reset.
TEST(GenericActivityProfiler, ChildProfilersGetTheRequestAndSessionsFollowTheWindow) {
  CapturingLogObserver log;
  FakeGpuProfiler core;
  RecordingProfiler* running = addChild(core, "alpha");
  // A kNone child is configured like the others but opens no session, as the "Not running" line
  // and its empty session list show.
  RecordingProfiler* idle = addChild(core, "beta", RecordingProfiler::SessionKind::kNone);
  const auto config = makeConfig(kGpuRequest);
  core.configure(*config, nowTime());

  for (RecordingProfiler* child : {running, idle}) {
    const auto configures = child->record()->configures();
    ASSERT_EQ(configures.size(), 1u);
    EXPECT_TRUE(configures[0].withWindow);
    // The child's start time is the config's start time-point count divided by 1000000, compared
    // as an integer.
    EXPECT_EQ(configures[0].startTimeMs,
              config->profileStartTime().time_since_epoch().count() / 1000000);
    EXPECT_EQ(configures[0].durationMs, 300);
    EXPECT_EQ(configures[0].activityTypes,
              (std::set<ActivityType>{ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL}));
    // Each child receives the core's own config, not a separate parse of the request.
    EXPECT_EQ(configures[0].config, core.config());
  }
  const auto infos = log.messages(INFO);
  for (const char* line : {"[Profiler = alpha] Evaluating whether to run child profiler.",
                           "[Profiler = alpha] Running child profiler alpha for 300 ms",
                           "[Profiler = beta] Not running child profiler."}) {
    EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
  }
  ASSERT_EQ(running->record()->sessions().size(), 1u);
  EXPECT_TRUE(idle->record()->sessions().empty());

  // The session is copied out before reset so that its destruction at reset still shows in its
  // call log as ~session.
  const auto session = running->record()->sessions()[0];
  {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    core.stopTraceInternal(edgeAt(nowTime()));
    core.resetInternal();
  }
  // One start, one stop, then the session ends with the core's reset.
  EXPECT_EQ(session->calls(), (Calls{"start", "stop", "~session"}));
}

// Correlation pushes and pops always reach the core's hooks, but reach only the sessions that
// exist at the time of the call.
TEST(GenericActivityProfiler, CorrelationIdsReachTheHookAndEverySession) {
  FakeGpuProfiler core;
  RecordingProfiler* first = addChild(core, "first");
  RecordingProfiler* second = addChild(core, "second");
  // This push is counted by the hook's pushes but is seen by no session, because sessions only
  // appear at configure.
  core.pushCorrelationId(1);  // before any session exists
  core.configure(*makeConfig(kGpuRequest), nowTime());
  core.pushCorrelationId(7);
  core.pushUserCorrelationId(8);
  core.popUserCorrelationId();
  core.popCorrelationId();

  // pushes is 2 for ids 1 and 7, while each session saw only 7.
  EXPECT_EQ(core.pushes, 2);
  EXPECT_EQ(core.pops, 1);
  EXPECT_EQ(core.userPushes, 1);
  EXPECT_EQ(core.userPops, 1);
  for (RecordingProfiler* child : {first, second}) {
    const auto session = child->record()->sessions().at(0);
    EXPECT_EQ(session->calls(), (Calls{"pushCorrelationId", "pushUserCorrelationId",
                                       "popUserCorrelationId", "popCorrelationId"}));
    // Each of the two sessions receives the same ids, in the same order, as the core.
    EXPECT_EQ(session->correlationIds(), std::vector<uint64_t>{7});
    EXPECT_EQ(session->userCorrelationIds(), std::vector<uint64_t>{8});
  }

  // The session is kept past reset to show that it is detached rather than still called.
  const auto session = first->record()->sessions().at(0);
  {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.resetInternal();
  }
  // After reset the push still reaches the hook (pushes rises to 3), but the kept session's push
  // count stays at 1.
  core.pushCorrelationId(9);
  EXPECT_EQ(session->count("pushCorrelationId"), 1u);
  EXPECT_EQ(core.pushes, 3);
}

// A dynamic toggle switches child sessions and GPU tracing in a fixed order, and a toggle to the
// current state does nothing.
TEST(GenericActivityProfiler, ToggleSwitchesSessionsAndGpuInOrder) {
  FakeGpuProfiler core;
  RecordingProfiler* child = addChild(core, "child");
  core.configure(*makeConfig(kGpuRequest), nowTime());
  const auto session = child->record()->sessions().at(0);
  size_t sessionTogglesAtDisable = 0;
  // Records how many toggles the session had received when disableGpuTracing ran. A value of 1
  // proves the session is switched off before the GPU.
  core.onHook = [&](const std::string& hook) {
    if (hook == "disableGpuTracing") {
      sessionTogglesAtDisable = session->toggles().size();
    }
  };
  core.clearHookCalls();

  core.toggleCollectionDynamic(true);  // already on
  EXPECT_TRUE(core.hookCalls().empty());
  EXPECT_TRUE(session->toggles().empty());

  core.toggleCollectionDynamic(false);
  // Disabling calls disableGpuTracing and then synchronizeGpuDevice. Enabling reverses the pair
  // and synchronizes before enableGpuTracing.
  EXPECT_EQ(core.hookCalls(), (Calls{"disableGpuTracing", "synchronizeGpuDevice"}));
  EXPECT_EQ(sessionTogglesAtDisable, 1u);
  // collectionEnabled_ tracks the toggle's state and is false after disabling.
  EXPECT_FALSE(core.collectionEnabled_);

  core.clearHookCalls();
  core.toggleCollectionDynamic(true);
  EXPECT_EQ(core.hookCalls(), (Calls{"synchronizeGpuDevice", "enableGpuTracing"}));
  // The session saw exactly one false and then one true; the redundant first toggle added nothing.
  EXPECT_EQ(session->toggles(), (std::vector<bool>{false, true}));
}

// A CPU buffer joins the trace from the start until the reset. It is ignored before configure,
// between configure and start, and after reset, but one arriving after the stop is still kept.
TEST(GenericActivityProfiler, CpuSpansJoinOnlyWhileTheWindowIsOpen) {
  FakeGpuProfiler core;
  core.transferCpuTrace(makeBuffer("before configure", {{1}}));
  core.configure(*makeConfig(kGpuRequest), nowTime());
  core.transferCpuTrace(makeBuffer("before start", {{2}}));
  std::lock_guard<std::recursive_mutex> guard(core.mutex());
  core.startTraceInternal(edgeAt(nowTime()));
  // Two spans with the same name are numbered 0 and 1. The later "after stop" span has a new name
  // and starts again at 0.
  core.transferCpuTrace(makeBuffer("step", {{3}}));
  core.transferCpuTrace(makeBuffer("step", {{4}}));
  // A null buffer is accepted and adds nothing to cpuBuffers.
  core.transferCpuTrace(nullptr);
  core.stopTraceInternal(edgeAt(nowTime()));
  core.transferCpuTrace(makeBuffer("after stop", {{5}}));

  std::vector<std::pair<std::string, int32_t>> joined;
  for (const auto& buffer : core.traceBuffers_->cpuBuffers) {
    joined.emplace_back(buffer->span.name, buffer->span.iteration);
  }
  EXPECT_EQ(joined, (std::vector<std::pair<std::string, int32_t>>{
                        {"step", 0}, {"step", 1}, {"after stop", 0}}));

  // Still under the guard taken above; reset frees traceBuffers_.
  core.resetInternal();
  core.transferCpuTrace(makeBuffer("after reset", {{6}}));
  // With no buffers after reset, the transfer has nowhere to go and traceBuffers_ stays null.
  EXPECT_EQ(core.traceBuffers_, nullptr);
}

TEST(GenericActivityProfiler, IterationCountersRestartOnlyAfterProcessing) {
  FakeGpuProfiler core;
  // Runs a whole trace and returns the iteration number of its single "step" span. Processing is
  // optional, which imitates a cancelled trace.
  auto runTrace = [&](bool process) {
    core.configure(*makeConfig(kGpuRequest), nowTime());
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    core.transferCpuTrace(makeBuffer("step", {{1}}));
    const int32_t iteration = core.traceBuffers_->cpuBuffers.back()->span.iteration;
    core.stopTraceInternal(edgeAt(nowTime()));
    if (process) {
      RecordingActivityLogger writer;
      core.processTraceInternal(writer);
    }
    core.resetInternal();
    return iteration;
  };
  // Processing restarts the per-name counter. The first trace gives 0 and is processed; the second
  // gives 0 but is not processed, so the third continues at 1; processing the third brings the
  // fourth back to 0.
  EXPECT_EQ(runTrace(true), 0);
  EXPECT_EQ(runTrace(false), 0);  // cancelled: the counter keeps running
  EXPECT_EQ(runTrace(true), 1);
  EXPECT_EQ(runTrace(true), 0);
}

// A registered client is prepared at configure with the five PROFILE_ flags in the order given,
// then stopped by collectTrace. With a client present, no "GPU-only tracing" line is logged.
TEST(GenericActivityProfiler, ClientIsPreparedAndStopped) {
  RecordingClient client;
  api().registerClient(&client);
  CapturingLogObserver log;
  FakeGpuProfiler core;
  core.configure(*makeConfig("PROFILE_REPORT_INPUT_SHAPES=true\nPROFILE_PROFILE_MEMORY=false\n"
                             "PROFILE_WITH_STACK=true\nPROFILE_WITH_FLOPS=false\n"
                             "PROFILE_WITH_MODULES=true"),
                 nowTime());
  core.collectTrace(true, edgeAt(nowTime()));
  EXPECT_EQ(client.calls, (Calls{"prepare truefalsetruefalsetrue", "stop"}));
  EXPECT_FALSE(log.contains("GPU-only tracing"));
  // api() outlives this test while client is a local, so it must be unregistered before client
  // goes out of scope.
  api().registerClient(nullptr);
}

TEST(GenericActivityProfiler, CollectTraceReportsAGpuTracerThatStoppedEarly) {
  struct Case {
    const char* name;
    const char* extraConfig;
    bool stopped;
    std::vector<std::string> warnings;
  };
  // The zero-row warning appears only when the tracer stopped early and ROCTRACER_MAX_EVENTS is 0.
  // A running tracer with the same zero limit warns nothing.
  const Case cases[] = {
      {"running", "", false, {}},
      {"stopped", "", true, {}},
      {"row limit 0, running", "\nROCTRACER_MAX_EVENTS=0", false, {}},
      {"row limit 0, stopped",
       "\nROCTRACER_MAX_EVENTS=0",
       true,
       {"GPU tracing keeps no events: ROCTRACER_MAX_EVENTS is 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stopped = c.stopped;
    CapturingLogObserver log;
    FakeGpuProfiler core;
    core.configure(*makeConfig(std::string("ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=32") + c.extraConfig),
                   nowTime());
    // Set after configure, so that configure's own warnings can be shown to be empty first.
    core.gpuCollectionStopped = stopped;
    EXPECT_EQ(log.messages(WARNING), std::vector<std::string>{});
    // The edge's time of 12345 ns must become captureWindowEnd_ unchanged.
    core.collectTrace(true, edgeAt(atNs(12345)));
    EXPECT_EQ(core.errorCounts_.gpuStoppedEarly, stopped);
    // A tracer that stopped early gives exactly one error, and it names the configured 32 MB
    // buffer.
    EXPECT_EQ(log.messages(ERROR).size(), stopped ? 1u : 0u);
    if (stopped) {
      EXPECT_EQ(log.messages(ERROR)[0],
                "State: CollectTrace stopped by GPU profiler. (Buffer size configured is 32MB)");
    }
    EXPECT_EQ(log.messages(WARNING), c.warnings);
    // Whatever the case, collection ends with a single STAGE line.
    EXPECT_EQ(log.messages(STAGE), std::vector<std::string>{"Completed Stage: Collection"});
    EXPECT_EQ(core.captureWindowEnd_, 12345);
    EXPECT_FALSE(core.isGpuTracingActive());
  }
}

// The core's counter readings at the window's edges.
class CountingCore : public FakeGpuProfiler {
 public:
  using GenericActivityProfiler::captureWindowEndTicks_;
  using GenericActivityProfiler::captureWindowStartTicks_;
};

// The window's edges are the readings the request took where it decided, whichever way the
// stop comes: the stop reads no clock of its own. The next set-up forgets them.
TEST(GenericActivityProfiler, WindowEdgesAreTheRequestsReadingsUntilTheNextSetUp) {
  // The start and stop edges use distinct times (1000 and 2000 ns) and tick readings (111 and
  // 222), so every stored field can be traced to the edge it came from.
  static constexpr WindowEdge kStartEdge{TimePoint(std::chrono::nanoseconds(1000)), 111};
  static constexpr WindowEdge kStopEdge{TimePoint(std::chrono::nanoseconds(2000)), 222};
  struct Row {
    const char* name;
    std::function<void(CountingCore&)> stop;
  };
  // A direct stop and an on-demand collection must store the stop edge exactly as given, without a
  // clock read of their own.
  for (const Row& row : std::vector<Row>{
           {"stop", [](CountingCore& core) { core.stopTraceInternal(kStopEdge); }},
           {"collection ended", [](CountingCore& core) { core.collectTrace(true, kStopEdge); }}}) {
    SCOPED_TRACE(row.name);
    CountingCore core;
    core.configure(*makeConfig(kGpuRequest), nowTime());
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(kStartEdge);
    row.stop(core);
    EXPECT_EQ(core.captureWindowStartTicks_, 111u);
    EXPECT_EQ(core.captureWindowEndTicks_, 222u);
    EXPECT_EQ(core.captureWindowStart_, 1000);
    EXPECT_EQ(core.captureWindowEnd_, 2000);

    // Reset followed by a new configure must zero both tick readings, so that no reading carries
    // over into the next trace.
    core.resetInternal();
    core.configure(*makeConfig(kGpuRequest), nowTime());
    EXPECT_EQ(core.captureWindowStartTicks_, 0u);
    EXPECT_EQ(core.captureWindowEndTicks_, 0u);
  }
}

// Over a trace, from set-up to stop, a system clock that runs at another rate than the monotonic
// clock by what a slew can do keeps the stop's calibration; one that moved further stepped: the
// set-up's line stays, so that the step does not become a rate, and one WARNING names it.
TEST(GenericActivityProfiler, StepOfTheSystemClockKeepsTheSetUpLineAndIsNamed) {
  // Long enough that a loaded machine still sets up before the step.
  constexpr int64_t kTraceNs = 100000000;
  struct Row {
    const char* name;
    ScopedSystemClock::Shape shape;
    const char* warning;  // null: no step
  };
  // The rate rows show that 0.5% and 8% fast keep the stop's calibration, while 12% fast counts as
  // a step. The ±2 s rows step halfway through the 100 ms trace and must be named in ms with their
  // sign.
  const std::vector<Row> rows{
      {"steady", {}, nullptr},
      {"0.5% fast", {.fastPpm = 5000}, nullptr},
      {"8% fast", {.fastPpm = 80000}, nullptr},
      {"12% fast", {.fastPpm = 120000}, "System clock stepped by "},
      {"+2 s", {.stepAfterNs = kTraceNs / 2, .stepNs = 2000000000}, "stepped by 2000 ms"},
      {"-2 s", {.stepAfterNs = kTraceNs / 2, .stepNs = -2000000000}, "stepped by -2000 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CapturingLogObserver log;
    FakeGpuProfiler core;
    // Built before configure so that the set-up's reads already see the shaped clock. It stays in
    // force until the end of the row.
    const ScopedSystemClock clock(row.shape);
    core.configure(*makeConfig(kGpuRequest), nowTime());
    // The converter in force right after set-up, compared below with the one left by the stop.
    const std::function<int64_t(uint64_t)> setUpLine = get_time_converter();
    // The sleep puts the stop after the step, which happens at kTraceNs / 2 = 50 ms.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTraceNs));
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    core.stopTraceInternal(edgeAt(nowTime()));

    const uint64_t probe = clock_calibration::readCounter();
    if (row.warning != nullptr) {
      // After a step, the stop keeps the set-up's line: both converters map the same counter
      // reading to the same time.
      EXPECT_EQ(get_time_converter()(probe), setUpLine(probe));
      EXPECT_EQ(log.countContaining("System clock stepped by "), 1u);
      EXPECT_TRUE(log.contains(row.warning));
    } else {
      EXPECT_FALSE(log.contains("System clock stepped by "));
    }
    core.resetInternal();
  }
}

TEST(GenericActivityProfiler, WarmupFlushDropsGpuRecordsOnlyBeforeTheStart) {
  const auto timeConfig = makeConfig("");
  const auto start = timeConfig->profileStartTime();
  struct Row {
    const char* name;
    const Config* config;
    int64_t iteration;
    TimePoint nextWakeup;
    bool clears;
  };
  const auto iterationConfig = makeConfig("PROFILE_START_ITERATION=2\nACTIVITIES_ITERATIONS=1");
  const auto cpuConfig = makeConfig("DEVICE_TRACING_ENABLED=false");
  // Only the GPU records before the start are cleared: for an iteration request, or for a time
  // request woken before its start while iteration is -1. A wake-up at the start, a time request
  // counting iterations, and a request with device tracing off all leave them.
  for (const Row& row : std::vector<Row>{
           {"iteration request", iterationConfig.get(), 0, start, true},
           {"wake-up before the start", timeConfig.get(), -1, start - std::chrono::seconds(1),
            true},
           {"wake-up at the start", timeConfig.get(), -1, start, false},
           {"counting iterations in a time request", timeConfig.get(), 3,
            start - std::chrono::seconds(1), false},
           {"GPU tracing off", cpuConfig.get(), -1, start - std::chrono::seconds(1), false}}) {
    SCOPED_TRACE(row.name);
    FakeGpuProfiler core;
    // row.config points into the configs above, which outlive the loop.
    core.configure(*row.config, nowTime());
    // Drops the set-up's hooks so that only what flushWarmupBuffers calls is compared.
    core.clearHookCalls();
    core.flushWarmupBuffers(row.iteration, row.nextWakeup);
    EXPECT_EQ(core.hookCalls(), row.clears ? Calls{"clearGpuActivities"} : Calls{});
  }
}

// The stop installs a converter calibrated from the set-up on, for synchronous stops and for the
// on-demand collection alike, and completes the pair of monotonic points that the set-up began;
// without a set-up it leaves the installed converter, and after a reset (which clears the
// points) it installs neither, so no trace joins another trace's point.
TEST(GenericActivityProfiler, StopRecalibratesTheClockOfTheSetUp) {
  struct Row {
    const char* name;
    bool setUp;
    bool resetFirst;
    bool onDemand;
    bool recalibrated;
  };
  // The converter and monotonic points are global, so they are saved here and restored after the
  // rows.
  const std::function<int64_t(uint64_t)> saved = get_time_converter();
  const MonotonicClockPoints savedPoints = get_monotonic_points();
  constexpr int64_t kSentinel = -7;
  for (const Row& row : std::vector<Row>{{"synchronous stop", true, false, false, true},
                                         {"on-demand collection", true, false, true, true},
                                         {"no set-up", false, false, false, false},
                                         {"reset before the stop", true, true, true, false}}) {
    SCOPED_TRACE(row.name);
    // Clears the points for each row so that no row's result depends on an earlier one.
    get_monotonic_points() = {};
    FakeGpuProfiler core;
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    const MonotonicSample beforeSetUp = measureMonotonic();
    if (row.setUp) {
      core.configure(*makeConfig(kGpuRequest), nowTime());
      core.startTraceInternal(edgeAt(nowTime()));
    }
    if (row.resetFirst) {
      core.resetInternal();
    }
    // A converter that always returns -7. If the stop installs nothing, conversion still gives -7.
    get_time_converter() = [](uint64_t) { return kSentinel; };
    const MonotonicSample beforeStop = measureMonotonic();
    if (row.onDemand) {
      core.collectTrace(true, edgeAt(nowTime()));
    } else {
      core.stopTraceInternal(edgeAt(nowTime()));
    }
    // measurePair gives a counter reading and a Unix time taken together. A recalibrated converter
    // must map the first to the second within 100000 ns.
    const ClockSample sample = ApproximateClockToUnixTimeConverter::measurePair();
    const MonotonicSample afterStop = measureMonotonic();
    const int64_t converted = get_time_converter()(sample.approxTime);
    const MonotonicClockPoints& points = get_monotonic_points();
    // A recalibrated row needs both points, each taken strictly between the surrounding
    // measureMonotonic calls.
    if (row.recalibrated) {
      EXPECT_NEAR(converted, sample.unixTimeNs, 100000);
      EXPECT_TRUE(points.setUp.has_value());
      EXPECT_TRUE(points.stop.has_value());
      if (points.setUp && points.stop) {
        // Each point is a read taken in its own call.
        EXPECT_LT(beforeSetUp.after, points.setUp->before);
        EXPECT_LT(points.setUp->after, beforeStop.before);
        EXPECT_LT(beforeStop.after, points.stop->before);
        EXPECT_LT(points.stop->after, afterStop.before);
        EXPECT_LE(beforeSetUp.monotonicNs, points.setUp->monotonicNs);
        EXPECT_LE(beforeStop.monotonicNs, points.stop->monotonicNs);
        EXPECT_LE(points.stop->monotonicNs, afterStop.monotonicNs);
      }
    } else {
      // A row with no set-up, or with a reset before the stop, must leave the sentinel converter
      // and both points empty.
      EXPECT_EQ(converted, kSentinel);
      EXPECT_FALSE(points.setUp.has_value());
      EXPECT_FALSE(points.stop.has_value());
    }
  }
  // Restores the process-wide state saved before the rows.
  get_time_converter() = saved;
  get_monotonic_points() = savedPoints;
}

constexpr const char* kStepWarning = "System clock stepped by ";

// Counter ticks per CLOCK_MONOTONIC nanosecond between two undisturbed samples.
double ticksPerNs(const MonotonicSample& from, const MonotonicSample& to) {
  // The slope of middle() readings over monotonic time. For example, a rise of 3000000 in middle()
  // over 1000000 ns of monotonic time gives 3.0.
  return static_cast<double>(to.middle() - from.middle()) /
         static_cast<double>(to.monotonicNs - from.monotonicNs);
}

// GPU times (CLOCK_MONOTONIC) reach the trace along the line between the set-up's and the stop's
// points, runtime times (the counter) through the converter: for one moment of a trace of tens
// of microseconds the two agree within 1 us, also when reads of the points or of the
// calibration stall as across a preemption.
TEST(GenericActivityProfiler, GpuAndRuntimeTimesAgreeInAShortTraceAcrossStalledReads) {
  constexpr int64_t kStallNs = 100000;
  // Reads 1 through 40 of the chosen clock each stall for 100000 ns, as a preemption would.
  constexpr ScopedClockStall::Reads kStalledReads{1, 40};
  struct Row {
    const char* name;
    StalledClock clock;
    bool atStop;
  };
  const std::vector<Row> rows{
      {"CLOCK_MONOTONIC reads of the set-up", StalledClock::kMonotonic, false},
      {"CLOCK_MONOTONIC reads of the stop", StalledClock::kMonotonic, true},
      {"system-clock reads of the set-up", StalledClock::kSystem, false},
      {"system-clock reads of the stop", StalledClock::kSystem, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeGpuProfiler core;
    // The stall exists only around one phase: the set-up when atStop is false, otherwise the stop.
    // reset() removes it right after that phase.
    std::optional<ScopedClockStall> stall;
    if (!row.atStop) {
      stall.emplace(row.clock, kStalledReads, kStallNs);
    }
    core.configure(*makeConfig(kGpuRequest), nowTime());
    stall.reset();
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    std::vector<MonotonicSample> moments;
    // Three moments inside the window, each a monotonic time paired with counter readings.
    for (int i = 0; i < 3; ++i) {
      moments.push_back(measureMonotonic());
    }
    if (row.atStop) {
      stall.emplace(row.clock, kStalledReads, kStallNs);
    }
    core.stopTraceInternal(edgeAt(nowTime()));
    stall.reset();

    const std::function<int64_t(uint64_t)>& convert = get_time_converter();
    // The line through the set-up's and the stop's monotonic points, built with the converter now
    // installed.
    const std::optional<MonotonicToTraceClock> gpuLine =
        MonotonicToTraceClock::between(get_monotonic_points(), convert);
    ASSERT_TRUE(gpuLine.has_value());
    for (const MonotonicSample& moment : moments) {
      const auto gpu = static_cast<int64_t>((*gpuLine)(static_cast<uint64_t>(moment.monotonicNs)));
      // The GPU mapping of a moment's monotonic time and the converter's mapping of its counter
      // middle must agree within 1000 ns.
      EXPECT_LE(std::llabs(gpu - convert(moment.middle())), 1000);
    }
    core.resetInternal();
  }
}

// A step of the system clock anywhere among the set-up's calibration reads: the trace is written
// as long as the counter says it was, to 1%, GPU work keeps its duration, and the step is named
// at most once.
TEST(GenericActivityProfiler, StepAmongTheSetUpReadsLeavesTheTraceItsLength) {
  constexpr int64_t kTraceNs = 10000000;
  // The set-up reads the system clock 16 times for its first point, 1001 times for each sample
  // set, then 16 times for its last point.
  struct Row {
    const char* name;
    int64_t stepAtRead;
    int64_t stepNs;
  };
  // Following the read counts above, the first point takes reads 1 to 16, the start samples 17 to
  // 1017, the end samples 1018 to 2018 and the last point 2019 to 2034. So 9 falls in the first
  // point, 2018 is the last end sample and 2025 is inside the last point.
  const std::vector<Row> rows{
      {"+2 s in the first point", 9, 2000000000},
      {"-2 s among the start samples", 500, -2000000000},
      {"+2 s among the end samples", 1500, 2000000000},
      {"-5 ms among the end samples", 1500, -5000000},
      {"+2 s at the last end sample", 2018, 2000000000},
      {"+2 s in the last point", 2025, 2000000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CapturingLogObserver log;
    CountingCore core;
    const MonotonicSample before = measureMonotonic();
    // Steps the system clock by stepNs at the given read of the set-up, from configure on.
    const ScopedSystemClock clock({.stepNs = row.stepNs, .stepAtRead = row.stepAtRead});
    core.configure(*makeConfig(kGpuRequest), nowTime());
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    // Gives the writer a resource info whose time serves as the written trace's start below.
    core.recordThreadInfo(1, 1, 1);
    core.startTraceInternal(edgeAt(nowTime()));
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTraceNs));
    core.stopTraceInternal(edgeAt(nowTime()));
    const std::optional<MonotonicToTraceClock> gpuLine =
        MonotonicToTraceClock::between(get_monotonic_points(), get_time_converter());
    RecordingActivityLogger writer;
    core.processTraceInternal(writer);
    const MonotonicSample after = measureMonotonic();

    // The real length of the window: the start-to-stop ticks divided by the tick rate measured
    // around the whole row.
    const double realNs =
        static_cast<double>(core.captureWindowEndTicks_ - core.captureWindowStartTicks_) /
        ticksPerNs(before, after);
    ASSERT_EQ(writer.traceEnds.size(), 1u);
    ASSERT_FALSE(writer.resourceInfos.empty());
    // The written length runs from the first resource info's time to the trace end.
    const int64_t writtenNs = writer.traceEnds[0].endTime - writer.resourceInfos[0].second;
    EXPECT_NEAR(static_cast<double>(writtenNs), realNs, realNs / 100);
    ASSERT_TRUE(gpuLine.has_value());
    // A 1 ms kernel starting at the set-up's monotonic point must map to 1 ms within 10000 ns,
    // despite the step.
    const auto kernelStart = static_cast<uint64_t>(get_monotonic_points().setUp->monotonicNs);
    const auto kernelNs =
        static_cast<int64_t>((*gpuLine)(kernelStart + 1000000) - (*gpuLine)(kernelStart));
    EXPECT_NEAR(kernelNs, 1000000, 10000);
    EXPECT_LE(log.countContaining(kStepWarning), 1u);
    core.resetInternal();
  }
}

// Back-to-back short traces on an unmoved clock see no step, nor does a trace whose stop's reads
// stall as a preemption would; a real step in as short a trace is still one, named once.
TEST(GenericActivityProfiler, OnlyARealStepOfTheSystemClockIsOneInAShortTrace) {
  const auto config = makeConfig(kGpuRequest);
  const auto shortTrace = [&config](FakeGpuProfiler& core,
                                    const std::function<void()>& beforeStop) {
    core.configure(*config, nowTime());
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    beforeStop();
    core.stopTraceInternal(edgeAt(nowTime()));
    core.resetInternal();
  };
  {
    SCOPED_TRACE("1000 traces on an unmoved clock");
    // Only WARNINGs: the set-up's INFO lines would take most of the time.
    const ScopedLogLevels levels;
    Logger::severityLevel_ = WARNING;
    const CapturingLogObserver log;
    FakeGpuProfiler core;
    // A thousand set-up and stop pairs on the same core, with no clock change between them.
    for (int i = 0; i < 1000; ++i) {
      shortTrace(core, [] {});
    }
    EXPECT_FALSE(log.contains(kStepWarning));
  }
  // The stop reads the system clock 1001 times for its samples, then inside its point's brackets,
  // 16 a round.
  struct Row {
    const char* name;
    StalledClock clock;
    int64_t read;
  };
  // Reads 1 and 1001 are the first and last samples. Reads 1002 to 1017 form the point's first
  // round of 16, and 1018 starts the next round.
  const std::vector<Row> rows{
      {"first sample", StalledClock::kSystem, 1},
      {"last sample", StalledClock::kSystem, 1001},
      {"first read after the samples", StalledClock::kSystem, 1002},
      {"a later read of the point", StalledClock::kSystem, 1010},
      {"last read of the point's first round", StalledClock::kSystem, 1017},
      {"first read after the point's first round", StalledClock::kSystem, 1018},
      {"first CLOCK_MONOTONIC read of the point", StalledClock::kMonotonic, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("5 ms stall at the stop's ") + row.name);
    const CapturingLogObserver log;
    FakeGpuProfiler core;
    std::optional<ScopedClockStall> stall;
    // The stall is armed just before the stop, so only the stop's reads can hit it. Reads{read,
    // read} stalls that single read for 5000000 ns.
    shortTrace(core, [&] {
      stall.emplace(row.clock, ScopedClockStall::Reads{row.read, row.read}, 5000000);
    });
    stall.reset();
    EXPECT_FALSE(log.contains(kStepWarning));
  }
  // A step far larger than any preemption of a loaded machine between the set-up and the stop,
  // which would make the trace long enough to take the step for a slew.
  for (const int64_t stepNs : {int64_t{1000000000}, int64_t{-1000000000}}) {
    SCOPED_TRACE(stepNs);
    const CapturingLogObserver log;
    FakeGpuProfiler core;
    std::optional<ScopedSystemClock> clock;
    // The clock steps at the first read after the set-up, so the step falls inside this short
    // trace.
    shortTrace(core,
               [&] { clock.emplace(ScopedSystemClock::Shape{.stepNs = stepNs, .stepAtRead = 1}); });
    clock.reset();
    EXPECT_EQ(log.countContaining(kStepWarning), 1u);
    // A step of ±1000000000 ns is named as ±1000 ms.
    EXPECT_TRUE(log.contains(fmt::format("stepped by {} ms", stepNs / 1000000)));
  }
}

// A cancel after an on-demand collection stops the trace a second time: the step the collection
// found is named once.
TEST(GenericActivityProfiler, StepIsNamedOnceWhenACancelStopsACollectedTrace) {
  const CapturingLogObserver log;
  FakeGpuProfiler core;
  core.configure(*makeConfig(kGpuRequest), nowTime());
  // The step hits the first read after the set-up, so the collection's stop finds it.
  const ScopedSystemClock stepped({.stepNs = 2000000000, .stepAtRead = 1});
  {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
  }
  // collectTrace stops the trace the first time and names the step.
  core.collectTrace(true, edgeAt(nowTime()));
  {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    // The cancel stops the same trace again and must not repeat the warning.
    core.stopTraceInternal(edgeAt(nowTime()));
    core.resetInternal();
  }
  EXPECT_EQ(log.countContaining(kStepWarning), 1u);
}

// Before the first configure there is no config: every path treats device tracing as off.
TEST(GenericActivityProfiler, UnconfiguredCoreIsSafe) {
  CapturingLogObserver log;
  FakeGpuProfiler core;
  RecordingActivityLogger writer;
  core.toggleCollectionDynamic(false);
  core.toggleCollectionDynamic(true);
  core.flushWarmupBuffers(0, nowTime());
  core.collectTrace(true, edgeAt(nowTime()));
  core.pushCorrelationId(1);
  core.popCorrelationId();
  {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    core.stopTraceInternal(edgeAt(nowTime()));
    core.processTraceInternal(writer);
    core.resetInternal();
  }
  // An unconfigured core calls no hook and writes nothing. The only warning comes from processing
  // finding no trace buffers.
  EXPECT_TRUE(core.hookCalls().empty());
  EXPECT_TRUE(writer.calls.empty());
  EXPECT_EQ(log.messages(WARNING),
            std::vector<std::string>{"No trace buffers to process - skipping"});
}

TEST(GenericActivityProfiler, ControllerRegistrations) {
  FakeGpuProfiler core;
  // A later addMetadata for the same key replaces the stored value.
  core.addMetadata("k", "\"1\"");
  core.addMetadata("k", "\"2\"");
  EXPECT_EQ(core.metadata_.at("k"), "\"2\"");

  core.recordThreadInfo(501, 7, 100);
  // Rows are keyed by {device, thread}. Thread 7 on device 100 keeps 501, and thread 8 adds a
  // second row.
  core.recordThreadInfo(502, 7, 100);  // same thread again: the first row stays
  core.recordThreadInfo(503, 8, 100);
  ASSERT_EQ(core.resourceInfos_.size(), 2u);
  // The row's id and sortIndex both come from the first argument, and its name is the calling
  // thread's name.
  const ResourceInfo& row = core.resourceInfos_.at({100, 7});
  EXPECT_EQ(row.id, 501);
  EXPECT_EQ(row.sortIndex, 501);
  EXPECT_EQ(row.deviceId, 100);
  EXPECT_EQ(row.kind, ResourceInfo::kThread);
  EXPECT_EQ(row.name, getThreadName());
}

}  // namespace
}  // namespace libtessel::test
