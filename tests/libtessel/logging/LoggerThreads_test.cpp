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
#include <memory>
#include <mutex>
#include <ostream>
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

// Observer calls never overlap: another thread's record waits until the running call returns,
// and then reaches the observer.
TEST(LoggerThreadsTest, OtherThreadsRecordsWaitForAnObserverThatRuns) {
  std::thread other;
  bool heardWhileRunning = true;
  ActingObserver observer("wait", [&](ActingObserver& self) {
    other = std::thread([] { LOG_ALWAYS(INFO) << "other"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heardWhileRunning = self.contains("other");
  });
  LOG_ALWAYS(INFO) << "wait";
  other.join();
  EXPECT_FALSE(heardWhileRunning);
  EXPECT_TRUE(observer.contains("other"));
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

// One observer, four threads making records and broadcasts for a second: the observer is never
// inside two calls at once.
TEST(LoggerThreadsTest, ObserverCallsNeverOverlap) {
  class Overlaps : public CapturingLogObserver {
   public:
    void write(const std::string&, LoggerOutputType) override { enter(); }
    void addEventCount(const int64_t) override { enter(); }
    int most() const { return most_.load(); }

   private:
    void enter() {
      const int now = ++inside_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --inside_;
    }
    std::atomic<int> inside_{0};
    std::atomic<int> most_{0};
  } observer;
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = USDT + 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (std::chrono::steady_clock::now() < end) {
        if (i == 0) {
          Logger::addLoggerObserverEventCount(1);
        } else {
          LOG_ALWAYS(INFO) << "overlap";
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(observer.most(), 1);
}

// Observers that change the set from their callbacks while other threads make records. No case
// may hang (each runs in a process of its own with a deadline), and no observer is called once
// its removal has returned.
std::atomic<int> callsAfterRemoval{0};

class Member : public ILoggerObserver {
 public:
  using Action = std::function<void(Member&)>;
  explicit Member(Action action = nullptr) : action_(std::move(action)) {
    Logger::addLoggerObserver(this);
  }
  ~Member() override { Logger::removeLoggerObserver(this); }

  void write(const std::string&, LoggerOutputType) override {
    if (removed_.load()) {
      ++callsAfterRemoval;
    }
    ++calls_;
    if (action_) {
      action_(*this);
    }
  }
  void reset() override {}
  void addDevice(const int64_t) override {}
  void setTraceDurationMS(const int64_t) override {}
  void addEventCount(const int64_t) override {}
  void addDestination(const std::string&) override {}
  void addMetadata(const std::string&, const std::string&) override {}

  // Removes `m` and marks it removed once the removal has returned.
  static void remove(Member& m) {
    Logger::removeLoggerObserver(&m);
    m.removed_ = true;
  }
  int calls() const { return calls_.load(); }
  bool removed() const { return removed_.load(); }

  Member* other = nullptr;

 private:
  const Action action_;
  std::atomic<bool> removed_{false};
  std::atomic<int> calls_{0};
};

struct SetChange {
  const char* name;
  int threads;
  // Registers the case's observers and answers the ones the case ends by checking.
  std::function<std::vector<std::unique_ptr<Member>>()> setUp;
};

void PrintTo(const SetChange& c, std::ostream* out) { *out << c.name; }

const SetChange kSetChanges[] = {
    {"RemovesItselfOnTwoThreadsAtOnce", 2,
     [] {
       std::vector<std::unique_ptr<Member>> made;
       made.push_back(std::make_unique<Member>([](Member& self) { Member::remove(self); }));
       return made;
     }},
    {"RemoveEachOther", 2,
     [] {
       std::vector<std::unique_ptr<Member>> made;
       made.push_back(std::make_unique<Member>([](Member& self) { Member::remove(*self.other); }));
       made.push_back(std::make_unique<Member>([](Member& self) { Member::remove(*self.other); }));
       made[0]->other = made[1].get();
       made[1]->other = made[0].get();
       return made;
     }},
    {"RemovesItselfAfterAMillisecondWhileFourThreadsLog", 4,
     [] {
       std::vector<std::unique_ptr<Member>> made;
       made.push_back(std::make_unique<Member>([](Member& self) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         Member::remove(self);
       }));
       return made;
     }},
    // The removed one is destroyed at once: a later call of it would be a use after free.
    {"RemovesAndDeletesAnother", 4,
     [] {
       std::vector<std::unique_ptr<Member>> made;
       auto* doomed = new Member();
       made.push_back(std::make_unique<Member>([doomed](Member&) {
         static std::atomic<bool> once{false};
         if (!once.exchange(true)) {
           Member::remove(*doomed);
           delete doomed;
         }
       }));
       return made;
     }},
    {"AddsAnother", 4,
     [] {
       std::vector<std::unique_ptr<Member>> made;
       made.push_back(std::make_unique<Member>());
       Member* added = made[0].get();
       Logger::removeLoggerObserver(added);
       made.push_back(
           std::make_unique<Member>([added](Member&) { Logger::addLoggerObserver(added); }));
       return made;
     }},
};

class ObserversChangingTheSet : public testing::TestWithParam<SetChange> {};

TEST_P(ObserversChangingTheSet, EndAndCallNoRemovedObserver) {
  if (!test::inFreshProcess(test::kChildDeadline)) {
    return;
  }
  const SetChange& c = GetParam();
  Logger::severityLevel_ = USDT + 1;
  std::vector<std::unique_ptr<Member>> members = c.setUp();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < c.threads) {
      }
      for (int n = 0; n < 200; ++n) {
        LOG_ALWAYS(INFO) << "change";
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(callsAfterRemoval.load(), 0);
  for (const auto& m : members) {
    EXPECT_GT(m->calls() + (m->removed() ? 1 : 0), 0) << "an observer never heard of a record";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ObserversChangingTheSet, testing::ValuesIn(kSetChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libtessel
