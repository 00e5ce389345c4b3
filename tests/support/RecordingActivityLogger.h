// A trace writer that records every call it receives, in order, with copies of its arguments.
//
// Tests hand it to whatever replays a trace (an activity's log, a session's processTrace, the
// profiler core's post-processing) and then inspect `calls` for the order and the per-kind
// lists for the content. Activities are snapshotted through the ITraceActivity operations
// (generic ones are also deep-copied), so the records stay valid after the trace is gone.
// Driven by one thread at a time, like every writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libtessel/ActivityBuffers.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/TraceSpan.h"

namespace libtessel::test {

// What a writer can read from an activity, copied when the activity was handed in.
struct RecordedActivity {
  explicit RecordedActivity(const ITraceActivity& a)
      : source(&a),
        deviceId(a.deviceId()),
        resourceId(a.resourceId()),
        threadId(a.getThreadId()),
        timestamp(a.timestamp()),
        duration(a.duration()),
        correlationId(a.correlationId()),
        flowType(a.flowType()),
        flowId(a.flowId()),
        flowStart(a.flowStart()),
        type(a.type()),
        name(a.name()),
        linked(a.linkedActivity()),
        span(a.traceSpan()),
        metadataJson(a.metadataJson()),
        counters(a.counterValues()) {}

  const ITraceActivity* source;  // identity only; may be gone by the time a test looks
  int64_t deviceId;
  int64_t resourceId;
  int32_t threadId;
  int64_t timestamp;
  int64_t duration;
  int64_t correlationId;
  int32_t flowType;
  int64_t flowId;
  bool flowStart;
  ActivityType type;
  std::string name;
  const ITraceActivity* linked;
  const TraceSpan* span;
  std::string metadataJson;
  std::vector<std::pair<std::string, double>> counters;
};

class RecordingActivityLogger : public ActivityLogger {
 public:
  struct TraceStart {
    std::unordered_map<std::string, std::string> metadata;
    std::string deviceProperties;
  };
  struct MemoryTraceEnd {
    std::string path;
    const Config* config;
  };
  struct TraceEnd {
    const Config* config;
    std::unique_ptr<ActivityBuffers> buffers;  // kept, so handed-in activities stay alive
    int64_t endTime;
  };

  void handleDeviceInfo(const DeviceInfo& info, int64_t time) override {
    calls.push_back("handleDeviceInfo");
    deviceInfos.emplace_back(info, time);
  }
  void handleResourceInfo(const ResourceInfo& info, int64_t time) override {
    calls.push_back("handleResourceInfo");
    resourceInfos.emplace_back(info, time);
  }
  void handleOverheadInfo(const OverheadInfo& info, int64_t time) override {
    calls.push_back("handleOverheadInfo");
    overheadInfos.emplace_back(info, time);
  }
  void handleTraceSpan(const TraceSpan& span) override {
    calls.push_back("handleTraceSpan");
    spans.push_back(span);
  }
  void handleActivity(const ITraceActivity& activity) override {
    calls.push_back("handleActivity");
    activities.emplace_back(activity);
  }
  void handleGenericActivity(const GenericTraceActivity& activity) override {
    calls.push_back("handleGenericActivity");
    genericActivities.push_back(activity);
  }
  void handleTraceStart(const std::unordered_map<std::string, std::string>& metadata,
                        const std::string& deviceProperties) override {
    calls.push_back("handleTraceStart");
    traceStarts.push_back({metadata, deviceProperties});
  }
  void finalizeMemoryTrace(const std::string& path, const Config& config) override {
    calls.push_back("finalizeMemoryTrace");
    memoryTraceEnds.push_back({path, &config});
  }
  void finalizeTrace(const Config& config, std::unique_ptr<ActivityBuffers> buffers,
                     int64_t endTime) override {
    calls.push_back("finalizeTrace");
    traceEnds.push_back({&config, std::move(buffers), endTime});
  }
  std::error_code writeError() const override { return error; }

  std::vector<std::string> calls;  // operation names in call order
  std::vector<std::pair<DeviceInfo, int64_t>> deviceInfos;
  std::vector<std::pair<ResourceInfo, int64_t>> resourceInfos;
  std::vector<std::pair<OverheadInfo, int64_t>> overheadInfos;
  std::vector<TraceSpan> spans;
  std::vector<RecordedActivity> activities;             // from handleActivity
  std::vector<GenericTraceActivity> genericActivities;  // deep copies, handleGenericActivity
  std::vector<TraceStart> traceStarts;
  std::vector<MemoryTraceEnd> memoryTraceEnds;
  std::vector<TraceEnd> traceEnds;
  std::error_code error;  // what writeError reports; none unless a test sets one
};

}  // namespace libtessel::test
