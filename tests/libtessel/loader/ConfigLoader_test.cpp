#include "ConfigLoader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ForkGuard.h"
#include "LoaderTestUtil.h"
#include "Logger.h"
#include "libtessel/Config.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/ScopedLogLevels.h"

namespace libtessel {
namespace {

using test::BaseConfigFile;
using test::CapturingLogObserver;
using test::DaemonLinkState;
using test::RecordingHandler;
using Kind = ConfigLoader::ConfigKind;

constexpr int64_t kWaitMs = 10000;

// Passes every few milliseconds: a base refresh each 20 ms, a poll each 5 ms by default.
ConfigLoader::Timing fastTiming() {
  ConfigLoader::Timing timing;
  timing.baseRefreshInterval = std::chrono::milliseconds(20);
  timing.pollIntervalUnit = std::chrono::milliseconds(1);
  return timing;
}

// Every case starts with no base file, no daemon link factory and the process's first log
// levels, and leaves them so.
class ConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { baseFile_.remove(); }
  void TearDown() override {
    ConfigLoader::setDaemonConfigLoaderFactory(nullptr);
    baseFile_.remove();
  }

  // Waits for `passes` more loader passes; false on timeout.
  bool waitPasses(ConfigLoader& loader, uint64_t passes) {
    return loader.waitForUpdateThreadLoopCountForTesting(passCount_ += passes, kWaitMs);
  }
  // Runs passes until `done` holds; false when it never does.
  template <typename Predicate>
  bool passUntil(ConfigLoader& loader, Predicate done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      if (!waitPasses(loader, 1)) {
        return false;
      }
    }
    return done();
  }

  // addHandler starts the thread at once, so its first pass may miss handlers added
  // after the first. Once all are in, a restart makes a pass that sees them all, with
  // the daemon link answering `replies`.
  void restartWith(ConfigLoader& loader, DaemonLinkState& daemon, std::deque<std::string> replies) {
    ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(1, kWaitMs));
    loader.stopThread();
    {
      std::lock_guard<std::mutex> lock(daemon.mutex);
      daemon.polls.clear();
      daemon.replies = std::move(replies);
    }
    loader.startThread();
    ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(2, kWaitMs));
  }

  // Destroying a loader empties the observer registry; each case listens afresh.
  void listenAfresh() {
    Logger::addLoggerObserver(&log_);
    log_.clear();
  }

  const BaseConfigFile& baseFile_ = BaseConfigFile::shared();
  test::ScopedLogLevels levels_;
  CapturingLogObserver log_;
  uint64_t passCount_ = 0;
};

TEST_F(ConfigLoaderTest, FirstPassRefreshesAndPollsAtOnce) {
  baseFile_.write("ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=60\n");
  auto daemon = test::installScriptedDaemonLink();
  ConfigLoader loader(ConfigLoader::Timing{});  // 300 s refresh, 60 s polls
  RecordingHandler handler;
  loader.addHandler(Kind::ActivityProfiler, &handler);

  ASSERT_TRUE(waitPasses(loader, 1));
  EXPECT_EQ(loader.onDemandConfigUpdateIntervalForTesting(), 60);
  EXPECT_EQ(daemon->pollsSoFar(), std::vector<bool>{true});
  // Made on the first refresh and told the base configuration's switch (off here).
  EXPECT_EQ(daemon->fabricSwitchesSoFar(), (std::vector<bool>{false, false}));
  loader.removeHandler(Kind::ActivityProfiler, &handler);
}

TEST_F(ConfigLoaderTest, WithoutBaseFileOrDaemonOnlyTheDefaultsApply) {
  ConfigLoader::setDaemonConfigLoaderFactory(nullptr);
  ConfigLoader loader(ConfigLoader::Timing{});
  EXPECT_EQ(loader.onDemandConfigUpdateIntervalForTesting(), 300);
  EXPECT_FALSE(loader.hasNewConfig(Config()));  // no base configuration yet
  EXPECT_EQ(loader.getConfString(), "");
  loader.startThread();
  ASSERT_TRUE(waitPasses(loader, 1));
  EXPECT_EQ(loader.onDemandConfigUpdateIntervalForTesting(), 5);
  EXPECT_EQ(log_.countContaining("Received config"), 0u);
}

// Reads the base file on a thread of its own, so a read that blocks fails the case instead of
// hanging it; a FIFO's blocked reader is then let go by opening the FIFO's other end.
std::string readBaseFileWithin(ConfigLoader& loader, const std::string& path) {
  auto text = std::async(std::launch::async, [&loader] { return loader.getConfString(); });
  if (text.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " blocked";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return text.get();
}

TEST_F(ConfigLoaderTest, OnlyRegularFilesUpToOneMebibyteAreRead) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string& path = baseFile_.path();
  const std::string notRegular = "Ignoring config file " + path + ": not a regular file";
  const std::string tooLarge = "Ignoring config file " + path + ": larger than 1 MiB";
  const std::string comments(kMiB, '#');
  const std::string longLine(1000000, 'x');
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string text;     // what is read
    std::string warning;  // said once for the process, by this row or an earlier one
  };
  const std::vector<Case> cases = {
      {"regular", [&] { baseFile_.write("ACTIVITIES_DURATION_MSECS=250\n"); },
       "ACTIVITIES_DURATION_MSECS=250\n", ""},
      {"exactly 1 MiB", [&] { baseFile_.write(comments); }, comments, ""},
      {"a 1 MB line", [&] { baseFile_.write(longLine); }, longLine, ""},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "", notRegular},
      {"symlink to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "",
       notRegular},
      {"directory", [&] { std::filesystem::create_directory(path); }, "", notRegular},
      {"over 1 MiB", [&] { baseFile_.write(comments + "\n"); }, "", tooLarge},
  };
  listenAfresh();
  ConfigLoader loader(fastTiming());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    baseFile_.remove();
    c.make();
    EXPECT_EQ(readBaseFileWithin(loader, path), c.text);
    if (!c.warning.empty()) {
      EXPECT_EQ(log_.countContaining(c.warning), 1u);
    }
  }
  EXPECT_EQ(log_.countContaining("Ignoring config file"), 2u);
}

TEST_F(ConfigLoaderTest, PollAsksForActivitiesOnlyWhenEveryHandlerCanAccept) {
  struct Case {
    const char* label;
    std::vector<bool> handlersAccept;
    bool activities;
  };
  const Case cases[] = {
      {"no handlers", {}, true},
      {"one accepting", {true}, true},
      {"one refusing", {false}, false},
      {"refusing after accepting", {true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto daemon = test::installScriptedDaemonLink();
    ConfigLoader loader(ConfigLoader::Timing{});
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (bool accept : c.handlersAccept) {
      handlers.push_back(std::make_unique<RecordingHandler>(accept));
      loader.addHandler(Kind::ActivityProfiler, handlers.back().get());
    }
    loader.startThread();
    restartWith(loader, *daemon, {});
    EXPECT_EQ(daemon->pollsSoFar(), std::vector<bool>{c.activities});
    loader.stopThread();
  }
}

TEST_F(ConfigLoaderTest, DaemonTextReachesHandlersEvenWhenItsParseStops) {
  struct Case {
    const char* label;
    std::string text;
    std::string traceId;
    int64_t durationMs;
  };
  const char kGarbage[] = "\x01\xff==\n\0\0=\x7f\nACTIVITIES_DURATION_MSECS=-5";
  const Case cases[] = {
      {"stops at third line",
       "ACTIVITIES_DURATION_MSECS=300\nREQUEST_TRACE_ID=abc\nnot a line\nREQUEST_TRACE_ID=def\n",
       "abc", 300},
      {"garbage", std::string(kGarbage, sizeof(kGarbage) - 1), "",
       Config().activitiesDuration().count()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    listenAfresh();
    auto daemon = test::installScriptedDaemonLink();
    ConfigLoader loader(ConfigLoader::Timing{});
    RecordingHandler first;
    RecordingHandler second;
    loader.addHandler(Kind::ActivityProfiler, &first);
    loader.addHandler(Kind::ActivityProfiler, &second);
    restartWith(loader, *daemon, {c.text});
    loader.stopThread();

    for (RecordingHandler* handler : {&first, &second}) {
      const auto seen = handler->seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].onDemand);
      EXPECT_EQ(seen[0].traceId, c.traceId);
      EXPECT_EQ(seen[0].duration.count(), c.durationMs);
    }
    EXPECT_EQ(log_.countContaining("Received config from vigil:\n" + escapeControlChars(c.text)),
              1u);
  }
}

TEST_F(ConfigLoaderTest, BaseFileChangesDriveTheVerboseSettings) {
  baseFile_.write("VERBOSE_LOG_LEVEL=2\nVERBOSE_LOG_MODULES=ConfigLoader.cpp\n");
  ConfigLoader::setDaemonConfigLoaderFactory(nullptr);
  ConfigLoader loader(fastTiming());
  loader.startThread();
  ASSERT_TRUE(passUntil(loader, [] { return Logger::verboseLogLevel_ == 2; }));
  EXPECT_EQ(Logger::verboseLogModules_, Logger::moduleMask("ConfigLoader.cpp"));
  EXPECT_EQ(log_.countContaining("Detected base config change"), 1u);
  EXPECT_TRUE(loader.hasNewConfig(Config()));

  // The same text again is no change: after a few more refreshes, still one record.
  baseFile_.write("VERBOSE_LOG_LEVEL=2\nVERBOSE_LOG_MODULES=ConfigLoader.cpp\n");
  ASSERT_TRUE(waitPasses(loader, 20));
  EXPECT_EQ(log_.countContaining("Detected base config change"), 1u);

  baseFile_.write("ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=7\n");
  ASSERT_TRUE(passUntil(loader, [] { return Logger::verboseLogLevel_ == -1; }));
  EXPECT_EQ(Logger::verboseLogModules_, ~uint64_t{0});
  ASSERT_TRUE(
      passUntil(loader, [&] { return loader.onDemandConfigUpdateIntervalForTesting() == 7; }));
}

TEST_F(ConfigLoaderTest, OnDemandVerboseLevelIsApplied) {
  auto daemon = test::installScriptedDaemonLink();
  daemon->replies.push_back("VERBOSE_LOG_LEVEL=1\n");
  ConfigLoader loader(ConfigLoader::Timing{});
  loader.startThread();
  ASSERT_TRUE(waitPasses(loader, 1));
  EXPECT_EQ(Logger::verboseLogLevel_, 1);
  EXPECT_EQ(log_.countContaining("Setting verbose level to 1 from on-demand config"), 1u);
}

TEST_F(ConfigLoaderTest, ExceptionsAreLoggedAndTheLoopGoesOn) {
  struct Case {
    const char* label;
    bool inBaseRefresh;
    std::function<void()> thrower;
    std::string record;
  };
  const Case cases[] = {
      {"base refresh, standard", true, [] { throw std::runtime_error("disk on fire"); },
       "Skipping base config update after error: disk on fire"},
      {"base refresh, other", true, [] { throw 42; },
       "Skipping base config update after unknown error"},
      {"poll, standard", false, [] { throw std::runtime_error("link down"); },
       "Skipping on-demand config update after error: link down"},
      {"poll, other", false, [] { throw 42; },
       "Skipping on-demand config update after unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    listenAfresh();
    auto daemon = test::installScriptedDaemonLink();
    (c.inBaseRefresh ? daemon->onBaseRead : daemon->onPoll) = c.thrower;
    ConfigLoader loader(fastTiming());
    loader.startThread();
    // An empty base file makes every refresh ask the daemon; passes keep coming.
    ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(20, kWaitMs));
    loader.stopThread();
    const auto errors = log_.messages(LoggerOutputType::ERROR);
    ASSERT_GE(errors.size(), 2u);
    for (const std::string& error : errors) {
      EXPECT_EQ(error, c.record);
    }
    // The poll interval still came from the (default) base configuration.
    EXPECT_EQ(loader.onDemandConfigUpdateIntervalForTesting(), 5);
  }
}

TEST_F(ConfigLoaderTest, StopThreadCutsALongWaitShortAndRestartPollsAtOnce) {
  baseFile_.write("ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=300\n");
  auto daemon = test::installScriptedDaemonLink();
  ConfigLoader loader(ConfigLoader::Timing{});
  loader.startThread();
  ASSERT_TRUE(waitPasses(loader, 1));

  const auto before = std::chrono::steady_clock::now();
  loader.stopThread();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  loader.stopThread();

  loader.startThread();
  ASSERT_TRUE(waitPasses(loader, 1));
  EXPECT_EQ(daemon->pollsSoFar().size(), 2u);
}

TEST_F(ConfigLoaderTest, ZeroPollIntervalDoesNotSpin) {
  baseFile_.write("ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=0\n");
  ConfigLoader::setDaemonConfigLoaderFactory(nullptr);
  ConfigLoader loader(ConfigLoader::Timing{});
  loader.startThread();
  ASSERT_TRUE(waitPasses(loader, 1));
  EXPECT_EQ(loader.onDemandConfigUpdateIntervalForTesting(), 1);
  // A spinning thread would make thousands of passes here; a 1 s poll makes none.
  EXPECT_FALSE(loader.waitForUpdateThreadLoopCountForTesting(3, 300));
}

TEST_F(ConfigLoaderTest, DuplicateHandlerIsRemovedOnceAtATime) {
  auto daemon = test::installScriptedDaemonLink();
  ConfigLoader loader(ConfigLoader::Timing{});
  RecordingHandler handler;
  loader.addHandler(Kind::ActivityProfiler, &handler);
  loader.addHandler(Kind::ActivityProfiler, &handler);
  restartWith(loader, *daemon, {"ACTIVITIES_ENABLED=1", "ACTIVITIES_ENABLED=1"});
  EXPECT_EQ(handler.accepted(), 2u);

  loader.removeHandler(Kind::ActivityProfiler, &handler);
  loader.stopThread();
  loader.startThread();  // polls again at once
  ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(3, kWaitMs));
  EXPECT_EQ(handler.accepted(), 3u);
  loader.removeHandler(Kind::ActivityProfiler, &handler);
}

TEST_F(ConfigLoaderTest, NoCallbackAfterRemoveHandlerReturns) {
  auto daemon = test::installScriptedDaemonLink();
  daemon->onPoll = [state = daemon.get()] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->replies.push_back("ACTIVITIES_ENABLED=1");
  };
  baseFile_.write("ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=1\n");
  ConfigLoader loader(fastTiming());  // a poll every millisecond
  loader.startThread();

  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        RecordingHandler handler;
        loader.addHandler(Kind::ActivityProfiler, &handler);
        while (handler.accepted() == 0) {
          std::this_thread::yield();
        }
        loader.removeHandler(Kind::ActivityProfiler, &handler);
        handler.markRemoved();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        faults += handler.callsAfterRemoval();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  loader.stopThread();
  EXPECT_EQ(faults, 0);
}

// abandonThread wakes the thread without the lock, so the wake-up can come after the thread
// found no stop request and before it sleeps. The loader's destructor must still get it out.
TEST_F(ConfigLoaderTest, AbandonedThreadAskedToEndJustBeforeItSleepsLeaves) {
  // A thread left asleep would use the destroyed loader when it wakes: a process of its own.
  if (!test::inFreshProcess()) {
    return;
  }
  std::atomic<pid_t> loaderThread{0};
  {
    ConfigLoader::Timing timing;
    timing.pollIntervalUnit = std::chrono::minutes(1);  // sleeps of 5 minutes between passes
    ConfigLoader loader(timing);
    loader.setSleepHookForTesting([&] {
      if (loaderThread.exchange(gettid()) == 0) {
        loader.abandonThread();
      }
    });
    loader.startThread();
    ASSERT_TRUE(waitPasses(loader, 1));
    // The pass is counted before the thread reaches its sleep: the loader goes only after.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (loaderThread.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_NE(loaderThread.load(), 0);
  }
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(loaderThread.load());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(std::filesystem::exists(task)) << "the loader thread is still asleep";
}

// A forked child's loader leaves the log observers alone: a parent thread may have been
// changing their registry at the fork.
TEST_F(ConfigLoaderTest, ForkedChildsLoaderKeepsTheLogObservers) {
  installForkHandlers();
  const test::ChildEnd end = test::runInForkedChild([] {
    CapturingLogObserver observer;
    { ConfigLoader loader(ConfigLoader::Timing{}); }
    LOG(WARNING) << "after the loader";
    return observer.contains("after the loader") ? 0 : 1;
  });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

}  // namespace
}  // namespace libtessel
