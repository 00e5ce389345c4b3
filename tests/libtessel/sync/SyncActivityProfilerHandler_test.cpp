#include "SyncActivityProfilerHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libtessel/ClientInterface.h"
#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/IActivityProfiler.h"
#include "libtessel/libtessel.h"
#include "support/ActingLogObserver.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FakeGpuProfiler.h"
#include "support/RecordingProfilerSession.h"

namespace libtessel {
namespace {

using test::ActingLogObserver;
using test::CapturingLogObserver;
using test::eventually;
using test::FakeGpuProfiler;
using test::RecordingProfiler;

size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return std::count(calls.begin(), calls.end(), call);
}

class SyncHandlerTest : public ::testing::Test {
 protected:
  size_t stops() const { return countOf(profiler_.hookCalls(), "disableGpuTracing"); }

  Config config_;
  FakeGpuProfiler profiler_;
  SyncActivityProfilerHandler handler_{profiler_};
  CapturingLogObserver log_;
};

TEST_F(SyncHandlerTest, StopCollectionFromTwoThreadsStopsOnce) {
  handler_.prepareTrace(config_);
  handler_.startTrace();
  std::barrier ready(2);
  auto stop = [&] {
    ready.arrive_and_wait();
    handler_.stopCollection();
  };
  std::thread a(stop);
  std::thread b(stop);
  a.join();
  b.join();

  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(log_.countContaining("profiler_stop"), 1u);
  EXPECT_EQ(log_.countContaining("Completed Stage: Collection"), 1u);

  handler_.stopTrace();
  EXPECT_EQ(stops(), 1u);
  EXPECT_FALSE(handler_.isActive());
}

TEST_F(SyncHandlerTest, StepsOfOneRequestAreMarked) {
  handler_.prepareTrace(config_);
  EXPECT_TRUE(handler_.isActive());
  EXPECT_EQ(log_.resets(), 1);
  handler_.startTrace();
  EXPECT_TRUE(profiler_.captureWindowOpen_);
  handler_.stopTrace();

  std::vector<std::string> marks;
  for (const auto& e : log_.entries()) {
    if (e.severity == LoggerOutputType::USDT || e.severity == LoggerOutputType::STAGE) {
      marks.push_back(e.message());
    }
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"Completed Stage: Warm Up", "profiler_start",
                                             "profiler_stop", "Completed Stage: Collection",
                                             "Completed Stage: Post Processing"}));
  EXPECT_EQ(profiler_.traceBuffers_, nullptr);  // reset after processing
}

// A stop on another thread comes in while a start is under way, held at its stage record by a
// slow log observer until the stop has decided. The start and the stop decide under one lock:
// a child session hears the start and then the stop, and the window is not open after the stop.
TEST_F(SyncHandlerTest, StopRacingAStartLeavesTheWindowClosed) {
  auto child = std::make_unique<RecordingProfiler>("child", std::set<ActivityType>{});
  const auto record = child->record();
  profiler_.addChildActivityProfiler(std::move(child));
  handler_.prepareTrace(config_);
  ASSERT_EQ(record->sessions().size(), 1u);
  const auto session = record->sessions().front();

  std::atomic<bool> stopNow{false};
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    eventually([&] { return stopNow.load(); });
    stopping = true;
    handler_.stopCollection();
  });
  {
    // Returns once the stop reached the session, or waits in a lock past its decision.
    const ActingLogObserver slow("Completed Stage: Warm Up", [&] {
      stopNow = true;
      eventually(
          [&] { return session->count("stop") > 0 || (stopping.load() && test::othersAsleep()); });
    });
    handler_.startTrace();
    stopper.join();
  }

  std::vector<std::string> edges;
  for (const std::string& call : session->calls()) {
    if (call == "start" || call == "stop") {
      edges.push_back(call);
    }
  }
  EXPECT_EQ(edges, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(stops(), 1u);
  handler_.stopTrace();
  EXPECT_EQ(stops(), 1u);
}

// Calls that need a request do nothing without one, so a stray stop cannot skip the next
// request's stop (and lose its GPU data).
TEST_F(SyncHandlerTest, CallsOutsideARequestDoNothing) {
  handler_.startTrace();
  handler_.toggleCollectionDynamic(false);
  handler_.stopCollection();
  EXPECT_TRUE(profiler_.hookCalls().empty());
  EXPECT_FALSE(log_.contains("profiler_"));

  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    profiler_.clearHookCalls();
    handler_.prepareTrace(config_);
    handler_.startTrace();
    handler_.stopTrace();
    EXPECT_EQ(stops(), 1u);
  }
}

// What the GPU tracer gathered between the preparation and the start would take the room of the
// window's records: a start with GPU tracing on drops it and opens the window after that. One
// without GPU tracing has nothing to drop and opens the window at its call.
TEST_F(SyncHandlerTest, StartDropsWhatTheGpuTracerGatheredBeforeItsWindow) {
  struct Row {
    const char* name;
    bool deviceTracing;
  };
  const Row rows[] = {{"GPU tracing on", true}, {"device tracing off", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config;
    ASSERT_TRUE(config.parse(row.deviceTracing ? "" : "DEVICE_TRACING_ENABLED=false"));
    handler_.prepareTrace(config);
    profiler_.clearHookCalls();
    int64_t droppedAt = 0;
    profiler_.onHook = [&](const std::string& call) {
      if (call == "clearGpuActivities") {
        droppedAt = SyncActivityProfilerHandler::edgeNow().time.time_since_epoch().count();
      }
    };
    const WindowEdge called = SyncActivityProfilerHandler::edgeNow();
    handler_.startTrace(called);
    profiler_.onHook = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
      if (row.deviceTracing) {
        EXPECT_EQ(profiler_.hookCalls(), std::vector<std::string>{"clearGpuActivities"});
        EXPECT_LE(droppedAt, profiler_.captureWindowStart_);
      } else {
        EXPECT_TRUE(profiler_.hookCalls().empty());
        EXPECT_EQ(profiler_.captureWindowStart_, called.time.time_since_epoch().count());
      }
    }
    handler_.stopTrace();
  }
}

// Orders that find no window to act on are named in a WARNING. A request whose window never
// opened gives an empty trace: processed, it would hold a window at time 0 around whatever ran
// since its set-up (here a CPU span and a GPU record). Its collection still stops, once.
TEST_F(SyncHandlerTest, OrdersWithoutAWindowAreNamed) {
  const auto prepareWithWork = [this] {
    handler_.prepareTrace(config_);
    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(1, 2, "step", "");
    buffer->activities.push_back(
        std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "op"));
    profiler_.transferCpuTrace(std::move(buffer));
    profiler_.addGpuRecord(test::FakeGpuRecord{.correlationId = 1, .start = 10, .end = 20});
  };
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> order;
    std::string warning;
    size_t stops;  // of GPU tracing, by the order
  };
  const std::vector<Case> cases = {
      {"start, nothing prepared", [] {}, [this] { handler_.startTrace(); },
       "No trace request was prepared - ignoring startTrace", 0},
      {"start after the stop",
       [this] {
         handler_.prepareTrace(config_);
         handler_.startTrace();
         handler_.stopTrace();
       },
       [this] { handler_.startTrace(); }, "No trace request was prepared - ignoring startTrace", 0},
      {"stopCollection, nothing prepared", [] {}, [this] { handler_.stopCollection(); },
       "No trace request was prepared - ignoring stopCollection", 0},
      {"stopCollection before the start", prepareWithWork, [this] { handler_.stopCollection(); },
       "Trace was not started - stopping collection with nothing collected", 1},
      {"stop before the start", prepareWithWork, [this] { handler_.stopTrace(); },
       "Trace was not started - returning an empty trace", 1},
      {"cancel before the start", prepareWithWork, [this] { handler_.cancel(); },
       "The cancelled trace request was never started", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    profiler_.clearHookCalls();
    log_.clear();

    c.order();

    EXPECT_EQ(log_.messages(LoggerOutputType::WARNING), std::vector<std::string>{c.warning});
    EXPECT_FALSE(log_.contains("profiler_"));
    EXPECT_EQ(stops(), c.stops);
    EXPECT_FALSE(profiler_.captureWindowOpen_);
    // Whatever the request held is not this stop's to show.
    const auto trace = handler_.stopTrace();
    ASSERT_NE(trace, nullptr);
    EXPECT_TRUE(trace->activities()->empty());
    EXPECT_FALSE(handler_.isActive());
    EXPECT_EQ(profiler_.traceBuffers_, nullptr);
  }
}

// A start after stopCollection before any start is refused: the window would end before it
// opens.
TEST_F(SyncHandlerTest, StartAfterAnUnstartedStopCollectionIsRefused) {
  handler_.prepareTrace(config_);
  handler_.stopCollection();
  log_.clear();
  handler_.startTrace();
  EXPECT_FALSE(profiler_.captureWindowOpen_);
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{"Collection was stopped already - ignoring startTrace"});
}

// Runs a callback when the prepare resets the log observers: inside the prepare, before the
// set-up.
class ResetHook : public CapturingLogObserver {
 public:
  explicit ResetHook(std::function<void()> onReset) : onReset_(std::move(onReset)) {}
  void reset() override {
    CapturingLogObserver::reset();
    onReset_();
  }

 private:
  std::function<void()> onReset_;
};

// A start on another thread that arrives while a prepare is under way waits for it, then opens
// the window the prepare made: the set-up does not reset a window opened under it (leaving it
// at time 0), and the prepare's own start is the one refused.
TEST_F(SyncHandlerTest, StartDuringAPrepareOpensThePreparedWindow) {
  std::thread starter;
  std::atomic<bool> starting{false};
  std::atomic<bool> started{false};
  const ResetHook hook([&] {
    if (starter.joinable()) {
      return;
    }
    starter = std::thread([&] {
      starting = true;
      handler_.startTrace();
      started = true;
    });
    // Returns once the start is done, or waits in a lock.
    eventually([&] { return started.load() || (starting.load() && test::othersAsleep()); });
  });
  handler_.prepareTrace(config_);
  starter.join();

  EXPECT_TRUE(profiler_.captureWindowOpen_);
  log_.clear();
  handler_.startTrace();
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{"Trace was started already - ignoring startTrace"});
  EXPECT_TRUE(profiler_.captureWindowOpen_);
  handler_.stopTrace();
}

TEST_F(SyncHandlerTest, PrepareClearsAStopLeftByACancelledRequest) {
  handler_.prepareTrace(config_);
  handler_.startTrace();
  handler_.stopCollection();
  handler_.prepareTrace(config_);  // the controller cancels first; this one does not
  handler_.startTrace();
  profiler_.clearHookCalls();
  handler_.stopTrace();
  EXPECT_EQ(stops(), 1u);
}

TEST_F(SyncHandlerTest, ToggleIsIgnoredOnceCollectionStopped) {
  handler_.prepareTrace(config_);
  handler_.startTrace();
  handler_.toggleCollectionDynamic(false);
  EXPECT_FALSE(profiler_.collectionEnabled_);
  handler_.stopCollection();
  profiler_.clearHookCalls();
  handler_.toggleCollectionDynamic(true);
  EXPECT_TRUE(profiler_.hookCalls().empty());
  EXPECT_FALSE(profiler_.collectionEnabled_);
}

class CountingClient : public ClientInterface {
 public:
  void init() override {}
  void prepare(bool, bool, bool, bool, bool) override {}
  void start() override {}
  void stop() override { ++stops; }
  void startMemoryProfile() override {}
  void stopMemoryProfile() override {}
  void exportMemoryProfile(const std::string&) override {}
  int stops = 0;
};

TEST_F(SyncHandlerTest, CancelAbandonsOnlyAnActiveRequest) {
  struct Case {
    std::string name;
    bool prepared;
    bool collectionStopped;
    size_t expectedStops;  // by the cancel itself
  };
  const std::vector<Case> cases = {
      {"idle", false, false, 0},
      {"collecting", true, false, 1},
      {"collection stopped", true, true, 0},
  };
  CountingClient client;
  api().registerClient(&client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.stops = 0;
    if (c.prepared) {
      handler_.prepareTrace(config_);
      handler_.startTrace();
      if (c.collectionStopped) {
        handler_.stopCollection();
      }
    }
    profiler_.clearHookCalls();
    log_.clear();

    handler_.cancel();

    EXPECT_FALSE(handler_.isActive());
    EXPECT_EQ(stops(), c.expectedStops);
    EXPECT_EQ(client.stops, c.prepared ? 1 : 0);
    EXPECT_EQ(log_.messages(LoggerOutputType::ERROR),
              c.prepared ? std::vector<std::string>{"Cancelling current trace request in order "
                                                    "to start higher priority synchronous request"}
                         : std::vector<std::string>{});
    EXPECT_EQ(log_.countContaining("Completed Stage: Cancellation"), c.prepared ? 1u : 0u);
    EXPECT_EQ(profiler_.traceBuffers_, nullptr);
  }
  api().registerClient(nullptr);
}

TEST_F(SyncHandlerTest, StopWithoutAnyRequestGivesAnEmptyTrace) {
  auto trace = handler_.stopTrace();
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->activities()->empty());
  EXPECT_EQ(log_.countContaining("No trace request was prepared"), 1u);
  EXPECT_FALSE(handler_.isActive());
}

// Memory that runs out while the trace is processed costs that trace only: the caller gets an
// empty one and an ERROR naming the cause, and the next request works.
TEST_F(SyncHandlerTest, StopOutOfMemoryGivesAnEmptyTraceAndTheNextWorks) {
  profiler_.onHook = [first = true](const std::string& hook) mutable {
    if (hook == "processGpuActivities" && std::exchange(first, false)) {
      throw std::bad_alloc();
    }
  };
  handler_.prepareTrace(config_);
  handler_.startTrace();
  std::unique_ptr<ActivityTraceInterface> trace;
  ASSERT_NO_THROW(trace = handler_.stopTrace());
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->activities()->empty());
  EXPECT_EQ(log_.countContaining(
                "Out of memory while processing the trace (std::bad_alloc) - returning an empty "
                "trace"),
            1u);
  EXPECT_FALSE(handler_.isActive());

  profiler_.clearHookCalls();
  handler_.prepareTrace(config_);
  handler_.startTrace();
  trace = handler_.stopTrace();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(countOf(profiler_.hookCalls(), "processGpuActivities"), 1u);
}

TEST_F(SyncHandlerTest, SecondStopGivesAnEmptyTrace) {
  handler_.prepareTrace(config_);
  handler_.startTrace();
  handler_.stopTrace();
  auto trace = handler_.stopTrace();
  EXPECT_TRUE(trace->activities()->empty());
  EXPECT_EQ(log_.countContaining("No trace request was prepared"), 1u);
}

// The core may hold another driver's request (an on-demand one in collection); a stray stop
// must neither process it into the caller's trace nor reset it.
TEST_F(SyncHandlerTest, IdleStopLeavesAnotherRequestInTheCore) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  profiler_.configure(config_, now);
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    profiler_.startTraceInternal(edgeAt(now));
  }
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(1, 2, "step", "");
  buffer->activities.push_back(
      std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "op"));
  profiler_.transferCpuTrace(std::move(buffer));

  auto trace = handler_.stopTrace();
  EXPECT_TRUE(trace->activities()->empty());
  EXPECT_EQ(log_.countContaining("No trace request was prepared"), 1u);
  EXPECT_FALSE(log_.contains("Completed Stage: Post Processing"));
  ASSERT_NE(profiler_.traceBuffers_, nullptr);
  EXPECT_EQ(profiler_.traceBuffers_->cpuBuffers.size(), 1u);
  EXPECT_TRUE(profiler_.captureWindowOpen_);
}

class ThrowingChildProfiler : public IActivityProfiler {
 public:
  const std::string& name() const override { return name_; }
  const std::set<ActivityType>& availableActivities() const override { return types_; }
  std::unique_ptr<IActivityProfilerSession> configure(const std::set<ActivityType>&,
                                                      const Config&) override {
    throw std::runtime_error("child refuses");
  }
  std::unique_ptr<IActivityProfilerSession> configure(int64_t, int64_t,
                                                      const std::set<ActivityType>&,
                                                      const Config&) override {
    throw std::runtime_error("child refuses");
  }

 private:
  std::string name_ = "throwing";
  std::set<ActivityType> types_;
};

// A handler left active would make the controller refuse every later on-demand request.
TEST_F(SyncHandlerTest, FailedPrepareLeavesTheHandlerIdle) {
  profiler_.addChildActivityProfiler(std::make_unique<ThrowingChildProfiler>());
  EXPECT_THROW(handler_.prepareTrace(config_), std::runtime_error);
  EXPECT_FALSE(handler_.isActive());
}

}  // namespace
}  // namespace libtessel
