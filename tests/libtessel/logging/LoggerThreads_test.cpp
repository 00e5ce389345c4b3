#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Logger.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/ScopedLogLevels.h"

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
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = WARNING;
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
  test::ScopedLogLevels levels;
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

// Points file descriptor 2 at a fresh temporary file for the scope.
class StderrToFile {
 public:
  StderrToFile() {
    char name[] = "/tmp/tessel-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LoggerThreadsTest, RecordsFromManyThreadsReachStderrAsWholeLines) {
  constexpr int kRecords = 200;
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = VERBOSE;
  StderrToFile capture;
  std::atomic<int> next{0};
  runThreads([&] {
    const int thread = next++;
    const std::string body(400, static_cast<char>('a' + thread));
    for (int i = 0; i < kRecords; ++i) {
      LOG(WARNING) << "whole " << thread << " " << body;
    }
  });
  capture.restore();

  // A whole line: "WARNING:<prefix>] whole <thread> <400 times the thread's letter>".
  std::map<int, int> linesOfThread;
  std::string firstBrokenLine;
  std::istringstream lines(capture.text());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find("] whole ");
    const int thread = start == std::string::npos ? -1 : line[start + 8] - '0';
    if (line.starts_with("WARNING:") && thread >= 0 && thread < kThreads &&
        line.substr(start + 9) == " " + std::string(400, static_cast<char>('a' + thread))) {
      ++linesOfThread[thread];
    } else if (firstBrokenLine.empty()) {
      firstBrokenLine = line;
    }
  }
  EXPECT_EQ(firstBrokenLine, "");
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(linesOfThread[thread], kRecords) << "thread " << thread;
  }
}

// Runs `inside` from within its own call, on the records whose text holds `needle`.
class ActingObserver : public CapturingLogObserver {
 public:
  ActingObserver(std::string needle, std::function<void(ActingObserver&)> inside)
      : needle_(std::move(needle)), inside_(std::move(inside)) {}

  void write(const std::string& message, LoggerOutputType severity) override {
    CapturingLogObserver::write(message, severity);
    if (message.find(needle_) != std::string::npos) {
      inside_(*this);
    }
  }

 private:
  const std::string needle_;
  const std::function<void(ActingObserver&)> inside_;
};

// What an exit inside an observer does on the observer's own thread: make records and empty
// the registry. None of it waits for the observer's own call, and its records reach stderr only
// (the observer is not called again from within itself). A hang fails the fresh process.
TEST(LoggerThreadsTest, AnObserverNeverWaitsForItself) {
  if (!test::inFreshProcess(test::kChildDeadline)) {
    return;
  }
  struct Row {
    const char* name;
    std::function<void(ActingObserver&)> inside;
  };
  const Row rows[] = {
      {"makes a record", [](ActingObserver&) { LOG_ALWAYS(WARNING) << "nested"; }},
      {"removes itself", [](ActingObserver& self) { Logger::removeLoggerObserver(&self); }},
      {"removes every observer", [](ActingObserver&) { Logger::removeAllLoggerObservers(); }},
      {"adds an observer",
       [](ActingObserver&) {
         static CapturingLogObserver added(/*registerNow=*/false);
         Logger::addLoggerObserver(&added);
       }},
  };
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = ERROR;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ActingObserver observer("inside", row.inside);
    LOG_ALWAYS(WARNING) << "inside";
    EXPECT_EQ(observer.messages(WARNING), std::vector<std::string>{"inside"});
  }
}

// An observer running on one thread holds up no other thread's records.
TEST(LoggerThreadsTest, OtherThreadsRecordsPassAnObserverThatRuns) {
  bool othersPassed = false;
  ActingObserver observer("wait", [&](ActingObserver& self) {
    std::thread other([] { LOG_ALWAYS(INFO) << "other"; });
    othersPassed = test::eventually([&] { return self.contains("other"); });
    other.join();
  });
  LOG_ALWAYS(INFO) << "wait";
  EXPECT_TRUE(othersPassed);
}

// A removal returns once the calls of the observer under way on other threads have ended, and
// the observer hears of no later record.
TEST(LoggerThreadsTest, RemovalWaitsForACallUnderWayOnAnotherThread) {
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false;  // guarded by mutex
  bool open = false;    // guarded by mutex
  ActingObserver observer("block", [&](ActingObserver&) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  });
  std::thread blocked([] { LOG_ALWAYS(INFO) << "block"; });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    Logger::removeLoggerObserver(&observer);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load()) << "returned while the observer still ran";
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  remover.join();
  blocked.join();
  LOG_ALWAYS(INFO) << "after";
  EXPECT_FALSE(observer.contains("after"));
}

// Records that keep coming from other threads, each through a slow observer, hold up no
// removal: it waits only for the calls begun before it. A hang fails the fresh process.
TEST(LoggerThreadsTest, RemovalIsNotHeldUpByRecordsBegunAfterIt) {
  if (!test::inFreshProcess(test::kChildDeadline)) {
    return;
  }
  ActingObserver slow(
      "busy", [](ActingObserver&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < kThreads; ++i) {
    loggers.emplace_back([&] {
      while (!done) {
        LOG_ALWAYS(INFO) << "busy";
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    CapturingLogObserver transient;
    ASSERT_TRUE(test::eventually([&] { return transient.contains("busy"); }));
  }
  Logger::removeLoggerObserver(&slow);
  done = true;
  for (auto& t : loggers) {
    t.join();
  }
}

}  // namespace
}  // namespace libtessel
