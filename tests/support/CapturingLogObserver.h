// A log observer for tests: records every log record (severity and full text) and every
// broadcast it receives, so tests assert on records instead of scraping stderr.
//
// Registers itself with the Logger on construction (unless told not to, e.g. when the code
// under test registers it) and always removes itself on destruction. Thread-safe: records
// may arrive on any thread while the test reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Logger.h"
#include "libtessel/ILoggerObserver.h"

namespace libtessel::test {

struct LogEntry {
  LoggerOutputType severity;
  std::string text;  // prefix included

  // The text after the record prefix ("...] ").
  std::string message() const {
    const size_t end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
  }
};

// The text of a rate-limited record without its "(x<n>) " prefix (n from 1 to 10); ""
// when the text has no such prefix.
inline std::string withoutOccurrence(const std::string& message) {
  const size_t close = message.find(") ");
  if (message.rfind("(x", 0) != 0 || close == std::string::npos) {
    return "";
  }
  const std::string count = message.substr(2, close - 2);
  const bool valid = count.size() == 1 ? count[0] >= '1' && count[0] <= '9' : count == "10";
  return valid ? message.substr(close + 2) : "";
}

struct StageCancellation {
  std::string traceId;
  std::string groupTraceId;
  std::string message;
};

class CapturingLogObserver : public ILoggerObserver {
 public:
  explicit CapturingLogObserver(bool registerNow = true) {
    if (registerNow) {
      Logger::addLoggerObserver(this);
    }
  }
  ~CapturingLogObserver() override { Logger::removeLoggerObserver(this); }

  CapturingLogObserver(const CapturingLogObserver&) = delete;
  CapturingLogObserver& operator=(const CapturingLogObserver&) = delete;

  void write(const std::string& message, LoggerOutputType ot) override {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({ot, message});
  }
  void reset() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++resets_;
  }
  void addDevice(const int64_t device) override {
    std::lock_guard<std::mutex> guard(mutex_);
    devices_.push_back(device);
  }
  void setTraceDurationMS(const int64_t duration) override {
    std::lock_guard<std::mutex> guard(mutex_);
    traceDurationMs_ = duration;
  }
  void addEventCount(const int64_t count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    eventCount_ += count;
  }
  void setTraceID(const std::string& id) override {
    std::lock_guard<std::mutex> guard(mutex_);
    traceId_ = id;
  }
  void setGroupTraceID(const std::string& id) override {
    std::lock_guard<std::mutex> guard(mutex_);
    groupTraceId_ = id;
  }
  void addDestination(const std::string& dest) override {
    std::lock_guard<std::mutex> guard(mutex_);
    destinations_.push_back(dest);
  }
  void setTriggerOnDemand() override {
    std::lock_guard<std::mutex> guard(mutex_);
    onDemand_ = true;
  }
  void addMetadata(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    metadata_.emplace_back(key, value);
  }
  void addPersistentMetadata(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    persistentMetadata_.emplace_back(key, value);
  }
  void writeStageCancellation(const std::string& traceId, const std::string& groupTraceId,
                              const std::string& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    cancellations_.push_back({traceId, groupTraceId, message});
  }

  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  // Messages (prefix removed) of the records of one severity, in arrival order.
  std::vector<std::string> messages(LoggerOutputType severity) const {
    std::vector<std::string> out;
    for (const LogEntry& e : entries()) {
      if (e.severity == severity) {
        out.push_back(e.message());
      }
    }
    return out;
  }
  // Number of records of any severity whose text contains needle.
  size_t countContaining(std::string_view needle) const {
    const auto all = entries();
    return std::count_if(all.begin(), all.end(), [&](const LogEntry& e) {
      return e.text.find(needle) != std::string::npos;
    });
  }
  bool contains(std::string_view needle) const { return countContaining(needle) > 0; }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
  }

  int resets() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return resets_;
  }
  std::vector<int64_t> devices() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return devices_;
  }
  int64_t traceDurationMs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return traceDurationMs_;
  }
  int64_t eventCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return eventCount_;
  }
  std::string traceId() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return traceId_;
  }
  std::string groupTraceId() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return groupTraceId_;
  }
  std::vector<std::string> destinations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return destinations_;
  }
  bool onDemand() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return onDemand_;
  }
  std::vector<std::pair<std::string, std::string>> metadata() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return metadata_;
  }
  std::vector<std::pair<std::string, std::string>> persistentMetadata() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return persistentMetadata_;
  }
  std::vector<StageCancellation> cancellations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancellations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;                                        // guarded by mutex_
  int resets_ = 0;                                                       // guarded by mutex_
  std::vector<int64_t> devices_;                                         // guarded by mutex_
  int64_t traceDurationMs_ = 0;                                          // guarded by mutex_
  int64_t eventCount_ = 0;                                               // guarded by mutex_
  std::string traceId_;                                                  // guarded by mutex_
  std::string groupTraceId_;                                             // guarded by mutex_
  std::vector<std::string> destinations_;                                // guarded by mutex_
  bool onDemand_ = false;                                                // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> metadata_;            // guarded by mutex_
  std::vector<std::pair<std::string, std::string>> persistentMetadata_;  // guarded by mutex_
  std::vector<StageCancellation> cancellations_;                         // guarded by mutex_
};

}  // namespace libtessel::test
