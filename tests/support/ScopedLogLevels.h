// Keeps the logger's process-wide levels (minimum severity, verbose level, verbose modules) and
// puts them back on destruction, so a test that changes them leaves later tests the settings
// they start with. Use it while no other thread changes the levels.
#pragma once

#include <cstdint>

#include "Logger.h"

namespace libtessel::test {

class ScopedLogLevels {
 public:
  ScopedLogLevels()
      : severity_(Logger::severityLevel_.load()),
        verbose_(Logger::verboseLogLevel_.load()),
        modules_(Logger::verboseLogModules_.load()) {}
  ~ScopedLogLevels() {
    Logger::severityLevel_ = severity_;
    Logger::verboseLogLevel_ = verbose_;
    Logger::verboseLogModules_ = modules_;
  }
  ScopedLogLevels(const ScopedLogLevels&) = delete;
  ScopedLogLevels& operator=(const ScopedLogLevels&) = delete;

 private:
  const int32_t severity_;
  const int32_t verbose_;
  const uint64_t modules_;
};

}  // namespace libtessel::test
