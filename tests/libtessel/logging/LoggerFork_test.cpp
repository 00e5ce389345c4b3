// Log records and observer changes in a forked child, while parent threads were logging and
// changing the observers at the fork: the child never waits for a lock a parent thread held
// (the observers' locks, the C library's time-zone lock), and its records keep their local time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ForkGuard.h"
#include "Logger.h"
#include "support/ActingLogObserver.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/ForkCase.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLogLevels.h"

namespace libtessel {
namespace {

// Counts records only, so that a long run keeps nothing.
class CountingObserver : public test::CapturingLogObserver {
 public:
  void write(const std::string&, LoggerOutputType) override { ++records; }
  std::atomic<int64_t> records{0};
};

class LoggerFork : public test::ForkCase<> {};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps none of its locks across a fork: a child whose parent thread
// held one waits for it for good at its first allocation. Such a child is counted, not failed
// (the plain build fails it), and waited for briefly.
constexpr bool kHangsAreTheAllocators = true;
#else
constexpr bool kHangsAreTheAllocators = false;
#endif

// A zone with no daylight saving, off UTC by a part of an hour, so that every field may change.
// In a fresh process, which reads the zone at its start.
TEST_F(LoggerFork, ChildsLocalTimeComesFromTheZoneAtTheFork) {
  test::ScopedEnv zone("TZ", "XST-5:30");
  if (!test::inFreshProcess()) {
    return;
  }
  tzset();
  installForkHandlers();
  struct Row {
    const char* name;
    time_t utc;
  };
  const Row rows[] = {
      {"the epoch", 0},
      {"the last second of a leap day, local", 1709231399},
      {"a new year, local only", 978287400},
      {"before the epoch", -86400 * 365},
      {"now", std::time(nullptr)},
  };
  std::vector<std::tm> expected;
  for (const Row& row : rows) {
    std::tm local{};
    localtime_r(&row.utc, &local);
    expected.push_back(local);
  }
  const test::ChildEnd end = test::runInForkedChild([&] {
    int wrong = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
      std::tm got{};
      get_local_time(&rows[i].utc, &got);
      const std::tm& want = expected[i];
      if (got.tm_year != want.tm_year || got.tm_mon != want.tm_mon || got.tm_mday != want.tm_mday ||
          got.tm_hour != want.tm_hour || got.tm_min != want.tm_min || got.tm_sec != want.tm_sec ||
          got.tm_wday != want.tm_wday || got.tm_yday != want.tm_yday ||
          got.tm_gmtoff != want.tm_gmtoff) {
        std::fprintf(stderr, "%s: %04d-%02d-%02d %02d:%02d:%02d wday %d yday %d off %ld\n",
                     rows[i].name, got.tm_year + 1900, got.tm_mon + 1, got.tm_mday, got.tm_hour,
                     got.tm_min, got.tm_sec, got.tm_wday, got.tm_yday, got.tm_gmtoff);
        ++wrong;
      }
    }
    return wrong == 0 ? 0 : 1;
  });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

// A parent thread is inside an observer at the fork, holding the observer's own lock: the child's
// records pass the parent's observers by and reach the child's own.
TEST_F(LoggerFork, ChildPassesByObserversAParentThreadWasInside) {
  if (!test::inFreshProcess()) {
    return;
  }
  installForkHandlers();
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = USDT + 1;
  std::mutex gate;
  std::atomic<bool> inside{false};
  gate.lock();
  test::ActingLogObserver parked("park", [&] {
    inside = true;
    std::lock_guard<std::mutex> wait(gate);
  });
  std::thread parent([] { LOG_ALWAYS(INFO) << "park"; });
  while (!inside.load()) {
    std::this_thread::yield();
  }
  const test::ChildEnd end = test::runInForkedChild([&] {
    CountingObserver own;
    LOG_ALWAYS(INFO) << "child";
    return own.records.load() == 1 && !parked.contains("child") ? 0 : 1;
  });
  gate.unlock();
  parent.join();
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

// Parent threads make records (taking the time-zone lock and the observers' locks) while two
// others add and remove observers; each child makes records and changes the observers. A child
// that does not end by the deadline counts as hung. TESSEL_FORKS_PER_ROUND sets a longer soak.
TEST_F(LoggerFork, ChildrenOfABusyLoggerNeverHang) {
  constexpr int kRounds = 3;
  const char* const soak = std::getenv("TESSEL_FORKS_PER_ROUND");
  const int kForksPerRound = soak != nullptr ? std::atoi(soak) : 500;
  if (!test::inFreshProcess(std::chrono::minutes(2))) {
    return;
  }
  installForkHandlers();
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = USDT + 1;
  CountingObserver stable;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        LOG_ALWAYS(INFO) << "parent record";
      }
    });
  }
  // Most of a record's time is spent waiting for the other records' passes: these make only a
  // record's local time, as configuration timestamps do, so that a fork often finds a parent
  // thread inside the C library's time-zone lock.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const time_t now = std::time(nullptr);
        std::tm local{};
        get_local_time(&now, &local);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        CountingObserver transient;
        LOG_ALWAYS(INFO) << "parent record";
      }
    });
  }
  constexpr std::chrono::milliseconds kDeadline =
      kHangsAreTheAllocators ? std::chrono::milliseconds(500) : test::kChildDeadline;
  // Bounds the run when the sanitizer's hangs cost their deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int hung = 0;
  int allocatorHangs = 0;
  int failed = 0;
  std::string firstFailure;
  for (int round = 0; round < kRounds; ++round) {
    for (int fork = 0; fork < kForksPerRound && std::chrono::steady_clock::now() < until; ++fork) {
      const test::ChildEnd end = test::runInForkedChild(
          [&] {
            CountingObserver own;
            for (int i = 0; i < 10; ++i) {
              LOG_ALWAYS(INFO) << "child record " << i;
            }
            Logger::removeLoggerObserver(&stable);
            return own.records.load() == 10 ? 0 : 1;
          },
          kDeadline);
      if (end.hung && kHangsAreTheAllocators) {
        ++allocatorHangs;
      } else if (end.hung) {
        ++hung;
      } else if (!end.exitedWith(0)) {
        ++failed;
        firstFailure = end.describe();
      }
    }
  }
  done = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(hung, 0) << "of " << kRounds * kForksPerRound << " children";
  if (allocatorHangs > 0) {
    std::printf("%d children hung in the sanitizer's allocator\n", allocatorHangs);
  }
  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_GT(stable.records.load(), 0);
}

}  // namespace
}  // namespace libtessel
