#include "Logger.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "LibraryThread.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

namespace {

// One record's or broadcast's pass over the observers; linked into the registry while it runs,
// so that a removal can wait for the passes that may still call the removed observer.
struct Dispatch {
  uint64_t ticket = 0;
  Dispatch* prev = nullptr;
  Dispatch* next = nullptr;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable dispatchEnded;
  std::set<ILoggerObserver*> observers;  // guarded by mutex
  // The passes under way, oldest first; guarded by mutex.
  Dispatch* first = nullptr;
  Dispatch* last = nullptr;
  uint64_t nextTicket = 0;  // guarded by mutex

  void link(Dispatch& d) {
    d.ticket = nextTicket++;
    d.prev = last;
    d.next = nullptr;
    (last != nullptr ? last->next : first) = &d;
    last = &d;
  }
  void unlink(Dispatch& d) {
    (d.prev != nullptr ? d.prev->next : first) = d.next;
    (d.next != nullptr ? d.next->prev : last) = d.prev;
  }
};

// On the heap and never destroyed, so records made during exit still work.
Registry& registry() {
  static auto* const made = new Registry();
  return *made;
}

// The pass running on this thread, if any.
thread_local Dispatch* dispatchHere = nullptr;

// Whether the passes begun before `ticket` have ended, this thread's aside. Caller holds the
// registry mutex.
bool passesBeforeEnded(const Registry& r, uint64_t ticket) {
  for (const Dispatch* d = r.first; d != nullptr; d = d->next) {
    if (d != dispatchHere) {
      return d->ticket >= ticket;
    }
  }
  return true;
}

template <typename F>
void forEachObserver(F&& f) {
  if (dispatchHere != nullptr) {
    return;
  }
  Registry& r = registry();
  Dispatch pass;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.observers.empty()) {
      return;
    }
    r.link(pass);
  }
  dispatchHere = &pass;
  struct End {
    Registry& r;
    Dispatch& pass;
    ~End() {
      dispatchHere = nullptr;
      std::lock_guard<std::mutex> guard(r.mutex);
      r.unlink(pass);
      r.dispatchEnded.notify_all();
    }
  } end{r, pass};
  // The next observer is looked up after each call: the set may change meanwhile.
  ILoggerObserver* previous = nullptr;
  for (;;) {
    ILoggerObserver* observer = nullptr;
    {
      std::lock_guard<std::mutex> guard(r.mutex);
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

// Changes the set by `take`; returns once the passes that may still call an observer it took out
// have ended, or at `deadline`.
void removeObservers(const std::function<void(std::set<ILoggerObserver*>&)>& take,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  take(r.observers);
  const uint64_t ticket = r.nextTicket;
  const auto ended = [&] { return passesBeforeEnded(r, ticket); };
  if (deadline.has_value()) {
    r.dispatchEnded.wait_until(lock, *deadline, ended);
  } else {
    r.dispatchEnded.wait(lock, ended);
  }
}

}  // namespace

std::tm* get_local_time(const time_t* time, std::tm* buf) { return localtime_r(time, buf); }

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
  std::lock_guard<std::mutex> guard(r.mutex);
  r.observers.insert(observer);
}

void Logger::removeLoggerObserver(ILoggerObserver* observer) {
  removeObservers([observer](std::set<ILoggerObserver*>& set) { set.erase(observer); },
                  std::nullopt);
}

void Logger::removeAllLoggerObservers() {
  // An observer on another thread may wait for the exiting thread (one that called exit while
  // holding its own lock, say): it is waited for a while only.
  removeObservers([](std::set<ILoggerObserver*>& set) { set.clear(); },
                  std::chrono::steady_clock::now() + kExitWait);
}

bool Logger::observerRunningHere() noexcept { return dispatchHere != nullptr; }

void Logger::prepareForFork() { registry(); }

void Logger::reinitialiseObserverLockAfterFork() {
  // The old lock's state is the parent's; only the forking thread exists here, and of the
  // passes under way only its own, if any.
  Registry& r = registry();
  new (&r.mutex) std::mutex();
  new (&r.dispatchEnded) std::condition_variable();
  r.first = nullptr;
  r.last = nullptr;
  if (dispatchHere != nullptr) {
    r.link(*dispatchHere);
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
