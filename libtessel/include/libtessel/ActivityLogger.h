// The trace writer: receives one finished trace piece by piece.
//
// The profiler core replays a trace into a writer in this order: handleTraceStart once; the
// CPU activities and spans; the GPU activities (each through its own log); each child
// session's processTrace; then the rows (resources, devices), the GPU spans and the GPU
// user-annotation events; finalizeTrace last. Rows come after the activities they describe.
// Implemented by the in-memory and the trace-event JSON writers. A writer is driven by one
// thread at a time.
//
// The order of the virtual operations is part of the library's binary interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "libtessel/DeviceInfo.h"

namespace libtessel {

class Config;
class GenericTraceActivity;
class ITraceActivity;
struct ActivityBuffers;
struct TraceSpan;

class ActivityLogger {
 public:
  struct OverheadInfo {
    std::string name;
  };

  virtual ~ActivityLogger() = default;

  // One process row; time is the capture window start, ns.
  virtual void handleDeviceInfo(const DeviceInfo& info, int64_t time) = 0;
  // One thread or stream row; time as above.
  virtual void handleResourceInfo(const ResourceInfo& info, int64_t time) = 0;
  virtual void handleOverheadInfo(const OverheadInfo& info, int64_t time) = 0;
  virtual void handleTraceSpan(const TraceSpan& span) = 0;
  // Any activity; the core calls it for CPU activities, GPU records from their log.
  virtual void handleActivity(const ITraceActivity& activity) = 0;
  // Reached through GenericTraceActivity::log.
  virtual void handleGenericActivity(const GenericTraceActivity& activity) = 0;
  // Opens a trace: metadata values are JSON text; deviceProperties holds JSON objects
  // joined by ",".
  virtual void handleTraceStart(const std::unordered_map<std::string, std::string>& metadata,
                                const std::string& deviceProperties) = 0;
  // Ends a memory-profile request.
  virtual void finalizeMemoryTrace(const std::string& path, const Config& config) = 0;
  // Closes a trace and takes ownership of its buffers, which own every activity handed in;
  // endTime is the capture window end, ns.
  virtual void finalizeTrace(const Config& config, std::unique_ptr<ActivityBuffers> buffers,
                             int64_t endTime) = 0;
  // The first error the writer met; no error by default.
  virtual std::error_code writeError() const { return {}; }
};

}  // namespace libtessel
