#include "Logger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ForkGuard.h"
#include "LibraryThread.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

namespace {

// A lock that a thread may wait for until a deadline. (Built on a condition variable: the timed
// mutex's clock-based lock escapes the thread sanitizer's view.)
class DispatchLock {
 public:
  // Takes the lock, waiting until `until` at most; false when it was not taken.
  bool lockUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_until(lock, until, [this] { return !held_; })) {
      return false;
    }
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }
  // In a forked child, the only thread: whether another parent thread held it at the fork. It is
  // made anew, held when the caller held it.
  bool remakeAfterFork(bool heldHere) {
    const bool heldByAnother = held_ && !heldHere;
    new (&mutex_) std::mutex();
    new (&free_) std::condition_variable();
    held_ = heldHere;
    return heldByAnother;
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mutex_
};

struct Registry {
  // Held by a thread for a whole pass of a record or broadcast over the observers, so that
  // observer calls never overlap.
  DispatchLock dispatch;
  // Never held while an observer runs, so that a callback may change the set.
  std::mutex data;
  std::set<ILoggerObserver*> observers;  // guarded by data
};

// On the heap and never destroyed, so records made during exit still work.
Registry& registry() {
  static auto* const made = new Registry();
  return *made;
}

// Whether this thread holds the dispatch lock (runs a pass).
thread_local bool passHere = false;

// How often a thread waiting for another's pass looks whether the exit has begun.
constexpr std::chrono::milliseconds kExitRecheck{20};

// Takes the dispatch lock; once the exit has begun only until its deadline: the thread that holds
// it may be in an observer that waits for the exiting thread. False when not taken.
bool takeDispatch(Registry& r) {
  for (;;) {
    const auto exitBy = exitDeadlineIfBegun();
    if (r.dispatch.lockUntil(exitBy.value_or(std::chrono::steady_clock::now() + kExitRecheck))) {
      return true;
    }
    if (exitBy.has_value()) {
      return false;
    }
  }
}

template <typename F>
void forEachObserver(F&& f) {
  if (passHere) {
    return;
  }
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.data);
    if (r.observers.empty()) {
      return;
    }
  }
  if (!takeDispatch(r)) {
    return;
  }
  passHere = true;
  struct End {
    Registry& r;
    ~End() {
      passHere = false;
      r.dispatch.unlock();
    }
  } end{r};
  // The next observer is looked up after each call: the call may have changed the set.
  ILoggerObserver* previous = nullptr;
  for (;;) {
    ILoggerObserver* observer = nullptr;
    {
      std::lock_guard<std::mutex> guard(r.data);
      const auto it = r.observers.upper_bound(previous);
      if (it == r.observers.end()) {
        break;
      }
      observer = *it;
    }
    f(*observer);
    previous = observer;
  }
}

// Changes the set by `take` with no pass running, so that no pass calls an observer it took out
// once it returns. The thread's own pass goes on, looking up each next observer anew. During an
// exit another thread's pass is waited for until the exit's deadline only.
void removeObservers(const std::function<void(std::set<ILoggerObserver*>&)>& take) {
  Registry& r = registry();
  const bool held = !passHere && takeDispatch(r);
  {
    std::lock_guard<std::mutex> guard(r.data);
    take(r.observers);
  }
  if (held) {
    r.dispatch.unlock();
  }
}

// The local time zone as the parent last saw it before a fork, for a child's records.
std::atomic<long> zoneOffsetAtFork{0};
std::atomic<int> zoneDstAtFork{0};
std::atomic<const char*> zoneNameAtFork{nullptr};

// Local time from the zone remembered at the fork, by calendar arithmetic alone.
std::tm* localTimeFromForkZone(time_t time, std::tm* buf) {
  using namespace std::chrono;
  const long offset = zoneOffsetAtFork.load();
  const sys_seconds local{seconds(time + offset)};
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);
  *buf = std::tm{};
  buf->tm_year = static_cast<int>(date.year()) - 1900;
  buf->tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  buf->tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  buf->tm_hour = static_cast<int>(clock.hours().count());
  buf->tm_min = static_cast<int>(clock.minutes().count());
  buf->tm_sec = static_cast<int>(clock.seconds().count());
  buf->tm_wday = static_cast<int>(weekday(day).c_encoding());
  buf->tm_yday = static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  buf->tm_isdst = zoneDstAtFork.load();
  buf->tm_gmtoff = offset;
  buf->tm_zone = zoneNameAtFork.load();
  return buf;
}

}  // namespace

std::tm* get_local_time(const time_t* time, std::tm* buf) {
  // A parent thread may have held the C library's time-zone lock at the fork.
  if (inForkedChild()) {
    return localTimeFromForkZone(*time, buf);
  }
  return localtime_r(time, buf);
}

std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

Logger::Logger(int severity, int line, const char* filePath, int errnum)
    : out_(&std::cerr), errnum_(errnum), messageSeverity_(static_cast<LoggerOutputType>(severity)) {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm localTime{};
  get_local_time(&now, &localTime);
  buf_ << toString(messageSeverity_) << ":"
       << fmt::format("{:%Y-%m-%d %H:%M:%S} {}:{} {}:{}] ", localTime, processId(false),
                      systemThreadId(false), detail::baseName(filePath), line);
}

Logger::~Logger() {
  // A record must never fail visibly: one that finds no memory is lost, not the process.
  try {
    if (errnum_ != 0) {
      thread_local char errorText[1024];
      buf_ << " : " << strerror_r(errnum_, errorText, sizeof(errorText));
    }
    // A stream that found no memory holds a cut record.
    if (buf_.fail()) {
      return;
    }
    std::string text = buf_.str();
    try {
      forEachObserver([&](ILoggerObserver& observer) { observer.write(text, messageSeverity_); });
    } catch (const std::system_error&) {
      // Without the lock its observers are skipped.
    }
    if (messageSeverity_ >= severityLevel_.load()) {
      // Text and line feed in one write, so records of other threads cannot come between.
      text.push_back('\n');
      out_->write(text.data(), static_cast<std::streamsize>(text.size()));
      out_->flush();
    }
  } catch (...) {
  }
}

void Logger::setVerboseLogModules(const std::vector<std::string>& modules) {
  uint64_t mask = 0;
  if (modules.empty()) {
    mask = ~uint64_t{0};
  } else {
    for (const std::string& name : modules) {
      if (!name.empty()) {
        mask |= moduleMask(name.c_str());
      }
    }
  }
  verboseLogModules_.store(mask);
}

void Logger::addLoggerObserver(ILoggerObserver* observer) {
  if (observer == nullptr) {
    return;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.data);
  r.observers.insert(observer);
}

void Logger::removeLoggerObserver(ILoggerObserver* observer) {
  removeObservers([observer](std::set<ILoggerObserver*>& set) { set.erase(observer); });
}

void Logger::removeAllLoggerObservers() {
  removeObservers([](std::set<ILoggerObserver*>& set) { set.clear(); });
}

bool Logger::observerRunningHere() noexcept { return passHere; }

void Logger::prepareForFork() {
  Registry& r = registry();
  if (!inForkedChild()) {
    const time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
      zoneOffsetAtFork.store(local.tm_gmtoff);
      zoneDstAtFork.store(local.tm_isdst);
      zoneNameAtFork.store(local.tm_zone);
    }
  }
  // Held across the fork, so that the child's set is whole; it is only ever held briefly.
  r.data.lock();
}

void Logger::afterForkInParent() { registry().data.unlock(); }

void Logger::reinitialiseObserverLockAfterFork() {
  // The locks' state is the parent's: the data lock is the forking thread's, the dispatch lock
  // may be another thread's. Of the passes under way only the forking thread's, if any, is here.
  Registry& r = registry();
  new (&r.data) std::mutex();
  // Another thread was inside an observer at the fork: here that call never returns, and the
  // observers may share what it holds. The child's records go to its own observers only.
  if (r.dispatch.remakeAfterFork(passHere)) {
    r.observers.clear();
  }
}

void Logger::resetLoggerObservers() {
  forEachObserver([](ILoggerObserver& o) { o.reset(); });
}

void Logger::addLoggerObserverDevice(int64_t device) {
  forEachObserver([&](ILoggerObserver& o) { o.addDevice(device); });
}

void Logger::setLoggerObserverTraceDurationMS(int64_t duration) {
  forEachObserver([&](ILoggerObserver& o) { o.setTraceDurationMS(duration); });
}

void Logger::addLoggerObserverEventCount(int64_t count) {
  forEachObserver([&](ILoggerObserver& o) { o.addEventCount(count); });
}

void Logger::setLoggerObserverTraceID(const std::string& traceId) {
  forEachObserver([&](ILoggerObserver& o) { o.setTraceID(traceId); });
}

void Logger::setLoggerObserverGroupTraceID(const std::string& groupTraceId) {
  forEachObserver([&](ILoggerObserver& o) { o.setGroupTraceID(groupTraceId); });
}

void Logger::addLoggerObserverDestination(const std::string& dest) {
  forEachObserver([&](ILoggerObserver& o) { o.addDestination(dest); });
}

void Logger::setLoggerObserverOnDemand() {
  forEachObserver([](ILoggerObserver& o) { o.setTriggerOnDemand(); });
}

void Logger::addLoggerObserverAddMetadata(const std::string& key, const std::string& value) {
  forEachObserver([&](ILoggerObserver& o) { o.addMetadata(key, value); });
}

void Logger::addLoggerObserverPersistentMetadata(const std::string& key, const std::string& value) {
  forEachObserver([&](ILoggerObserver& o) { o.addPersistentMetadata(key, value); });
}

void Logger::writeStageCancellation(const std::string& traceId, const std::string& groupTraceId,
                                    const std::string& message) {
  forEachObserver(
      [&](ILoggerObserver& o) { o.writeStageCancellation(traceId, groupTraceId, message); });
}

USTLoggerStageGuard::~USTLoggerStageGuard() { UST_LOGGER_MARK_COMPLETED(stage_); }

}  // namespace libtessel
