// Races between the controller's callers; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ActivityProfilerController.h"
#include "ActivityProfilerProxy.h"
#include "DaemonConfigLoader.h"
#include "Logger.h"
#include "libtessel/Registration.h"
#include "libtessel/controller/ControllerTestUtil.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLogLevels.h"

namespace libtessel::test {
namespace {

using std::chrono::milliseconds;

int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time request without warm-up that the loop activates at its next wake-up.
std::unique_ptr<Config> imminentRequest(const TempDir& dir) {
  return parsedConfig("PROFILE_START_TIME=" + std::to_string(nowMs() + 5) +
                      "\nACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=5\n"
                      "REQUEST_TRACE_ID=on-demand\nACTIVITIES_LOG_FILE=" +
                      (dir.path() / "od.json").string());
}

std::string traceIdOfCore(FakeGpuProfiler& core) {
  std::lock_guard<std::recursive_mutex> guard(core.mutex());
  return core.config() == nullptr ? "" : core.config()->requestTraceID();
}

// The loader offers on-demand requests as fast as it can while the application runs
// synchronous requests. An offer must never slip in between a prepare's cancellation of
// on-demand work and its set-up: the core would then be taken over by the on-demand request
// in the middle of the synchronous one.
TEST(ControllerStress, OnDemandOffersNeverInterleaveWithASynchronousRequest) {
  ScopedLogLevels levels;
  Logger::severityLevel_ = ERROR + 1;  // thousands of refusals
  ConfigLoader loader{ConfigLoader::Timing{}};
  TempDir dir;
  ControllerHarness harness(loader);
  ActivityProfilerController& controller = harness.controller();

  std::atomic<bool> done{false};
  std::thread offers([&] {
    while (!done) {
      controller.acceptConfig(*imminentRequest(dir));
    }
  });
  int takenOver = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string id = "sync-" + std::to_string(i);
    controller.syncPrepareTrace(*syncRequest(id));
    controller.syncStartTrace();
    // Long enough for the loop to activate a request that got in.
    std::this_thread::sleep_for(milliseconds(2 * kLoopGrid));
    takenOver += traceIdOfCore(harness.core()) != id;
    controller.syncStopTrace();
  }
  done = true;
  offers.join();
  EXPECT_EQ(takenOver, 0);
}

// Replacing the invariant-violations logger while another thread reports through it.
TEST(ControllerStress, InvariantViolationsLoggerReplacedWhileInUse) {
  if (!inFreshProcess()) {
    return;
  }
  class Counting : public InvariantViolationsLogger {
   public:
    explicit Counting(std::atomic<int>& calls) : calls_(calls) {}
    void logInvariantViolation(const std::string&, const std::string&, const std::string&,
                               const std::string&) override {
      ++calls_;
    }

   private:
    std::atomic<int>& calls_;
  };
  std::atomic<int> calls{0};
  ConfigLoader loader{ConfigLoader::Timing{}};
  ControllerHarness harness(loader);
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done) {
      harness.controller().logInvariantViolation("p", "a", "e", "g");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    setInvariantViolationsLoggerFactory([&] { return std::make_unique<Counting>(calls); });
  }
  done = true;
  reporter.join();
  harness.controller().logInvariantViolation("p", "a", "e", "g");
  EXPECT_GT(calls, 0);
}

// Controllers come and go on the loader while the fake daemon feeds on-demand requests to every
// registered controller, and application threads push and pop correlation ids through the api
// (whose controller stays). Nothing may call a controller that is gone, and no push or pop may
// be lost.
TEST(ControllerStress, ControllersComeAndGoWhileTheDaemonFeedsRequests) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", "");
  if (!inFreshProcess()) {
    return;
  }
  ScopedLogLevels levels;
  Logger::severityLevel_ = ERROR + 1;
  TempDir dir;
  ScopedEnv traceDir("TESSEL_ONDEMAND_TRACE_DIR", dir.path().c_str());
  FakeDaemon daemon;
  for (int i = 0; i < 5000; ++i) {
    daemon.script(
        "ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=10\n"
        "ACTIVITIES_LOG_FILE=" +
        (dir.path() / ("od" + std::to_string(i % 4) + ".json")).string());
  }
  DaemonConfigLoader::registerFactory();
  // Polls every 5 ms.
  ConfigLoader loader{ConfigLoader::Timing{std::chrono::seconds(300), milliseconds(1)}};

  FakeGpuProfiler* apiCore = nullptr;
  api().setActivityProfiler(
      std::make_unique<ActivityProfilerProxy>(true, loader, [&apiCore](ConfigLoader& l, bool) {
        auto core = std::make_unique<FakeGpuProfiler>();
        apiCore = core.get();
        return std::make_unique<ActivityProfilerController>(
            l, std::move(core), AsyncActivityProfilerHandler::Timing{kLoopGrid});
      }));
  api().initProfilerIfRegistered();
  ASSERT_TRUE(api().activityProfiler()->isInitialized());

  constexpr int kAppThreads = 4;
  std::atomic<bool> done{false};
  std::atomic<int64_t> pairs{0};
  std::vector<std::thread> app;
  for (int t = 0; t < kAppThreads; ++t) {
    app.emplace_back([&, t] {
      ActivityProfilerInterface& profiler = *api().activityProfiler();
      while (!done) {
        profiler.pushCorrelationId(static_cast<uint64_t>(t));
        profiler.pushUserCorrelationId(static_cast<uint64_t>(t));
        profiler.popUserCorrelationId();
        profiler.popCorrelationId();
        ++pairs;
        if (t == 0) {
          profiler.step();
        }
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int churned = 0;
  while (std::chrono::steady_clock::now() < until) {
    ControllerHarness passing(loader);
    std::this_thread::sleep_for(milliseconds(churned % 7));
    ++churned;
  }
  done = true;
  for (auto& thread : app) {
    thread.join();
  }

  EXPECT_GT(churned, 10);
  EXPECT_GT(daemon.received().size(), 10u);
  EXPECT_EQ(apiCore->pushes, pairs);
  EXPECT_EQ(apiCore->pops, pairs);
  EXPECT_EQ(apiCore->userPushes, pairs);
  EXPECT_EQ(apiCore->userPops, pairs);
  // The api's controller is registered with this loader: it goes first.
  api().setActivityProfiler(nullptr);
}

// The framework may start the library from several threads at once: exactly one proxy is
// installed, and every caller sees it.
TEST(ControllerStress, ConcurrentFirstInitsInstallOneProxy) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::vector<ActivityProfilerInterface*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++arrived;
      while (arrived < kThreads) {
      }
      libtessel_init(true, false);
      seen[t] = api().activityProfiler();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_NE(seen[0], nullptr);
  for (ActivityProfilerInterface* profiler : seen) {
    EXPECT_EQ(profiler, api().activityProfiler());
  }
}

}  // namespace
}  // namespace libtessel::test
