#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "support/CapturingLogObserver.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;

constexpr int kThreads = 8;

void runThreads(const std::function<void()>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(body);
  }
  for (auto& t : threads) {
    t.join();
  }
}

TEST(LoggerThreadsTest, RacingThreadsShareOneRateLimitedSite) {
  CapturingLogObserver observer;
  runThreads([] {
    for (int i = 0; i < 1000; ++i) {
      LOG_FIRST_N(WARNING, 10) << "raced";
    }
  });
  std::multiset<std::string> seen;
  for (const std::string& m : observer.messages(WARNING)) {
    seen.insert(m);
  }
  std::multiset<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.insert("(x" + std::to_string(i) + ") raced");
  }
  EXPECT_EQ(seen, expected);
}

TEST(LoggerThreadsTest, RecordsFromManyThreadsReachAStableObserver) {
  Logger::severityLevel_ = USDT + 1;
  CapturingLogObserver stable;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      CapturingLogObserver transient;
      Logger::resetLoggerObservers();
    }
  });
  runThreads([] {
    for (int i = 0; i < 500; ++i) {
      LOG_ALWAYS(INFO) << "record " << i;
    }
  });
  done = true;
  churn.join();
  EXPECT_EQ(stable.messages(INFO).size(), size_t{kThreads} * 500);
}

}  // namespace
}  // namespace libtessel
