// Child profilers: plug-ins that record activity of their own beside the core's CPU spans and
// GPU records.
//
// An IActivityProfiler is registered once and owned by the profiler core for the core's life;
// for each request the core asks it for an IActivityProfilerSession, owns that session until it
// resets the trace data, and drives it: start and stop with the capture window, processTrace
// during post-processing, then the device row, resource rows and trace buffer while the trace
// is finalised. Correlation ids and collection toggles reach the session from application
// threads while it runs; sessions that care about that synchronise themselves.
//
// The order of the virtual operations is part of the library's binary interface: sessions and
// profilers compiled outside the library implement them slot by slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/DeviceInfo.h"

namespace libtessel {

class ActivityLogger;
class Config;
class ITraceActivity;

class IActivityProfilerSession {
 public:
  virtual ~IActivityProfilerSession() = default;

  // The capture window opens or closes; sessions are driven in the order they were configured.
  virtual void start() = 0;
  virtual void stop() = 0;

  // Never called. Holds its slot so that every later operation keeps the position sessions
  // built elsewhere expect.
  virtual void reservedSlot() {}

  // Writes all the session's activities into the writer.
  virtual void processTrace(ActivityLogger& logger) = 0;
  // Called once per trace, after the core's CPU and GPU records were written. cpuActivity(id)
  // is the core's CPU activity with that correlation id, or null; the window is in ns.
  virtual void processTrace(ActivityLogger& logger,
                            std::function<const ITraceActivity*(int)> /*cpuActivity*/,
                            int64_t /*startTime*/, int64_t /*endTime*/) {
    processTrace(logger);
  }

  // A non-null row replaces the core's fixed GPU process rows.
  virtual std::unique_ptr<DeviceInfo> getDeviceInfo() = 0;
  virtual std::vector<ResourceInfo> getResourceInfos() = 0;
  // A non-null buffer joins the trace's CPU buffers.
  virtual std::unique_ptr<CpuTraceBuffer> getTraceBuffer() = 0;

  virtual void pushCorrelationId(uint64_t /*id*/) {}
  virtual void popCorrelationId() {}
  virtual void pushUserCorrelationId(uint64_t /*id*/) {}
  virtual void popUserCorrelationId() {}
  virtual void toggleCollectionDynamic(bool /*enable*/) {}

  // One JSON object text (no brackets) for the trace head; empty adds nothing.
  virtual std::string getDeviceProperties() { return ""; }
  // Trace metadata; values are JSON text and overwrite entries with the same key.
  virtual std::unordered_map<std::string, std::string> getMetadata() { return {}; }
};

class IActivityProfiler {
 public:
  virtual ~IActivityProfiler() = default;

  // Used only in log lines.
  virtual const std::string& name() const = 0;
  // The kinds this profiler can record.
  virtual const std::set<ActivityType>& availableActivities() const = 0;
  // Not called by the core.
  virtual std::unique_ptr<IActivityProfilerSession> configure(
      const std::set<ActivityType>& activityTypes, const Config& config) = 0;
  // Called once per request with its start time (ms since the Unix epoch), duration (ms),
  // selected kinds and the core's copy of the request's config. Null: no part in the request.
  virtual std::unique_ptr<IActivityProfilerSession> configure(
      int64_t profileStartTimeMs, int64_t profileDurationMs,
      const std::set<ActivityType>& activityTypes, const Config& config) = 0;
};

}  // namespace libtessel
