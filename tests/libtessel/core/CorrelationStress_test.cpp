// The profiler core under concurrent use. Application threads push and pop correlation ids,
// toggle collection and hand over CPU spans while another thread runs request after request
// with two child sessions; sessions are destroyed at every reset, so a correlation walk that
// outlived its list would touch freed sessions (ASan) or race with their destruction (TSan).
// And a dynamic toggle racing a stop must not re-enable GPU tracing behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.h"
#include "Logger.h"
#include "support/FakeGpuProfiler.h"
#include "support/RecordingActivityLogger.h"
#include "support/RecordingProfilerSession.h"

namespace libtessel::test {
namespace {

constexpr int kAppThreads = 8;
constexpr int kRequests = 150;

TEST(CorrelationStress, HotPathSurvivesRequestsCyclingOnAnotherThread) {
  Logger::severityLevel_ = WARNING;  // keep the per-request printout quiet
  FakeGpuProfiler core;
  std::vector<RecordingProfiler*> children;
  for (const char* name : {"first", "second"}) {
    auto child = std::make_unique<RecordingProfiler>(name, std::set<ActivityType>{});
    children.push_back(child.get());
    core.addChildActivityProfiler(std::move(child));
  }
  const auto config = makeConfig("ACTIVITIES_DURATION_MSECS=10\nACTIVITY_TYPES=cpu_op,kernel");

  std::atomic<bool> done{false};
  std::atomic<int64_t> transferred{0};
  std::vector<std::thread> app;
  for (int t = 0; t < kAppThreads; ++t) {
    app.emplace_back([&, t] {
      uint64_t id = static_cast<uint64_t>(t) << 32;
      for (int64_t n = 1; !done.load(std::memory_order_relaxed); ++n) {
        core.pushCorrelationId(++id);
        core.pushUserCorrelationId(id);
        core.popUserCorrelationId();
        core.popCorrelationId();
        if (n % 64 == 0) {
          core.transferCpuTrace(makeBuffer("app", {{static_cast<int32_t>(n), 1, 2}}));
          transferred.fetch_add(1, std::memory_order_relaxed);
        }
        if (t == 0 && n % 128 == 0) {
          core.toggleCollectionDynamic((n / 128) % 2 == 0);
        }
      }
    });
  }

  int64_t written = 0;
  for (int r = 0; r < kRequests; ++r) {
    core.configure(*config, nowTime());
    core.addGpuRecord({1, 0, 7, 0, 0});
    RecordingActivityLogger writer;
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.startTraceInternal(edgeAt(nowTime()));
    std::this_thread::yield();
    core.stopTraceInternal(edgeAt(nowTime()));
    core.processTraceInternal(writer);
    core.resetInternal();
    written += static_cast<int64_t>(writer.activities.size());
  }
  done = true;
  for (auto& thread : app) {
    thread.join();
  }

  EXPECT_EQ(core.pushes.load(), core.pops.load());
  EXPECT_EQ(core.userPushes.load(), core.userPops.load());
  EXPECT_GT(core.pushes.load(), 0);
  EXPECT_LE(written, transferred.load());
  for (RecordingProfiler* child : children) {
    EXPECT_EQ(child->record()->sessions().size(), static_cast<size_t>(kRequests));
  }
}

// A toggle that enables GPU tracing while a stop runs must not leave tracing on after the stop.
TEST(ToggleRace, ToggleRacingStopLeavesGpuTracingOff) {
  FakeGpuProfiler core;
  core.configure(*makeConfig("ACTIVITIES_DURATION_MSECS=300"), nowTime());
  core.toggleCollectionDynamic(false);
  core.clearHookCalls();

  std::promise<void> inToggle;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core.onSynchronize = [&] {
    inToggle.set_value();
    released.wait();
  };
  std::thread toggler([&] { core.toggleCollectionDynamic(true); });
  inToggle.get_future().wait();
  std::thread stopper([&] {
    std::lock_guard<std::recursive_mutex> guard(core.mutex());
    core.stopTraceInternal(edgeAt(nowTime()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  toggler.join();
  stopper.join();

  const std::vector<std::string> calls = core.hookCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "disableGpuTracing");
  EXPECT_FALSE(core.isGpuTracingActive());
  EXPECT_FALSE(core.collectionEnabled_);
}

}  // namespace
}  // namespace libtessel::test
