// The public profiler interface that the framework drives.
//
// libtessel::api() holds the one installed implementation (the library's proxy, created by
// libtessel_init). Every operation other than init and isInitialized needs an initialised
// profiler. The operations' order is part of the library's binary interface: the framework's
// compiled code calls them slot by slot. Thread-safety is the implementation's: correlation ids
// and CPU spans come from application threads, the rest from the thread that drives a request.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/IActivityProfiler.h"

namespace libtessel {

class ActivityProfilerInterface {
 public:
  virtual ~ActivityProfilerInterface() = default;

  virtual void init() {}
  virtual bool isInitialized() { return false; }
  virtual bool isActive() { return false; }
  virtual bool isStopped() const { return false; }
  // An asynchronous request, started later at its time or iteration.
  virtual void scheduleTrace(const std::string& /*configStr*/) {}
  // The application's iteration tick.
  virtual void step() {}
  // A synchronous request: prepare, then startTrace and stopTrace. An order with nothing to act
  // on (a start or stopCollection with nothing prepared, a second start, a start after the stop)
  // logs a WARNING and changes nothing; a request stopped before its start gives an empty trace.
  virtual void prepareTrace(const std::set<ActivityType>& /*activityTypes*/,
                            const std::string& /*configStr*/) {}
  virtual void toggleCollectionDynamic(const bool /*enable*/) {}
  virtual void stopCollection() {}
  virtual void startTrace() {}
  virtual std::unique_ptr<ActivityTraceInterface> stopTrace() { return nullptr; }
  virtual void pushCorrelationId(uint64_t /*id*/) {}
  virtual void popCorrelationId() {}
  // Hands over the CPU activities of one span; ownership moves to the profiler.
  virtual void transferCpuTrace(std::unique_ptr<CpuTraceBuffer> /*traceBuffer*/) {}
  virtual void pushUserCorrelationId(uint64_t /*id*/) {}
  virtual void popUserCorrelationId() {}
  // Records the calling thread as a row of every later trace.
  virtual void recordThreadInfo() {}
  virtual void addMetadata(const std::string& /*key*/, const std::string& /*value*/) {}
  // Takes part in every request prepared afterwards; this default only destroys the child.
  virtual void addChildActivityProfiler(std::unique_ptr<IActivityProfiler> /*profiler*/) {}
  virtual void logInvariantViolation(const std::string& /*profileId*/,
                                     const std::string& /*assertion*/, const std::string& /*error*/,
                                     const std::string& /*groupProfileId*/) {}
};

}  // namespace libtessel
