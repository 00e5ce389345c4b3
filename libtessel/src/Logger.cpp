#include "Logger.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "libtessel/ThreadUtil.h"

namespace libtessel {

namespace {

// Made before any code runs, with nothing to undo at exit: records made during exit still
// work, and the fork handler never waits for a construction a parent thread began.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex gObserversMutex;

std::mutex& observersMutex() { return gObserversMutex; }

// Lives on the heap and is never destroyed, so records made during exit still work.
std::set<ILoggerObserver*>& observers() {  // guarded by observersMutex()
  static auto* set = new std::set<ILoggerObserver*>();
  return *set;
}

template <typename F>
void forEachObserver(F&& f) {
  std::lock_guard<std::mutex> guard(observersMutex());
  for (ILoggerObserver* observer : observers()) {
    if (observer != nullptr) {
      f(*observer);
    }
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
  std::lock_guard<std::mutex> guard(observersMutex());
  observers().insert(observer);
}

void Logger::removeLoggerObserver(ILoggerObserver* observer) {
  std::lock_guard<std::mutex> guard(observersMutex());
  observers().erase(observer);
}

void Logger::reinitialiseObserverLockAfterFork() {
  // The old lock's state is the parent's; only the forking thread exists here.
  new (&observersMutex()) std::mutex();
}

void Logger::removeAllLoggerObservers() {
  std::lock_guard<std::mutex> guard(observersMutex());
  observers().clear();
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
