#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "support/CapturingLogObserver.h"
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

}  // namespace
}  // namespace libtessel
