/*
 * Stress tests for AsyncActivityProfilerHandler: one test drives step(), scheduleTrace() and
 * cancel() from seven threads at once and then checks that the handler still completes a normal
 * request; the other brings a handler into each runloop state and destroys it there. Each test
 * gets its own temporary directory, and every parsed request writes its trace there as t.json,
 * which lands as t_<pid>.json. Requests the handler refuses are ignored during the concurrent
 * phase.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncActivityProfilerHandler.h"
#include "libtessel/Config.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeClient.h"
#include "support/FakeGpuProfiler.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Polls every millisecond for up to ten seconds and returns false only once the deadline has
// passed with pred still false; a pred that already holds returns true at once.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Wall-clock milliseconds since the epoch, the form that PROFILE_START_TIME takes in the time
// requests below.
int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AsyncHandlerStress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "async_stress_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer; dir_ is set
    // only if the call succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Unregisters any client a test registered, since that client is a local that dies with the
    // test.
    api().registerClient(nullptr);
    fs::remove_all(dir_);
  }

  std::unique_ptr<Config> parse(const std::string& text) const {
    auto config = std::make_unique<Config>();
    EXPECT_TRUE(config->parse(text + "\nACTIVITIES_LOG_FILE=" + (dir_ / "t.json").string()));
    return config;
  }
  fs::path tracePath() const { return dir_ / ("t_" + std::to_string(getpid()) + ".json"); }

  fs::path dir_;
  FakeGpuProfiler profiler_;
  CapturingLogObserver log_;
};

TEST_F(AsyncHandlerStress, StepScheduleAndCancelFromManyThreads) {
  auto handler = std::make_unique<AsyncActivityProfilerHandler>(
      profiler_, AsyncActivityProfilerHandler::Timing{milliseconds(1)});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three threads call step() in tight loops, so iterations advance while requests arrive and are
  // cancelled.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        handler->step();
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Alternates iteration requests with time requests that start 3 ms ahead and last 5 ms.
      const bool byIteration = i % 2 == 0;
      handler->scheduleTrace(
          *parse(byIteration ? "PROFILE_START_ITERATION=0\nACTIVITIES_ITERATIONS=20\n"
                               "PROFILE_START_ITERATION_ROUNDUP=7\nACTIVITIES_WARMUP_ITERATIONS=3"
                             : "ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=5\n"
                               "PROFILE_START_TIME=" +
                                   std::to_string(nowMs() + 3)));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  // The two cancellers run on 7 ms and 5 ms periods, so their cancels drift against each other and
  // land in varying states.
  threads.emplace_back([&] {
    while (!stop) {
      std::this_thread::sleep_for(milliseconds(7));
      handler->cancel();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::this_thread::sleep_for(milliseconds(5));
      handler->cancel();
    }
  });
  std::this_thread::sleep_for(milliseconds(600));
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  // Whatever the interleaving, the handler is left idle and takes the next request.
  handler->cancel();
  EXPECT_EQ(handler->state(), RunloopState::WaitForRequest);
  // Removes any trace written during the concurrent phase, so the check below sees only the new
  // request's file.
  fs::remove(tracePath());
  ASSERT_TRUE(handler->scheduleTrace(*parse("PROFILE_START_ITERATION=0\nACTIVITIES_ITERATIONS=2")));
  // With start 0 and two iterations, collection opens at once; the two steps after it end the
  // collection, and the file is written asynchronously, hence the poll.
  while (handler->state() != RunloopState::CollectTrace) {
    handler->step();
  }
  handler->step();
  handler->step();
  EXPECT_TRUE(eventually([&] { return fs::exists(tracePath()); }));
  handler.reset();
}

// Teardown from every state returns and leaves no thread behind.
TEST_F(AsyncHandlerStress, DestroysInEveryState) {
  FakeClient client;
  api().registerClient(&client);
  struct Row {
    const char* name;
    RunloopState state;
    // Brings the handler into `state`.
    std::function<void(AsyncActivityProfilerHandler&)> drive;
  };
  const std::vector<Row> rows = {
      {"pending", RunloopState::WaitForRequest,
       [&](AsyncActivityProfilerHandler& h) {
         // The first step gives the handler an iteration count; a start at iteration 50 then stays
         // pending.
         h.step();
         ASSERT_TRUE(
             h.scheduleTrace(*parse("PROFILE_START_ITERATION=50\nACTIVITIES_ITERATIONS=1")));
       }},
      {"warm-up", RunloopState::Warmup,
       [&](AsyncActivityProfilerHandler& h) {
         // Start 5 with four warm-up iterations puts warm-up at iteration 1, which the second step
         // yields.
         h.step();
         ASSERT_TRUE(
             h.scheduleTrace(*parse("PROFILE_START_ITERATION=5\nACTIVITIES_WARMUP_ITERATIONS=4\n"
                                    "ACTIVITIES_ITERATIONS=1")));
         h.step();
       }},
      {"collection", RunloopState::CollectTrace,
       [&](AsyncActivityProfilerHandler& h) {
         h.step();
         // Collection opens at iteration 1 and would last 100 iterations, so it is still running
         // at teardown.
         ASSERT_TRUE(
             h.scheduleTrace(*parse("PROFILE_START_ITERATION=1\nACTIVITIES_ITERATIONS=100")));
         h.step();
       }},
      {"processing", RunloopState::ProcessTrace,
       [&](AsyncActivityProfilerHandler& h) {
         // The steps yielding 1 and 2 open and close a one-iteration collection; processing then
         // happens off this thread, so its state is polled.
         h.step();
         ASSERT_TRUE(h.scheduleTrace(*parse("PROFILE_START_ITERATION=1\nACTIVITIES_ITERATIONS=1")));
         h.step();
         h.step();
         ASSERT_TRUE(eventually([&] { return h.state() == RunloopState::ProcessTrace; }));
       }},
      {"memory profile", RunloopState::CollectMemorySnapshot,
       [&](AsyncActivityProfilerHandler& h) {
         // Far longer than the test's timeout: teardown must not wait for it.
         ASSERT_TRUE(
             h.scheduleTrace(*parse("PROFILE_MEMORY=1\nPROFILE_MEMORY_DURATION_MSECS=3600000")));
         // Polled until the client has started the memory profile, so that teardown happens
         // mid-profile.
         ASSERT_TRUE(eventually([&] { return client.count("startMemoryProfile") > 0; }));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The real one-second grid: the loop thread must notice the stop without waiting for it.
    auto handler = std::make_unique<AsyncActivityProfilerHandler>(profiler_);
    row.drive(*handler);
    ASSERT_EQ(handler->state(), row.state);
    // Destruction must return in every state, including the hour-long memory profile.
    handler.reset();
    // A collected trace is still written at teardown; nothing else is.
    EXPECT_EQ(fs::exists(tracePath()), row.state == RunloopState::ProcessTrace);
    // Cleared so the next row's existence check starts from no file.
    fs::remove(tracePath());
  }
}

}  // namespace
}  // namespace libtessel::test
