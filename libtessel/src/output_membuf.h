// The in-memory trace of a synchronous request, and the trace handed back to the caller.
//
// SyncActivityProfilerHandler::stopTrace (and ActivityProfilerController::makeLogger for a
// request of the application itself) post-processes a trace into a MemoryTraceLogger, which
// keeps everything it is handed: rows, trace metadata, activity pointers, and at the end the
// trace's buffers, which own the CPU operations and GPU activities it points to. Generic
// activities are copied. Activities that nothing it keeps owns (a child session's, destroyed at
// the reset that follows processing) are frozen into copies of their own when the trace is
// finalised, so every pointer it lists lives as long as it does.
//
// ActivityTrace owns the memory trace; its save replays the trace into a writer made by the
// process-wide factory, any number of times. Neither class locks: the memory trace is filled
// under the profiler core's mutex and belongs to the caller alone afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ActivityLoggerFactory.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/Config.h"
#include "libtessel/DeviceInfo.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/TraceSpan.h"

namespace libtessel {

class MemoryTraceLogger : public ActivityLogger {
 public:
  // Room for this many activity pointers is reserved up front; a trace with more grows the
  // list. The row limit is no measure: reserving for it costs address space whatever the
  // trace holds.
  static constexpr size_t kReservedActivities = 100000;

  // Keeps an independent clone of `config`.
  explicit MemoryTraceLogger(const Config& config);
  ~MemoryTraceLogger() override;

  MemoryTraceLogger(const MemoryTraceLogger&) = delete;
  MemoryTraceLogger& operator=(const MemoryTraceLogger&) = delete;

  void handleDeviceInfo(const DeviceInfo& info, int64_t time) override;
  void handleResourceInfo(const ResourceInfo& info, int64_t time) override;
  // Overhead rows and spans are not kept: save replays the spans of the CPU buffers.
  void handleOverheadInfo(const OverheadInfo& /*info*/, int64_t /*time*/) override {}
  void handleTraceSpan(const TraceSpan& /*span*/) override {}
  // Keeps the address; the buffers handed to finalizeTrace own the activity.
  void handleActivity(const ITraceActivity& activity) override;
  // Keeps a copy (same linked activity and span pointers).
  void handleGenericActivity(const GenericTraceActivity& activity) override;
  void handleTraceStart(const std::unordered_map<std::string, std::string>& metadata,
                        const std::string& deviceProperties) override;
  void finalizeMemoryTrace(const std::string& path, const Config& config) override;
  // Takes the buffers and the end time, then freezes what the buffers do not own.
  void finalizeTrace(const Config& config, std::unique_ptr<ActivityBuffers> buffers,
                     int64_t endTime) override;

  // Every activity in logged order.
  const std::vector<const ITraceActivity*>* traceActivities() const { return &activities_; }

  // Replays the trace into `logger`: head, process rows, thread and stream rows, activities,
  // CPU spans (none when no buffers arrived), then finalizeTrace without buffers.
  void log(ActivityLogger& logger) const;

  // The writer of the last save, kept until the next save or the trace's end.
  void setSaveWriter(std::shared_ptr<ActivityLogger> writer) { saveWriter_ = std::move(writer); }

 private:
  // Replaces pointers to activities and spans that nothing here owns by owned copies.
  void adoptForeignActivities();
  class Adopter;

  std::unique_ptr<Config> config_;
  std::vector<const ITraceActivity*> activities_;
  std::vector<std::unique_ptr<GenericTraceActivity>> ownedCopies_;
  std::vector<const ITraceActivity*> copySources_;  // the activity each copy was made from
  std::vector<std::unique_ptr<const ITraceActivity>> frozen_;  // see adoptForeignActivities
  std::deque<TraceSpan> ownedSpans_;  // spans of kept activities that the buffers do not hold
  std::vector<std::pair<DeviceInfo, int64_t>> deviceInfos_;
  std::vector<std::pair<ResourceInfo, int64_t>> resourceInfos_;
  std::unique_ptr<ActivityBuffers> buffers_;
  std::unordered_map<std::string, std::string> metadata_;
  std::string deviceProperties_;
  int64_t endTime_ = 0;  // ns
  std::shared_ptr<ActivityLogger> saveWriter_;
};

class ActivityTrace : public ActivityTraceInterface {
 public:
  ActivityTrace(std::unique_ptr<MemoryTraceLogger> memoryTrace, ActivityLoggerFactory& factory)
      : memoryTrace_(std::move(memoryTrace)), factory_(factory) {}

  const std::vector<const ITraceActivity*>* activities() override {
    return memoryTrace_->traceActivities();
  }

  // "file://" is put before a URL without "://". A URL that holds a NUL byte or names an
  // unregistered protocol throws std::invalid_argument before anything is written; a writer that
  // reports an error makes it throw std::system_error "Failed to save trace to '<url as given>'"
  // with the writer's error code (and, for a refused trace path, the reason). Either way the
  // trace stays intact and can be saved again. What a file save guarantees is stated in
  // ActivityTraceInterface::save.
  void save(const std::string& url) override;

 private:
  std::unique_ptr<MemoryTraceLogger> memoryTrace_;
  ActivityLoggerFactory& factory_;
};

}  // namespace libtessel
