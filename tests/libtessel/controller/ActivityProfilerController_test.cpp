#include "ActivityProfilerController.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Logger.h"
#include "libtessel/Registration.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/controller/ControllerTestUtil.h"
#include "libtessel/loader/LoaderTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"
#include "support/ScopedLogLevels.h"

namespace libtessel::test {
namespace {

constexpr const char* kBusy = "Ignored request - profiler busy";

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { harness_.reset(); }

  // A new controller; the application's step counter starts again.
  void fresh() {
    harness_.reset();
    harness_ = std::make_unique<ControllerHarness>(loader_);
    iterations_ = -1;
  }
  ActivityProfilerController& controller() { return harness_->controller(); }
  FakeGpuProfiler& core() { return harness_->core(); }

  // Steps the application's counter until the step that yields `iteration`.
  void stepTo(int64_t iteration) {
    while (iterations_ < iteration) {
      controller().asyncStep();
      ++iterations_;
    }
  }
  // An iteration request (start 3, one warm-up iteration), activated by the steps: in warm-up
  // once this returns.
  void warmUpOnDemandRequest() {
    stepTo(0);
    controller().asyncScheduleTrace(*iterationRequest(dir_, 3, 1, 2, "running"));
    stepTo(2);
    ASSERT_TRUE(controller().isActive());
    ASSERT_FALSE(core().config()->isClientRequest());
  }

  ScopedLogLevels levels_;
  ConfigLoader loader_{ConfigLoader::Timing{}};
  CapturingLogObserver log_;
  TempDir dir_;
  std::unique_ptr<ControllerHarness> harness_;
  int64_t iterations_ = -1;
};

TEST_F(ControllerTest, RefusesAsynchronousRequestsWhileAnyRequestIsActive) {
  using Offer = std::function<void(ActivityProfilerController&, const Config&)>;
  const Offer fromLoader = [](ActivityProfilerController& c, const Config& config) {
    EXPECT_FALSE(c.canAcceptConfig());
    EXPECT_FALSE(c.acceptConfig(config));
  };
  const Offer fromApplication = [](ActivityProfilerController& c, const Config& config) {
    c.asyncScheduleTrace(config);
  };
  struct Case {
    const char* name;
    bool synchronousBusy;
    Offer offer;
  };
  const Case cases[] = {
      {"synchronous request, on-demand offer", true, fromLoader},
      {"synchronous request, scheduled request", true, fromApplication},
      {"running on-demand request, on-demand offer", false, fromLoader},
      {"running on-demand request, scheduled request", false, fromApplication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.synchronousBusy) {
      controller().syncPrepareTrace(*syncRequest());
    } else {
      warmUpOnDemandRequest();
    }
    const auto refused = iterationRequest(dir_, 1000, 1, 1, "refused");
    log_.clear();
    const size_t cancellationsBefore = log_.cancellations().size();

    c.offer(controller(), *refused);

    const auto cancellations = log_.cancellations();
    ASSERT_EQ(cancellations.size(), cancellationsBefore + 1);
    EXPECT_EQ(cancellations.back().traceId, "refused");
    EXPECT_EQ(cancellations.back().groupTraceId, "group-refused");
    EXPECT_EQ(cancellations.back().message, kBusy);
    EXPECT_EQ(log_.messages(WARNING), std::vector<std::string>{kBusy});

    // Once the request in the way is stopped (a synchronous stop ends either kind), offers are
    // taken again; the refused one left nothing pending that would stand in their way.
    if (!c.synchronousBusy) {
      controller().syncPrepareTrace(*syncRequest());
    }
    EXPECT_NE(controller().syncStopTrace(), nullptr);
    EXPECT_TRUE(controller().canAcceptConfig());
    EXPECT_TRUE(controller().acceptConfig(*iterationRequest(dir_, 1000, 1, 1, "later")));
  }
}

TEST_F(ControllerTest, TakesNoOfferWhileAnOnDemandRequestIsPending) {
  const auto inAnHourMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          3600 * 1000;
  const std::string logFile = "\nACTIVITIES_LOG_FILE=" + (dir_.path() / "trace.json").string();
  struct Case {
    const char* name;
    std::string text;  // a request that waits for its start during the test
  };
  const Case cases[] = {
      {"time request", "PROFILE_START_TIME=" + std::to_string(inAnHourMs) +
                           "\nACTIVITIES_DURATION_MSECS=100" + logFile},
      {"iteration request",
       "PROFILE_START_ITERATION=1000\nACTIVITIES_WARMUP_ITERATIONS=1\nACTIVITIES_ITERATIONS=1" +
           logFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    stepTo(0);
    ASSERT_TRUE(controller().canAcceptConfig());
    ASSERT_TRUE(controller().acceptConfig(*parsedConfig(c.text)));
    // Several loop turns: the request stays pending, and so does the answer.
    for (int turn = 0; turn < 5; ++turn) {
      std::this_thread::sleep_for(kLoopGrid);
      EXPECT_FALSE(controller().isActive());
      EXPECT_FALSE(controller().canAcceptConfig());
    }
    // Once the pending request is dropped, offers are taken again.
    controller().syncPrepareTrace(*syncRequest());
    EXPECT_NE(controller().syncStopTrace(), nullptr);
    EXPECT_TRUE(controller().canAcceptConfig());
  }
}

TEST_F(ControllerTest, SynchronousPrepareCancelsOnDemandWorkFirst) {
  struct Case {
    const char* name;
    bool activated;  // the request is in warm-up, not only pending
  };
  for (const Case& c : {Case{"pending request", false}, Case{"request in warm-up", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.activated) {
      warmUpOnDemandRequest();
    } else {
      stepTo(0);
      controller().asyncScheduleTrace(*iterationRequest(dir_, 3, 1, 2, "pending"));
    }
    log_.clear();

    controller().syncPrepareTrace(*syncRequest("winner"));

    ASSERT_NE(core().config(), nullptr);
    EXPECT_EQ(core().config()->requestTraceID(), "winner");
    // Past the dropped request's start and end nothing of it comes back.
    stepTo(10);
    EXPECT_EQ(core().config()->requestTraceID(), "winner");
    EXPECT_TRUE(controller().isActive());
    const bool cancelledRunning = log_.contains(
        "Cancelling current trace request in order to start higher priority synchronous request");
    EXPECT_EQ(cancelledRunning, c.activated);
    EXPECT_EQ(log_.contains("Completed Stage: Cancellation"), c.activated);

    controller().syncStartTrace();
    EXPECT_NE(controller().syncStopTrace(), nullptr);
    EXPECT_FALSE(controller().isActive());
  }
}

TEST_F(ControllerTest, RecordsOneRowPerThreadWithTheFirstNameKept) {
  const std::string ownName = getThreadName();
  ASSERT_TRUE(setThreadName("first-name"));
  controller().recordThreadInfo();
  ASSERT_TRUE(setThreadName("second-name"));
  controller().recordThreadInfo();
  int32_t otherSysTid = 0;
  int32_t otherTid = 0;
  std::thread([&] {
    setThreadName("other");
    controller().recordThreadInfo();
    otherSysTid = systemThreadId();
    otherTid = threadId();
  }).join();
  setThreadName(ownName);

  std::lock_guard<std::recursive_mutex> guard(core().mutex());
  ASSERT_EQ(core().resourceInfos_.size(), 2u);
  const auto& mine = core().resourceInfos_.at({processId(), threadId()});
  EXPECT_EQ(mine.id, systemThreadId());
  EXPECT_EQ(mine.sortIndex, systemThreadId());
  EXPECT_EQ(mine.deviceId, processId());
  EXPECT_EQ(mine.name, "first-name");
  const auto& other = core().resourceInfos_.at({processId(), otherTid});
  EXPECT_EQ(other.id, otherSysTid);
  EXPECT_EQ(other.name, "other");
}

// A collector that keeps the messages of the records it receives.
class KeepingCollector : public LoggerCollector {
 public:
  void write(const std::string& message, LoggerOutputType /*ot*/) override {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.push_back(message);
  }
  void reset() override {}
  void addDevice(const int64_t /*device*/) override {}
  void setTraceDurationMS(const int64_t /*duration*/) override {}
  void addEventCount(const int64_t /*count*/) override {}
  void addDestination(const std::string& /*dest*/) override {}
  void addMetadata(const std::string& /*key*/, const std::string& /*value*/) override {}

  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& m : messages_) {
      if (m.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
};

// Collector registrations last for the process, hence a process of its own.
TEST(ControllerRegistries, CollectorsObserveOnlyControllersBuiltAfterTheirRegistration) {
  if (!inFreshProcess()) {
    return;
  }
  ConfigLoader loader{ConfigLoader::Timing{}};
  ControllerHarness before(loader);
  auto collector = std::make_shared<KeepingCollector>();
  addLoggerCollectorFactory([&] { return collector; });
  EXPECT_EQ(ActivityProfilerController::getLoggerCollectors().size(), 1u);

  LOG(ERROR) << "before any controller took it";
  {
    ControllerHarness after(loader);
    LOG(ERROR) << "while a controller has it";
  }
  LOG(ERROR) << "after that controller is gone";
  EXPECT_FALSE(collector->saw("before any controller took it"));
  EXPECT_TRUE(collector->saw("while a controller has it"));
  EXPECT_FALSE(collector->saw("after that controller is gone"));
  EXPECT_THROW(addLoggerCollectorFactory(nullptr), std::bad_function_call);
  EXPECT_EQ(ActivityProfilerController::getLoggerCollectors().size(), 1u);
}

// Records the violations it receives and counts live instances.
class RecordingViolationsLogger : public InvariantViolationsLogger {
 public:
  explicit RecordingViolationsLogger(std::vector<std::string>& out, std::atomic<int>& live)
      : out_(out), live_(live) {
    ++live_;
  }
  ~RecordingViolationsLogger() override { --live_; }
  void logInvariantViolation(const std::string& profileId, const std::string& assertion,
                             const std::string& error, const std::string& groupProfileId) override {
    out_.push_back(profileId + "|" + assertion + "|" + error + "|" + groupProfileId);
  }

 private:
  std::vector<std::string>& out_;
  std::atomic<int>& live_;
};

TEST(ControllerRegistries, InvariantViolationsGoToTheLatestLogger) {
  if (!inFreshProcess()) {
    return;
  }
  ConfigLoader loader{ConfigLoader::Timing{}};
  ControllerHarness harness(loader);
  ActivityProfilerController& controller = harness.controller();
  controller.logInvariantViolation("p", "a", "e", "g");  // none set: nothing happens

  std::vector<std::string> first;
  std::vector<std::string> second;
  std::atomic<int> live{0};
  setInvariantViolationsLoggerFactory(
      [&] { return std::make_unique<RecordingViolationsLogger>(first, live); });
  controller.logInvariantViolation("p1", "a1", "e1", "g1");
  setInvariantViolationsLoggerFactory(
      [&] { return std::make_unique<RecordingViolationsLogger>(second, live); });
  EXPECT_EQ(live, 1);  // the first one is gone
  controller.logInvariantViolation("p2", "a2", "e2", "g2");
  EXPECT_THROW(setInvariantViolationsLoggerFactory(nullptr), std::bad_function_call);
  controller.logInvariantViolation("p3", "a3", "e3", "g3");

  EXPECT_EQ(first, std::vector<std::string>{"p1|a1|e1|g1"});
  EXPECT_EQ(second, (std::vector<std::string>{"p2|a2|e2|g2", "p3|a3|e3|g3"}));
}

// The loader keeps a handler that addHandler registered even when starting its thread then
// fails. A controller whose construction fails there must take itself out again, together with
// its log collectors, or the loader thread later calls a destroyed controller.
TEST(ControllerConstruction, FailureAfterLoaderRegistrationLeavesNothingBehind) {
  if (!inFreshProcess()) {
    return;
  }
  // In a child: it gives up root and cannot be given back, and the resource limit is only
  // honoured for a user other than root.
  const pid_t child = fork();
  if (child == 0) {
    auto collector = std::make_shared<KeepingCollector>();
    addLoggerCollectorFactory([&] { return collector; });
    auto link = installScriptedDaemonLink();
    // Polls every 5 ms, each asking the handlers first.
    ConfigLoader loader{
        ConfigLoader::Timing{std::chrono::seconds(300), std::chrono::milliseconds(1)}};
    if (getuid() == 0 && setuid(65534) != 0) {
      _exit(10);
    }
    rlimit limits{};
    getrlimit(RLIMIT_NPROC, &limits);
    rlimit noThreads = limits;
    noThreads.rlim_cur = 0;
    setrlimit(RLIMIT_NPROC, &noThreads);
    bool threw = false;
    try {
      ControllerHarness harness(loader);
    } catch (const std::system_error&) {
      threw = true;
    }
    setrlimit(RLIMIT_NPROC, &limits);
    if (!threw) {
      _exit(11);
    }
    LOG(ERROR) << "after the failed construction";
    if (collector->saw("after the failed construction")) {
      _exit(12);
    }
    loader.startThread();
    // A dangling handler would be called on each of these passes.
    if (!loader.waitForUpdateThreadLoopCountForTesting(5, 5000) || link->pollsSoFar().empty()) {
      _exit(13);
    }
    loader.stopThread();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace libtessel::test
