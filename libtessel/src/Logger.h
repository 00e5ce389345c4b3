// Log records and the process-wide logging settings.
//
// A call site makes a record with one of the macros below; the record (a Logger) lives until
// the end of the statement, collects the message through stream insertions and, when
// destroyed, hands its text to every registered ILoggerObserver and, when its severity is at
// or above severityLevel_, writes it to stderr: text and line feed in one write, so that
// records of threads logging at once stay whole lines.
//
//   LOG(WARNING) << ...;            made when severityLevel_ <= WARNING
//   VLOG(1) << ...;                 verbose level 1, gated by level and this file's module mask
//   LOG_ALWAYS(USDT) << ...;        made whatever the settings
//   PLOG(ERROR) << ...;             made always, appends " : " and the text of errno
//   LOG_FIRST_N(WARNING, 10) << ...; first 10 passes of this site only, prefixed "(x<k>) "
//   UST_LOGGER_MARK_COMPLETED(s);   STAGE record "Completed Stage: <s>", made always
//
// A record that is not made evaluates none of its stream arguments and costs a few relaxed
// atomic loads. Settings are atomics and may change at any time.
//
// Observers: a record or broadcast holds the dispatch lock for its whole pass over the observers,
// so observer calls never overlap; records and broadcasts of other threads wait for it. The set
// itself is guarded by a small lock never held while an observer runs, so a callback may add or
// remove observers (a removal on the thread that runs the pass returns at once; the pass looks up
// each next observer anew and so never calls a removed one). Records and broadcasts made on a
// thread while its observers run (by an observer, or by the exit handlers of an exit inside one)
// go to stderr only, so an observer is never called again from within itself. Once the exit has
// begun (exitDeadline), every wait for the dispatch lock ends at the exit's deadline: a record
// then goes to stderr only, a removal goes ahead without it.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "libtessel/ILoggerObserver.h"

namespace libtessel {

// localtime_r of *time into *buf; returns buf. In a forked child, where a parent thread may have
// held the C library's time-zone lock, the same from the zone in force at the fork.
std::tm* get_local_time(const time_t* time, std::tm* buf);

// Text that came from outside the process (peer names, daemon replies, configuration
// lines), made fit for one record: control characters are written as \n, \r, \t or \xHH,
// so such text can neither split a record nor drive a terminal. Other bytes are kept.
std::string escapeControlChars(std::string_view text);

class Logger {
 public:
  // Starts a record: "<SEVERITY>:<local time> <pid>:<tid> <file base name>:<line>] ".
  // errnum is a system error number appended when the record ends (0 for none).
  Logger(int severity, int line, const char* filePath, int errnum = 0);
  // Emits the record; never fails visibly.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::ostream& stream() { return buf_; }

  // Minimum severity of records that are made and written to stderr.
  static inline std::atomic<int32_t> severityLevel_{VERBOSE};
  // Highest verbose level that is made; -1 disables verbose records.
  static inline std::atomic<int32_t> verboseLogLevel_{-1};
  // Modules whose verbose records are made; a module is on when all its mask bits are set.
  static inline std::atomic<uint64_t> verboseLogModules_{~uint64_t{0}};

  // An empty list enables every module; otherwise ORs the masks of the non-empty names
  // (source file base names, extension included).
  static void setVerboseLogModules(const std::vector<std::string>& modules);

  // String hash of str from index pos on; 57 for the empty tail.
  static constexpr uint64_t hash_rec(const char* str, int pos) {
    return str[pos] == '\0'
               ? 57
               : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(str[pos]))) ^
                     (hash_rec(str, pos + 1) * 293);
  }

  // The verbose-module mask of a source file base name.
  static constexpr uint64_t moduleMask(const char* name) {
    constexpr uint64_t kPattern = 0x41A0240682483014;
    const uint64_t h = hash_rec(name, 0);
    const uint64_t k = h & 63;
    return h & ((kPattern >> (63 - k)) | (kPattern << k));
  }

  // Observer registry. Null pointers are ignored; adding a present observer keeps it once. Adding
  // never waits for a pass. Removing waits for a pass under way on another thread (not for one on
  // the calling thread, so a callback may remove observers); once it has returned, no pass calls
  // the removed observer, except during an exit whose deadline the wait reached. These may throw
  // std::system_error when a lock fails.
  static void addLoggerObserver(ILoggerObserver* observer);
  static void removeLoggerObserver(ILoggerObserver* observer);
  // The same for every observer (the process-wide configuration loader calls it at exit).
  static void removeAllLoggerObservers();
  // Whether an observer is running on the calling thread. The exit path then treats the thread
  // as one of the library's own: a record is made under many of the library's locks.
  static bool observerRunningHere() noexcept;
  // Fork handlers. Before: remembers the local time zone for the child's records (which never
  // take the C library's time-zone lock) and holds the set's lock, so that the child's set is
  // whole. After, in the parent: lets it go. In the child: makes both locks anew; when another
  // parent thread was calling the observers at the fork (its call never returns in the child,
  // and it may hold the observers' own locks), the child drops the observers it inherited.
  static void prepareForFork();
  static void afterForkInParent();
  static void reinitialiseObserverLockAfterFork();

  // Broadcasts: each calls the same-named observer operation on every observer.
  static void resetLoggerObservers();
  static void addLoggerObserverDevice(int64_t device);
  static void setLoggerObserverTraceDurationMS(int64_t duration);
  static void addLoggerObserverEventCount(int64_t count);
  static void setLoggerObserverTraceID(const std::string& traceId);
  static void setLoggerObserverGroupTraceID(const std::string& groupTraceId);
  static void addLoggerObserverDestination(const std::string& dest);
  static void setLoggerObserverOnDemand();
  static void addLoggerObserverAddMetadata(const std::string& key, const std::string& value);
  static void addLoggerObserverPersistentMetadata(const std::string& key, const std::string& value);
  static void writeStageCancellation(const std::string& traceId, const std::string& groupTraceId,
                                     const std::string& message);

 private:
  std::stringstream buf_;
  std::ostream* out_;
  int32_t errnum_;
  LoggerOutputType messageSeverity_;
};

// Makes a STAGE record "Completed Stage: <stage>" when destroyed.
class USTLoggerStageGuard {
 public:
  explicit USTLoggerStageGuard(const std::string& stage) : stage_(stage) {}
  ~USTLoggerStageGuard();

  USTLoggerStageGuard(const USTLoggerStageGuard&) = delete;
  USTLoggerStageGuard& operator=(const USTLoggerStageGuard&) = delete;

 private:
  std::string stage_;
};

namespace detail {

// The text after the last '/' of path, or all of it.
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      base = p + 1;
    }
  }
  return base;
}

// Turns "stream << ..." into void so that a skipped record can sit in a conditional.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

inline bool severityOn(int severity) {
  return Logger::severityLevel_.load(std::memory_order_relaxed) <= severity;
}

template <uint64_t kModuleMask>
inline bool verboseOn(int level) {
  return Logger::severityLevel_.load(std::memory_order_relaxed) <= VERBOSE &&
         Logger::verboseLogLevel_.load(std::memory_order_relaxed) >= level &&
         (Logger::verboseLogModules_.load(std::memory_order_relaxed) & kModuleMask) == kModuleMask;
}

// Claims the next pass of a rate-limited site: 1..limit for the first `limit` passes, 0
// afterwards. The counter stops at the limit, so it never wraps back to 0.
inline uint32_t nextOccurrence(std::atomic<uint32_t>& counter, uint32_t limit) {
  uint32_t seen = counter.load(std::memory_order_relaxed);
  while (seen < limit) {
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
      return seen + 1;
    }
  }
  return 0;
}

}  // namespace detail
}  // namespace libtessel

#define TESSEL_LOG_RECORD(severity, errnum) \
  ::libtessel::Logger(severity, __LINE__, __FILE__, errnum).stream()

#define LOG(severity)                                                       \
  !::libtessel::detail::severityOn(::libtessel::LoggerOutputType::severity) \
      ? (void)0                                                             \
      : ::libtessel::detail::LogVoidify() &                                 \
            TESSEL_LOG_RECORD(::libtessel::LoggerOutputType::severity, 0)

#define VLOG(level)                                                \
  !::libtessel::detail::verboseOn<::libtessel::Logger::moduleMask( \
      ::libtessel::detail::baseName(__FILE__))>(level)             \
      ? (void)0                                                    \
      : ::libtessel::detail::LogVoidify() &                        \
            TESSEL_LOG_RECORD(::libtessel::LoggerOutputType::VERBOSE, 0)

#define LOG_ALWAYS(severity) TESSEL_LOG_RECORD(::libtessel::LoggerOutputType::severity, 0)

#define PLOG(severity) TESSEL_LOG_RECORD(::libtessel::LoggerOutputType::severity, errno)

// Each expansion owns one counter (the lambda's type is unique per site).
#define LOG_FIRST_N(severity, n)                                                    \
  for (uint32_t tessel_occurrence_ =                                                \
           ::libtessel::detail::severityOn(::libtessel::LoggerOutputType::severity) \
               ? ::libtessel::detail::nextOccurrence(                               \
                     []() -> ::std::atomic<uint32_t>& {                             \
                       static ::std::atomic<uint32_t> tessel_site_counter_{0};      \
                       return tessel_site_counter_;                                 \
                     }(),                                                           \
                     (n))                                                           \
               : 0;                                                                 \
       tessel_occurrence_ != 0; tessel_occurrence_ = 0)                             \
  TESSEL_LOG_RECORD(::libtessel::LoggerOutputType::severity, 0)                     \
      << "(x" << tessel_occurrence_ << ") "

#define UST_LOGGER_MARK_COMPLETED(stage) LOG_ALWAYS(STAGE) << "Completed Stage: " << (stage)
