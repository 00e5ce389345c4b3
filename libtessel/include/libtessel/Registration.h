// What an embedder plugs into the library: trace-writer protocols, log collectors and the
// invariant-violations logger.
//
// Meant for start-up, but safe from any thread at any time: each registry has its own lock and
// calls no embedder code while holding it. The registries live from first use to process exit.
// A log collector takes effect in profiler controllers created after its registration; the
// writer protocols and the invariant-violations logger take effect at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libtessel/ActivityLogger.h"
#include "libtessel/ILoggerObserver.h"

#ifndef LIBTESSEL_API
#define LIBTESSEL_API __attribute__((visibility("default")))
#endif

namespace libtessel {

// A log observer supplied by an embedder; each controller registers it for its own life.
class LoggerCollector : public ILoggerObserver {};

// Receives the invariant violations that the framework reports through the profiler.
class InvariantViolationsLogger {
 public:
  virtual ~InvariantViolationsLogger() = default;
  virtual void logInvariantViolation(const std::string& profileId, const std::string& assertion,
                                     const std::string& error,
                                     const std::string& groupProfileId) = 0;
};

// Makes the writer for a log URL without its "<protocol>://" prefix.
using LoggerFactoryFunc = std::function<std::unique_ptr<ActivityLogger>(const std::string& url)>;

// Registers or replaces the writer factory of a protocol (matched whatever its case); a
// replacement is reported with a WARNING.
LIBTESSEL_API void registerLoggerFactory(const std::string& protocol, LoggerFactoryFunc factory);

// Calls the factory now and keeps the collector for every controller created afterwards. An
// empty factory throws std::bad_function_call and registers nothing.
LIBTESSEL_API void addLoggerCollectorFactory(
    const std::function<std::shared_ptr<LoggerCollector>()>& factory);

// Calls the factory now and makes its product the process-wide invariant-violations logger,
// replacing the previous one (destroyed once no call on it is in progress). An empty factory
// throws std::bad_function_call and leaves the previous logger in place.
LIBTESSEL_API void setInvariantViolationsLoggerFactory(
    const std::function<std::unique_ptr<InvariantViolationsLogger>()>& factory);

}  // namespace libtessel
