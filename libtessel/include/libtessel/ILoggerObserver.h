// Log severities and the observer interface through which embedders receive every log
// record the library makes, plus per-trace summaries (counters, ids, metadata, stage
// cancellations) broadcast by the profiler.
//
// Observers are registered with Logger::addLoggerObserver. A record or broadcast holds the
// registry's dispatch lock for its whole pass over the observers, so calls never overlap, and
// records of other threads wait while an observer runs. An observer must not throw. It may add
// and remove observers from inside a callback, itself included: the pass does not call an
// observer after its removal. Records it makes go to stderr only. The registry does not own
// observers: remove one before destroying it. Once the removal has returned, no call of it is
// under way on another thread or to come (except during process exit, which waits for another
// thread's call about a second at most).
#pragma once

#include <cstdint>
#include <string>

namespace libtessel {

// Severities in rising order; both STAGE and USDT are ordinary severities for filtering.
enum LoggerOutputType : int32_t {
  VERBOSE = 0,
  INFO = 1,
  WARNING = 2,
  STAGE = 3,
  ERROR = 4,
  USDT = 5,
};

// The severity's name; "???" for any value outside VERBOSE..USDT.
const char* toString(LoggerOutputType t);

// Exact, case-sensitive inverse of toString. Throws std::invalid_argument naming the text
// for anything else (including "???").
LoggerOutputType toLoggerOutputType(const std::string& str);

class ILoggerObserver {
 public:
  virtual ~ILoggerObserver() = default;

  // One finished record: prefix and message, without a newline.
  virtual void write(const std::string& message, LoggerOutputType ot) = 0;
  virtual void reset() = 0;
  virtual void addDevice(const int64_t device) = 0;
  virtual void setTraceDurationMS(const int64_t duration) = 0;
  virtual void addEventCount(const int64_t count) = 0;
  virtual void setTraceID(const std::string&) {}
  virtual void setGroupTraceID(const std::string&) {}
  virtual void addDestination(const std::string& dest) = 0;
  virtual void setTriggerOnDemand() {}
  virtual void addMetadata(const std::string& key, const std::string& value) = 0;
  virtual void addPersistentMetadata(const std::string&, const std::string&) {}
  virtual void writeStageCancellation(const std::string& /*traceId*/,
                                      const std::string& /*groupTraceId*/,
                                      const std::string& /*message*/) {}
};

}  // namespace libtessel
