// A trace writer for benchmarks: drops everything it is handed except the trace's buffers,
// which it keeps so that their destruction can happen outside the timed part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "libtessel/ActivityBuffers.h"
#include "libtessel/ActivityLogger.h"

namespace libtessel {

class DiscardingLogger : public ActivityLogger {
 public:
  void handleDeviceInfo(const DeviceInfo&, int64_t) override {}
  void handleResourceInfo(const ResourceInfo&, int64_t) override {}
  void handleOverheadInfo(const OverheadInfo&, int64_t) override {}
  void handleTraceSpan(const TraceSpan&) override {}
  void handleActivity(const ITraceActivity&) override {}
  void handleGenericActivity(const GenericTraceActivity&) override {}
  void handleTraceStart(const std::unordered_map<std::string, std::string>&,
                        const std::string&) override {}
  void finalizeMemoryTrace(const std::string&, const Config&) override {}
  void finalizeTrace(const Config&, std::unique_ptr<ActivityBuffers> buffers, int64_t) override {
    kept = std::move(buffers);
  }

  std::unique_ptr<ActivityBuffers> kept;
};

}  // namespace libtessel
