#include "AsyncActivityProfilerHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LibraryThread.h"
#include "Logger.h"
#include "libtessel/Config.h"
#include "libtessel/libtessel.h"
#include "support/ActingLogObserver.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeClient.h"
#include "support/FakeGpuProfiler.h"
#include "support/ScopedSystemClock.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kShortGrid = milliseconds(10);
constexpr auto kTimeRequestGrid = milliseconds(200);

int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The loop thread's clock for a time request due `leadMs` after the thread starts. It reads
// `origin` when the loop thread first reads it and runs on from there; until the handler leaves
// WaitForRequest it stays short of the start. A loop thread that a busy machine starts or wakes
// late so still finds the start ahead of it, as it would on an idle machine.
class HeldClock {
 public:
  using TimePoint = AsyncActivityProfilerHandler::TimePoint;

  explicit HeldClock(int64_t leadMs)
      : origin_(std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now())),
        start_(origin_ + milliseconds(leadMs)) {}

  // Set before the handler's loop thread starts.
  void watch(const AsyncActivityProfilerHandler* handler) { handler_ = handler; }
  int64_t startMs() const { return start_.time_since_epoch() / milliseconds(1); }

  TimePoint operator()() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto real = std::chrono::steady_clock::now();
    if (!firstRead_) {
      firstRead_ = real;
    }
    const TimePoint now = origin_ + (real - *firstRead_);
    if (!released_ && handler_->state() == RunloopState::WaitForRequest) {
      return std::min(now, start_ - std::chrono::nanoseconds(1));
    }
    released_ = true;
    return now;
  }

 private:
  const TimePoint origin_;
  const TimePoint start_;
  const AsyncActivityProfilerHandler* handler_ = nullptr;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> firstRead_;  // guarded by mutex_
  bool released_ = false;                                           // guarded by mutex_
};

size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

class AsyncHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "async_handler_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Logger::verboseLogLevel_ = 0;
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid});
  }
  void TearDown() override {
    handler_.reset();
    api().registerClient(nullptr);
    Logger::verboseLogLevel_ = -1;
    Logger::severityLevel_ = VERBOSE;
    fs::remove_all(dir_);
  }

  static std::unique_ptr<Config> parse(const std::string& text) {
    auto config = std::make_unique<Config>();
    EXPECT_TRUE(config->parse(text)) << text;
    return config;
  }
  // The log-file setting for `name`.json in the test directory.
  std::string logFileKey(const std::string& name) const {
    return "ACTIVITIES_LOG_FILE=" + (dir_ / (name + ".json")).string() + "\n";
  }
  // Where that setting's trace lands: the process id goes into the file name.
  fs::path tracePath(const std::string& name) const {
    return dir_ / (name + "_" + std::to_string(getpid()) + ".json");
  }
  // An iteration request written to `name`.
  std::unique_ptr<Config> iterationRequest(int start, int warmup, int iterations,
                                           const std::string& name = "trace",
                                           const std::string& extra = "") {
    return parse("PROFILE_START_ITERATION=" + std::to_string(start) +
                 "\nACTIVITIES_WARMUP_ITERATIONS=" + std::to_string(warmup) +
                 "\nACTIVITIES_ITERATIONS=" + std::to_string(iterations) + "\n" + logFileKey(name) +
                 extra);
  }
  // A handler whose loop thread reads a HeldClock: the loop activates a time request at its
  // last wake-up before the start, which a busy machine could otherwise delay past it.
  // Returns the start, in milliseconds, of a request due `leadMs` after the loop starts.
  int64_t useHeldClock(int64_t leadMs) {
    auto clock = std::make_shared<HeldClock>(leadMs);
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_,
        AsyncActivityProfilerHandler::Timing{kTimeRequestGrid, [clock] { return (*clock)(); }});
    clock->watch(handler_.get());
    return clock->startMs();
  }
  // A time request without warm-up that starts at startMs, or startInMs from now.
  std::unique_ptr<Config> timeRequestAt(int64_t startMs, int64_t durationMs,
                                        const std::string& name) {
    return parse("PROFILE_START_TIME=" + std::to_string(startMs) +
                 "\nACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=" +
                 std::to_string(durationMs) + "\n" + logFileKey(name));
  }
  std::unique_ptr<Config> timeRequest(int64_t startInMs, int64_t durationMs,
                                      const std::string& name) {
    return timeRequestAt(nowMs() + startInMs, durationMs, name);
  }
  // Steps until the step that yields `iteration`.
  void stepTo(int64_t iteration) {
    while (iterations_ < iteration) {
      handler_->step();
      ++iterations_;
    }
  }
  bool waitForState(RunloopState state) {
    return eventually([&] { return handler_->state() == state; });
  }
  static nlohmann::json readTrace(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  }

  fs::path dir_;
  FakeGpuProfiler profiler_;
  CapturingLogObserver log_;
  std::unique_ptr<AsyncActivityProfilerHandler> handler_;
  int64_t iterations_ = -1;  // the iteration the last step() yielded
};

TEST_F(AsyncHandlerTest, IterationRequestRunsOnStepAndWritesTrace) {
  stepTo(5);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(10, 2, 3)));
  struct Row {
    int64_t iteration;
    RunloopState state;
  };
  for (const Row& row : std::vector<Row>{{7, RunloopState::WaitForRequest},
                                         {8, RunloopState::Warmup},
                                         {9, RunloopState::Warmup},
                                         {10, RunloopState::CollectTrace},
                                         {12, RunloopState::CollectTrace}}) {
    SCOPED_TRACE(row.iteration);
    stepTo(row.iteration);
    EXPECT_EQ(handler_->state(), row.state);
  }
  // Activity inside the window must survive until the trace is written.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  profiler_.addGpuRecord({.correlationId = 1, .start = now - 1000, .end = now});
  stepTo(13);
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));

  const nlohmann::json trace = readTrace(tracePath("trace"));
  ASSERT_TRUE(trace.contains("traceEvents"));
  bool sawKernel = false;
  for (const auto& event : trace["traceEvents"]) {
    sawKernel = sawKernel || (event.value("cat", "") == "kernel" && event.value("ph", "") == "X");
  }
  EXPECT_TRUE(sawKernel);
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{tracePath("trace").filename().string()});
  EXPECT_EQ(log_.countContaining("Completed Stage: Warm Up"), 1u);
  EXPECT_EQ(log_.countContaining("Completed Stage: Collection"), 1u);
  EXPECT_EQ(log_.countContaining("Tracing complete."), 1u);
  EXPECT_TRUE(log_.onDemand());
}

// GPU work that completes while the starting step() runs, after its edge, lies in the window:
// it stays in the trace whatever the step does after it (its hooks into the GPU tracer, its
// stage record). The step drops what the tracer gathered before it, as the warm-up steps before
// it do: work completed as it drops them comes before the window.
TEST_F(AsyncHandlerTest, RecordCompletedDuringTheStartingStepIsKept) {
  const std::thread::id stepper = std::this_thread::get_id();
  std::atomic<bool> starting{false};
  std::atomic<int> made{0};
  const auto complete = [&] {
    if (!starting.load() || std::this_thread::get_id() != stepper) {
      return;
    }
    const int n = made.fetch_add(1);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    profiler_.addGpuRecord({.correlationId = static_cast<uint64_t>(100 + n),
                            .start = now,
                            .end = now + 1,
                            .name = "completed during the start"});
  };
  profiler_.onHook = [&](const std::string& call) {
    if (call != "clearGpuActivities") {
      complete();
    }
  };
  const ActingLogObserver atStage("Completed Stage: Warm Up", complete);

  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(3, 2, 2, "kept")));
  stepTo(1);
  ASSERT_EQ(handler_->state(), RunloopState::Warmup);
  profiler_.clearHookCalls();
  stepTo(2);
  EXPECT_EQ(countOf(profiler_.hookCalls(), "clearGpuActivities"), 1u) << "at a warm-up step";
  profiler_.clearHookCalls();
  starting = true;
  stepTo(3);
  starting = false;
  ASSERT_EQ(handler_->state(), RunloopState::CollectTrace);
  EXPECT_EQ(countOf(profiler_.hookCalls(), "clearGpuActivities"), 1u) << "at the starting step";
  stepTo(5);
  ASSERT_TRUE(eventually([&] { return fs::exists(tracePath("kept")); }));
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  profiler_.onHook = nullptr;

  const nlohmann::json trace = readTrace(tracePath("kept"));
  int kept = 0;
  for (const auto& event : trace["traceEvents"]) {
    kept += event.value("name", "") == "completed during the start" ? 1 : 0;
  }
  EXPECT_GT(made.load(), 0);
  EXPECT_EQ(kept, made.load());
}

// A warm-up step on one thread flushes the GPU tracer while the starting step on another has
// read its edge and waits for the core: the window then opens after the flush, so that what
// the flush dropped lies before it, not inside.
TEST_F(AsyncHandlerTest, WindowOpensAfterAFlushThatOvertookTheStart) {
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(3, 2, 2, "overtaken")));
  stepTo(1);
  ASSERT_EQ(handler_->state(), RunloopState::Warmup);
  std::thread starter;
  std::atomic<bool> starting{false};
  std::atomic<bool> armed{true};
  int64_t droppedAt = 0;
  profiler_.onHook = [&](const std::string& call) {
    if (call != "clearGpuActivities" || !armed.exchange(false)) {
      return;
    }
    // The step that yields 3 reads its edge and waits for the core this flush holds.
    starter = std::thread([&] {
      starting = true;
      handler_->step();
    });
    eventually([&] { return starting.load() && test::othersAsleep(); });
    droppedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    profiler_.addGpuRecord({.correlationId = 1, .start = droppedAt, .end = droppedAt + 1000});
  };
  handler_->step();  // yields 2, a warm-up step
  starter.join();
  profiler_.onHook = nullptr;
  iterations_ = 3;
  ASSERT_EQ(handler_->state(), RunloopState::CollectTrace);
  stepTo(5);
  ASSERT_TRUE(eventually([&] { return fs::exists(tracePath("overtaken")); }));
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
  EXPECT_LT(droppedAt, profiler_.captureWindowStart_);
}

// A tracer that the warm-up filled and stopped is still flushed by the starting step, as a
// warm-up step would, and the window opens after that flush: the request starts, and what the
// flush dropped lies before the window.
TEST_F(AsyncHandlerTest, StartingStepFlushesATracerTheWarmupStopped) {
  int64_t droppedAt = 0;
  profiler_.onHook = [&](const std::string& call) {
    // Like the GPU tracer, a stopped fake records again once flushed.
    if (call == "clearGpuActivities" && profiler_.gpuCollectionStopped.exchange(false)) {
      droppedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      profiler_.addGpuRecord({.correlationId = 1, .start = droppedAt, .end = droppedAt + 1});
    }
  };
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(3, 2, 2, "refilled")));
  stepTo(2);
  ASSERT_EQ(handler_->state(), RunloopState::Warmup);
  profiler_.gpuCollectionStopped = true;
  stepTo(3);
  profiler_.onHook = nullptr;
  EXPECT_EQ(handler_->state(), RunloopState::CollectTrace);
  EXPECT_FALSE(log_.contains("Warmup stopped by GPU profiler"));
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    EXPECT_GT(droppedAt, 0) << "no flush";
    EXPECT_LT(droppedAt, profiler_.captureWindowStart_);
  }
  handler_->cancel();
}

// A time request's start drops what the GPU tracer gathered in the warm-up, once, and opens the
// window after that; the warm-up's own drops all come before the start time.
TEST_F(AsyncHandlerTest, TimeRequestStartDropsTheWarmUpsRecordsBeforeItsWindow) {
  auto clock = std::make_shared<HeldClock>(300);
  handler_ = std::make_unique<AsyncActivityProfilerHandler>(
      profiler_,
      AsyncActivityProfilerHandler::Timing{kTimeRequestGrid, [clock] { return (*clock)(); }});
  clock->watch(handler_.get());
  const int64_t startNs = clock->startMs() * 1000000;
  std::mutex mutex;
  std::vector<int64_t> droppedFromTheStart;  // on the handler's clock; guarded by mutex
  profiler_.onHook = [&](const std::string& call) {
    if (call != "clearGpuActivities" || handler_->state() != RunloopState::Warmup) {
      return;
    }
    const int64_t at = (*clock)().time_since_epoch().count();
    if (at >= startNs) {
      std::lock_guard<std::mutex> lock(mutex);
      droppedFromTheStart.push_back(at);
    }
  };
  ASSERT_TRUE(handler_->scheduleTrace(*timeRequestAt(clock->startMs(), 50, "timed")));
  ASSERT_TRUE(eventually([&] { return fs::exists(tracePath("timed")); }));
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  handler_.reset();
  profiler_.onHook = nullptr;
  std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
  ASSERT_EQ(droppedFromTheStart.size(), 1u);
  EXPECT_LE(droppedFromTheStart[0], profiler_.captureWindowStart_);
}

TEST_F(AsyncHandlerTest, LateIterationRequestIsRebased) {
  struct Row {
    const char* name;
    int roundUp;  // 0: none
    const char* logText;
    int64_t activatedAt;  // the step that moves to Warmup
    int64_t collectsAt;   // the step that opens the window
  };
  for (const Row& row : std::vector<Row>{
           {"no round-up", 0, "Start iteration updated to : 23", 21, 23},
           {"rounded up", 5, "Rounding up profiler start iteration to : 25", 23, 25},
           {"already on the grid", 23, "Rounding up profiler start iteration to : 23", 21, 23},
       }) {
    SCOPED_TRACE(row.name);
    log_.clear();
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid});
    iterations_ = -1;
    stepTo(20);
    const std::string roundUp =
        row.roundUp > 0 ? "PROFILE_START_ITERATION_ROUNDUP=" + std::to_string(row.roundUp) : "";
    ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(10, 2, 100, "trace", roundUp)));
    for (int64_t iteration = 21; iteration <= 25; ++iteration) {
      stepTo(iteration);
      const RunloopState expected = iteration < row.activatedAt  ? RunloopState::WaitForRequest
                                    : iteration < row.collectsAt ? RunloopState::Warmup
                                                                 : RunloopState::CollectTrace;
      EXPECT_EQ(handler_->state(), expected) << "iteration " << iteration;
    }
    EXPECT_EQ(log_.countContaining(row.logText), 1u);
    handler_->cancel();
  }
}

TEST_F(AsyncHandlerTest, RefusalsReachObserversWhateverTheSeverity) {
  struct Row {
    const char* name;
    std::function<bool()> request;  // returns what scheduleTrace answered
    bool accepted;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"iteration request before any step",
       [this] {
         return handler_->scheduleTrace(*iterationRequest(
             10, 0, 5, "trace", "ACTIVITIES_DURATION_MSECS=0\nREQUEST_TRACE_ID=t1\n"));
       },
       false,
       "Ignored profile iteration count based request as application is not updating "
       "iteration count"},
      {"second pending request",
       [this] {
         stepTo(0);
         EXPECT_TRUE(handler_->scheduleTrace(*iterationRequest(1000, 0, 5)));
         return handler_->scheduleTrace(
             *iterationRequest(1000, 0, 5, "trace", "REQUEST_TRACE_ID=t1\n"));
       },
       false, "Ignored request - another profile request is pending."},
      {"start too close for the warm-up",
       [this] {
         return handler_->scheduleTrace(
             *parse("PROFILE_START_TIME=" + std::to_string(nowMs() + 2000) +
                    "\nACTIVITIES_WARMUP_PERIOD_SECS=5\nREQUEST_TRACE_ID=t1\n" + logFileKey("x")));
       },
       true, "Trace request could not start at the scheduled time"},
      {"late start iteration beyond the 32-bit range",
       [this] {
         stepTo(20);
         const bool accepted = handler_->scheduleTrace(
             *iterationRequest(10, 2147483647, 5, "trace", "REQUEST_TRACE_ID=t1\n"));
         stepTo(21);
         // Dropped, not left pending.
         EXPECT_TRUE(handler_->scheduleTrace(*iterationRequest(1000, 0, 5)));
         return accepted;
       },
       true, "Ignored request - start iteration beyond the 32-bit range"},
  };
  for (const bool warningsOn : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (warningsOn ? ", warnings on" : ", warnings off"));
      handler_ = std::make_unique<AsyncActivityProfilerHandler>(
          profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid});
      iterations_ = -1;
      CapturingLogObserver log;
      Logger::severityLevel_ = warningsOn ? WARNING : ERROR;
      EXPECT_EQ(row.request(), row.accepted);
      ASSERT_TRUE(eventually([&] { return !log.cancellations().empty(); }));
      EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
      // The loop thread writes its warning after the cancellation: let it finish before the
      // records are read and the severity changes back.
      handler_.reset();
      Logger::severityLevel_ = VERBOSE;
      const auto cancellations = log.cancellations();
      ASSERT_EQ(cancellations.size(), 1u);
      EXPECT_EQ(cancellations[0].traceId, "t1");
      EXPECT_EQ(cancellations[0].message, row.text);
      const auto warnings = log.messages(WARNING);
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), row.text), warningsOn ? 1 : 0);
    }
  }
}

// At exit the handler's threads stop for good while callers may still come in.
TEST_F(AsyncHandlerTest, StoppedHandlerTakesNoMoreRequests) {
  stepTo(0);
  handler_->stopThreads(std::chrono::steady_clock::now() + kExitWait);
  EXPECT_FALSE(handler_->scheduleTrace(*iterationRequest(1, 0, 5)));
  stepTo(3);
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
}

// A request taken before the stop is not set up by a later step(): its writer would make a
// temporary file that nothing ever removes.
TEST_F(AsyncHandlerTest, StoppedHandlerSetsUpNoPendingRequest) {
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(2, 1, 1000)));
  handler_->stopThreads(std::chrono::steady_clock::now() + kExitWait);
  stepTo(3);
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{});
}

// A request still warming up or collecting when the threads stop is never written: its
// temporary file goes with them, not only when the handler is destroyed (which at exit it
// never is), and a WARNING names the trace.
TEST_F(AsyncHandlerTest, StoppingTheThreadsRemovesAnUnfinishedTracesFile) {
  struct Row {
    const char* name;
    int64_t iteration;  // stepped to before the stop
    RunloopState state;
    const char* when;
  };
  for (const Row& row :
       {Row{"warming up", 1, RunloopState::Warmup, "during its warm-up"},
        Row{"collecting", 2, RunloopState::CollectTrace, "during its collection"}}) {
    SCOPED_TRACE(row.name);
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid});
    iterations_ = -1;
    log_.clear();
    stepTo(0);
    ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(2, 1, 1000)));
    stepTo(row.iteration);
    ASSERT_EQ(handler_->state(), row.state);
    ASSERT_EQ(filesIn(dir_).size(), 1u);

    handler_->stopThreads(std::chrono::steady_clock::now() + kExitWait);
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{});
    EXPECT_EQ(handler_->state(), row.state);
    EXPECT_EQ(log_.messages(WARNING),
              std::vector<std::string>{"Trace not written to '" + tracePath("trace").string() +
                                       "': the process exited " + row.when});
    handler_->cancel();
  }
}

// A client whose stop() waits until the test opens its gate.
class GatedStopClient : public FakeClient {
 public:
  void stop() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    FakeClient::stop();
  }
  void waitUntilStopping() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stopping_; });
  }
  // Opens the gate once `until` holds or five seconds have passed; answers whether it held.
  bool openWhen(const std::function<bool()>& until) {
    const bool held = eventually(until);
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
    return held;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mutex_
  bool open_ = false;      // guarded by mutex_
};

// At exit a collection under way (the client still stopping) is waited for a while: one that
// ends within the wait is written, or, on a machine too slow for the wait, named; one that
// outlasts it is named in a WARNING, and the stop returns without it.
TEST_F(AsyncHandlerTest, StoppingTheThreadsWritesACollectionThatEndsWithinTheWait) {
  for (const bool endsWithinTheWait : {true, false}) {
    SCOPED_TRACE(endsWithinTheWait ? "ends within the wait" : "outlasts the wait");
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid});
    iterations_ = -1;
    log_.clear();
    GatedStopClient client;
    api().registerClient(&client);
    stepTo(0);
    ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(1, 0, 1)));
    stepTo(2);
    client.waitUntilStopping();

    // Opened once the stop is under way (the loop thread has left), or once it has returned.
    std::atomic<bool> stopped{false};
    bool openedInTime = false;
    std::thread gate([&] {
      openedInTime = client.openWhen([&] {
        return endsWithinTheWait ? log_.contains("Exited activity profiling loop") : stopped.load();
      });
    });
    handler_->stopThreads(std::chrono::steady_clock::now() + kExitWait);
    stopped = true;
    gate.join();
    EXPECT_TRUE(openedInTime) << "the stop waited for the client";

    const bool written = fs::exists(tracePath("trace"));
    const bool named = log_.contains("Trace not written to '" + tracePath("trace").string() +
                                     "': the process exited during its collection");
    EXPECT_TRUE(written || named);
    EXPECT_TRUE(endsWithinTheWait || (named && !written));
    EXPECT_EQ(filesIn(dir_).size(), written ? 1u : 0u);
    if (written) {
      EXPECT_TRUE(readTrace(tracePath("trace")).contains("traceEvents"));
    }
    // Waits for the collection the stop let go.
    handler_.reset();
    api().registerClient(nullptr);
    fs::remove(tracePath("trace"));
  }
}

// A daemon configuration is taken when it enables the activity profiler or carries the time its
// request was received (set by its duration, iteration or log-file keys).
TEST_F(AsyncHandlerTest, DaemonConfigsNeedTheProfilerEnabledOrAReceivedTime) {
  struct Row {
    const char* name;
    std::string text;
    bool receivedTime;
    bool accepted;
  };
  // Neither request can be activated during the test: one starts in an hour, the other at an
  // iteration far ahead.
  const std::string inAnHour = "PROFILE_START_TIME=" + std::to_string(nowMs() + 3600 * 1000) + "\n";
  const std::string farIteration = "PROFILE_START_ITERATION=1000\nACTIVITIES_ITERATIONS=5\n";
  for (const Row& row : std::vector<Row>{
           {"enabled, no received time", inAnHour, false, true},
           {"disabled, with a received time", "ACTIVITIES_ENABLED=false\n" + farIteration, true,
            true},
           {"disabled, no received time", "ACTIVITIES_ENABLED=false\n" + inAnHour, false, false},
       }) {
    SCOPED_TRACE(row.name);
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_, AsyncActivityProfilerHandler::Timing{kShortGrid, {}});
    iterations_ = -1;
    stepTo(0);
    const auto config = parse(row.text);
    ASSERT_EQ(config->requestReceivedTime() > Config::TimePoint{}, row.receivedTime);
    EXPECT_EQ(handler_->acceptConfig(*config), row.accepted);
    // Only an accepted configuration is pending and refuses the next request.
    EXPECT_EQ(handler_->scheduleTrace(*iterationRequest(1000, 0, 5)), !row.accepted);
    EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  }
}

TEST_F(AsyncHandlerTest, ShortTimeRequestRunsOnTheLoopThread) {
  FakeClient client;
  api().registerClient(&client);
  const int64_t startMs = useHeldClock(300);
  ASSERT_TRUE(handler_->scheduleTrace(*timeRequestAt(startMs, 50, "timed")));
  ASSERT_TRUE(eventually([&] { return fs::exists(tracePath("timed")); }));
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  EXPECT_TRUE(readTrace(tracePath("timed")).contains("traceEvents"));
  EXPECT_EQ(client.names(), (std::vector<std::string>{"prepare", "start", "stop"}));
  EXPECT_EQ(log_.countContaining("Tracing started"), 1u);
  EXPECT_EQ(log_.countContaining("Completed Stage: Collection"), 1u);
}

TEST_F(AsyncHandlerTest, GpuStopEndsCollectionOnce) {
  // The loop thread and step() both see the stopped GPU tracer; only one may collect.
  FakeClient client;
  api().registerClient(&client);
  const int64_t startMs = useHeldClock(300);
  ASSERT_TRUE(handler_->scheduleTrace(*timeRequestAt(startMs, 60000, "stopped")));
  ASSERT_TRUE(waitForState(RunloopState::CollectTrace));
  profiler_.gpuCollectionStopped = true;
  while (handler_->state() == RunloopState::CollectTrace) {
    handler_->step();
  }
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  EXPECT_EQ(client.count("stop"), 1);
  EXPECT_EQ(log_.countContaining("Completed Stage: Collection"), 1u);
  EXPECT_EQ(log_.countContaining("State: CollectTrace stopped by GPU profiler"), 1u);
  EXPECT_TRUE(fs::exists(tracePath("stopped")));
}

TEST_F(AsyncHandlerTest, GpuStopDuringWarmupDropsTheRequest) {
  // With a row limit of 0 the buffer size the ERROR names is not why the tracer stopped.
  struct Case {
    const char* name;
    const char* extraConfig;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"row limit set", "", {}},
      {"row limit 0",
       "\nROCTRACER_MAX_EVENTS=0",
       {"GPU tracing keeps no events: ROCTRACER_MAX_EVENTS is 0"}},
  };
  int64_t iteration = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("trace") + std::to_string(iteration);
    log_.clear();
    profiler_.gpuCollectionStopped = false;
    stepTo(iteration);
    const int start = static_cast<int>(iteration) + 5;
    ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(start, 3, 2, name, c.extraConfig)));
    stepTo(start - 3);
    ASSERT_EQ(handler_->state(), RunloopState::Warmup);
    profiler_.gpuCollectionStopped = true;
    stepTo(start - 2);
    EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
    EXPECT_EQ(log_.messages(ERROR),
              std::vector<std::string>{
                  "State: Warmup stopped by GPU profiler. (Buffer size configured is 128MB)"});
    EXPECT_EQ(log_.messages(WARNING), c.warnings);
    EXPECT_EQ(log_.countContaining("Completed Stage: Warm Up"), 1u);
    iteration = start + 5;
    stepTo(iteration);
    EXPECT_FALSE(fs::exists(tracePath(name)));
  }
  handler_.reset();
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{}) << "no trace and no temporary file";
}

TEST_F(AsyncHandlerTest, CancelDuringCollectionDropsTheTrace) {
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(2, 1, 3)));
  stepTo(2);
  ASSERT_EQ(handler_->state(), RunloopState::CollectTrace);
  log_.clear();
  handler_->cancel();
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  EXPECT_EQ(log_.messages(ERROR),
            std::vector<std::string>{"Cancelling current trace request in order to start "
                                     "higher priority synchronous request"});
  EXPECT_EQ(log_.countContaining("Completed Stage: Cancellation"), 1u);
  EXPECT_FALSE(profiler_.captureWindowOpen_);
  stepTo(10);
  std::this_thread::sleep_for(kShortGrid * 5);
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  handler_.reset();
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{}) << "no trace and no temporary file";
}

TEST_F(AsyncHandlerTest, CancelWithOnlyAPendingRequestIsQuiet) {
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(3, 0, 2)));
  handler_->cancel();
  stepTo(5);
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  EXPECT_TRUE(log_.messages(ERROR).empty());
  EXPECT_FALSE(log_.contains("Completed Stage: Cancellation"));
  EXPECT_TRUE(handler_->scheduleTrace(*iterationRequest(6, 0, 2)));
}

TEST_F(AsyncHandlerTest, CancelLandingDuringCollectionIsNotUndone) {
  // The cancellation arrives while the collect-trace thread is inside the core's collection,
  // after its check for Cancelling: the request must stay cancelled and write nothing.
  std::atomic<bool> armed{false};
  std::atomic<bool> started{false};
  std::thread canceller;
  profiler_.onHook = [&](const std::string& call) {
    if (call == "disableGpuTracing" && armed.exchange(false)) {
      canceller = std::thread([&] { handler_->cancel(); });
      started = true;
      eventually([&] { return handler_->state() == RunloopState::Cancelling; });
    }
  };
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(2, 1, 1)));
  stepTo(2);
  ASSERT_EQ(handler_->state(), RunloopState::CollectTrace);
  armed = true;
  stepTo(3);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  canceller.join();
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  std::this_thread::sleep_for(kShortGrid * 5);
  EXPECT_FALSE(log_.contains("CollectTrace -> ProcessTrace"));
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  EXPECT_FALSE(fs::exists(tracePath("trace")));
}

// The handler's clock, moved only by the test. Held still, it keeps the loop thread from its
// next round, so that a trace the collection handed on waits unprocessed for as long as the
// test needs; nor does the loop thread read the library's system clock meanwhile. The loop's
// wake-ups lie on a grid from its first read: a move to a time off that grid, and at least one
// interval on, starts exactly one round.
class ManualClock {
 public:
  using TimePoint = AsyncActivityProfilerHandler::TimePoint;

  ManualClock() : nowNs_(nowMs() * 1000000) {}

  int64_t ms() const { return nowNs_.load() / 1000000; }
  void setMs(int64_t ms) { nowNs_ = ms * 1000000; }
  int64_t reads() const { return reads_.load(); }
  TimePoint operator()() {
    reads_.fetch_add(1);
    return TimePoint(std::chrono::nanoseconds(nowNs_.load()));
  }

 private:
  std::atomic<int64_t> nowNs_;
  std::atomic<int64_t> reads_{0};
};

// A cancel after the collection, before the loop thread processes the trace, stops the trace
// a second time: a step of the system clock during the trace is named once all the same,
// whether the collection ran on the collect thread (an iteration request) or on the loop
// thread (a time request).
TEST_F(AsyncHandlerTest, CancelAfterTheCollectionNamesAClockStepOnce) {
  constexpr int64_t kStepNs = 2000000000;
  struct Row {
    const char* name;
    bool byTime;
  };
  for (const Row& row : {Row{"iteration request", false}, Row{"time request", true}}) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<ManualClock>();
    const int64_t startMs = clock->ms() + 1005;  // off the loop's grid
    handler_ = std::make_unique<AsyncActivityProfilerHandler>(
        profiler_,
        AsyncActivityProfilerHandler::Timing{kShortGrid, [clock] { return (*clock)(); }});
    iterations_ = -1;
    stepTo(0);
    log_.clear();
    std::optional<ScopedSystemClock> stepped;
    if (row.byTime) {
      ASSERT_TRUE(handler_->scheduleTrace(*timeRequestAt(startMs, 100, "stepped")));
      // The loop's grid starts at the clock's first time.
      ASSERT_TRUE(eventually([&] { return clock->reads() > 0; }));
      clock->setMs(startMs);  // set-up and start in one round
      ASSERT_TRUE(waitForState(RunloopState::CollectTrace));
      stepped.emplace(ScopedSystemClock::Shape{.stepNs = kStepNs, .stepAtRead = 1});
      clock->setMs(startMs + 100);  // the end
    } else {
      ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(2, 1, 1, "stepped")));
      stepTo(2);
      ASSERT_EQ(handler_->state(), RunloopState::CollectTrace);
      stepped.emplace(ScopedSystemClock::Shape{.stepNs = kStepNs, .stepAtRead = 1});
      stepTo(3);
    }
    ASSERT_TRUE(waitForState(RunloopState::ProcessTrace));
    handler_->cancel();
    EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
    EXPECT_EQ(log_.countContaining("System clock stepped by "), 1u);
    EXPECT_TRUE(log_.contains("System clock stepped by 2000 ms"));
    handler_.reset();
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{}) << "no trace and no temporary file";
  }
}

TEST_F(AsyncHandlerTest, MemoryRequestDrivesTheClient) {
  FakeClient client;
  api().registerClient(&client);
  const fs::path snapshot = dir_ / "snapshot.pickle";
  ASSERT_TRUE(
      handler_->scheduleTrace(*parse("PROFILE_MEMORY=1\nPROFILE_MEMORY_DURATION_MSECS=50\n"
                                     "ACTIVITIES_LOG_FILE=" +
                                     snapshot.string())));
  ASSERT_TRUE(eventually([&] { return client.count("stopMemoryProfile") == 1; }));
  ASSERT_TRUE(waitForState(RunloopState::WaitForRequest));
  const auto calls = client.calls();
  ASSERT_EQ(client.names(), (std::vector<std::string>{"startMemoryProfile",
                                                      "exportMemoryProfile " + snapshot.string(),
                                                      "stopMemoryProfile"}));
  EXPECT_GE(calls[1].at - calls[0].at, milliseconds(50));
  EXPECT_EQ(log_.countContaining("Running memory profiling for 50 ms"), 1u);
  EXPECT_TRUE(filesIn(dir_).empty()) << "no temporary trace file may stay";
}

TEST_F(AsyncHandlerTest, MemoryRequestWithoutClientExportsNothing) {
  // A user's file that happens to carry the log file's name and ".tmp" is not the writer's.
  std::ofstream(dir_ / "snapshot.pickle.tmp") << "mine";
  ASSERT_TRUE(handler_->scheduleTrace(
      *parse("PROFILE_MEMORY=1\nACTIVITIES_LOG_FILE=" + (dir_ / "snapshot.pickle").string())));
  // Taken and finished at once: the next request is no longer refused as pending.
  stepTo(0);
  ASSERT_TRUE(eventually([&] { return handler_->scheduleTrace(*iterationRequest(1000, 0, 1)); }));
  EXPECT_EQ(handler_->state(), RunloopState::WaitForRequest);
  EXPECT_FALSE(log_.contains("Running memory profiling"));
  EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"snapshot.pickle.tmp"});
  std::ifstream in(dir_ / "snapshot.pickle.tmp");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST_F(AsyncHandlerTest, LoopFollowsTheClockWhenItStepsBack) {
  // The loop thread sleeps towards a wake-up taken on the old clock; after the clock steps
  // back it must keep its grid instead of sleeping until the old time comes round again.
  std::atomic<int64_t> backNs{0};
  handler_ = std::make_unique<AsyncActivityProfilerHandler>(
      profiler_, AsyncActivityProfilerHandler::Timing{
                     kTimeRequestGrid, [&] {
                       return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now()) -
                              std::chrono::nanoseconds(backNs.load());
                     }});
  stepTo(0);
  ASSERT_TRUE(handler_->scheduleTrace(*iterationRequest(1000, 0, 1)));
  std::this_thread::sleep_for(kShortGrid);
  backNs = std::chrono::nanoseconds(std::chrono::seconds(9)).count();
  handler_->cancel();
  // The loop wakes 200 ms after it started, finds its wake-up 9 s ahead, and keeps its grid
  // from there: its next rounds fall about 400 and 600 ms after it started.
  ASSERT_TRUE(handler_->scheduleTrace(*timeRequest(-9000 + 500, 10, "stepped")));
  EXPECT_TRUE(eventually([&] { return fs::exists(tracePath("stepped")); }));
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(AsyncHandlerTest, IdleHandlerSleeps) {
  // Both threads idle, and an iteration request waits in warm-up past its start time, which
  // must not make the loop thread spin between its wake-ups.
  handler_ = std::make_unique<AsyncActivityProfilerHandler>(
      profiler_, AsyncActivityProfilerHandler::Timing{milliseconds(100)});
  ASSERT_TRUE(handler_->scheduleTrace(
      *parse("PROFILE_MEMORY=1\nACTIVITIES_LOG_FILE=" + (dir_ / "snapshot.pickle").string())));
  stepTo(0);
  ASSERT_TRUE(eventually([&] {
    return handler_->state() == RunloopState::WaitForRequest &&
           handler_->scheduleTrace(*iterationRequest(
               100, 99, 1, "trace", "PROFILE_START_TIME=" + std::to_string(nowMs() - 1000)));
  }));
  stepTo(1);
  ASSERT_EQ(handler_->state(), RunloopState::Warmup);
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(processCpuSeconds() - before, 0.05);
}

}  // namespace
}  // namespace libtessel::test
