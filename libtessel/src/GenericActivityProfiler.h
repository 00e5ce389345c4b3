// The profiler core: the one object that holds the state of the current trace request.
//
// The controller creates one (as the ROCm profiler, which fills in the GPU hooks); the
// synchronous and on-demand handlers drive it through one request at a time: configure,
// warm-up, the capture window (startTraceInternal, stopTraceInternal, collectTrace),
// processTraceInternal into a trace writer, then resetInternal.
//
// Locking. mutex_ (recursive) guards the trace state. configure, collectTrace,
// transferCpuTrace and the controller's registrations lock it themselves; startTraceInternal,
// stopTraceInternal, processTraceInternal and resetInternal expect the caller to hold it.
// Correlation-id pushes and pops, toggleCollectionDynamic, flushWarmupBuffers and the
// active/stopped queries take no mutex_: they reach the sessions through a published snapshot
// of the session list (SessionSnapshot) that set-up and reset wait on before they destroy
// sessions. So the hot path neither locks nor allocates.
// toggleMutex_ serialises the GPU enable/disable of a dynamic toggle with the one of a stop;
// lock order: mutex_ before toggleMutex_; no hook called under toggleMutex_ may take mutex_.
//
// Lifetime: children_ and resourceInfos_ live as long as the core; sessions until the next
// reset; the trace's buffers until they pass to the writer at the end of post-processing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ApproximateClock.h"
#include "CorrelationIndex.h"
#include "Saturating.h"
#include "SessionSnapshot.h"
#include "libtessel/ActivityBuffers.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/ActivityType.h"
#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/DeviceInfo.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/IActivityProfiler.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/TraceSpan.h"

namespace libtessel {

// One edge of the capture window: the system clock and the counter, read together where the
// request decides to start or stop. Nothing after the decision (a client's stop, a thread start,
// a wait for a lock) moves the edge; what the GPU tracer records after it is dropped as out of
// range.
struct WindowEdge {
  Config::TimePoint time;
  uint64_t ticks = 0;
};

// The edge at `time`, a system-clock reading the caller has just taken.
inline WindowEdge edgeAt(Config::TimePoint time) {
  return WindowEdge{time, clock_calibration::readCounter()};
}

// Which correlation stack an id belongs to: the framework's CPU operations or user annotations.
enum class CorrelationFlowType : uint8_t {
  DEFAULT = 0,
  USER = 1,
};

// The values of one request derived from its Config, tested by the core and the on-demand
// handler. Immutable after construction.
class ConfigDerivedState {
 public:
  using TimePoint = Config::TimePoint;

  explicit ConfigDerivedState(const Config& config);

  // Whether a time request can still start with its full warm-up; logs a WARNING when not.
  // Iteration requests can always start.
  bool canStart(TimePoint now) const;
  // currentIter < 0 means the caller does not count iterations.
  bool isWarmupDone(TimePoint now, int64_t currentIter) const;
  bool isCollectionDone(TimePoint now, int64_t currentIter) const;

  const std::set<ActivityType>& activityTypes() const { return activityTypes_; }
  int64_t startTime() const { return startTime_; }
  int64_t endTime() const { return endTime_; }
  int64_t durationMs() const { return durationMs_; }
  int64_t warmupSecs() const { return warmupSecs_; }
  int64_t startIteration() const { return startIteration_; }
  int64_t endIteration() const { return endIteration_; }
  bool byIteration() const { return byIteration_; }
  bool perThreadBuffer() const { return perThreadBuffer_; }

 private:
  std::set<ActivityType> activityTypes_;
  int64_t startTime_;  // ns since the Unix epoch
  int64_t endTime_;    // ns; 0 for an iteration request
  int64_t durationMs_;
  int64_t warmupSecs_;
  int64_t startIteration_;  // -1 for a time request
  int64_t endIteration_;    // largest int64 for a time request
  bool byIteration_;
  bool perThreadBuffer_;
};

// Follows the ERROR of a collection the GPU tracer stopped: with ROCTRACER_MAX_EVENTS at 0 the
// tracer refuses its first row, and the buffer size that ERROR names is not the cause.
void warnIfGpuRowLimitIsZero(const Config* config);

class GenericActivityProfiler {
 public:
  using TimePoint = Config::TimePoint;
  // A CPU span and its GPU twin.
  using SpanPair = std::pair<TraceSpan, TraceSpan>;

  struct ErrorCounts {
    int32_t invalidExtCorrelationCount = 0;
    int32_t outOfRangeCount = 0;
    int32_t cpuGpuOutOfOrderCount = 0;
    int32_t blocklistedRuntimeCount = 0;
    int32_t unexpectedEventCount = 0;
    bool gpuStoppedEarly = false;
  };

  // GPU user-annotation events of one trace, per (device, stream) and annotation correlation id.
  class GpuUserEventMap {
   public:
    // Makes the event of userActivity on gpuActivity's stream, or widens it to cover gpuActivity.
    void insertOrExtendEvent(const ITraceActivity& userActivity, const ITraceActivity& gpuActivity);
    void logEvents(ActivityLogger* logger);
    void clear() { streamEvents_.clear(); }

   private:
    std::map<std::pair<int64_t, int64_t>, std::unordered_map<int64_t, GenericTraceActivity>>
        streamEvents_;
  };

  explicit GenericActivityProfiler(bool cpuOnly);
  GenericActivityProfiler(const GenericActivityProfiler&) = delete;
  GenericActivityProfiler& operator=(const GenericActivityProfiler&) = delete;

  // GPU hooks, in this order; the defaults do nothing.
  virtual ~GenericActivityProfiler();
  virtual bool isGpuCollectionStopped() const { return false; }
  virtual void logGpuVersions() {}
  virtual void setMaxGpuBufferSize(int64_t /*bytes*/) {}
  virtual void enableGpuTracing() {}
  virtual void disableGpuTracing() {}
  virtual void clearGpuActivities() {}
  // Converts the GPU records and passes each to handleGpuActivity.
  virtual void processGpuActivities(ActivityLogger& /*logger*/) {}
  virtual void synchronizeGpuDevice() {}
  virtual void pushCorrelationIdImpl(uint64_t /*id*/, CorrelationFlowType /*type*/) {}
  virtual void popCorrelationIdImpl(CorrelationFlowType /*type*/) {}
  virtual void onResetTraceData() {}
  virtual void onFinalizeTrace(const Config& /*config*/, ActivityLogger& /*logger*/) {}

  // Request set-up: starts the clock calibration and installs its checked set-up line and the
  // set-up's monotonic point (get_monotonic_points()), copies the config, resets the trace
  // data, enables GPU tracing, configures the child profilers and the client, and makes fresh
  // buffers. Takes mutex_.
  void configure(const Config& config, TimePoint now);
  // Opens the capture window at `edge` and starts the sessions. Caller holds mutex_.
  void startTraceInternal(const WindowEdge& edge);
  // Closes the capture window at `edge`, stops GPU tracing and the sessions, then installs a
  // converter calibrated from set-up to now and the stop's monotonic point (neither without a
  // set-up, and only at a trace's first stop). When the system clock moved against
  // CLOCK_MONOTONIC over that span by more than any slew can (10%) and by more than the
  // readings' own uncertainty, it stepped: the set-up's line stays, so that the step does not
  // turn into a rate, and one WARNING names the step. CPU spans handed over afterwards still
  // join the trace until the reset. Caller holds mutex_.
  void stopTraceInternal(const WindowEdge& edge);
  // Ends collection of an on-demand request at `edge`: the client's stop, then the stop under
  // mutex_. The client's stop does not move the edge.
  void collectTrace(bool collectionDone, const WindowEdge& edge);
  // Replays the trace into `logger` and hands it the trace's buffers. A thread of CPU
  // operations without a row gets one under the name it gave itself, or its id once it has
  // gone; a GPU span that no GPU work in the window widened is not written. Caller holds mutex_.
  void processTraceInternal(ActivityLogger& logger);
  // Closes the window flag and drops the per-trace state, the sessions, the calibration and
  // the monotonic points. Caller holds mutex_.
  void resetInternal();

  // Lock-free; see the header comment.
  void toggleCollectionDynamic(bool enable);
  // Drops the GPU records gathered so far during an iteration request's warm-up, or a time
  // request's while the next wake-up still comes before its start; true when it dropped them.
  // The caller keeps it from running after a start's edge.
  bool flushWarmupBuffers(int64_t currentIter, TimePoint nextWakeupTime);
  // Drops every GPU record gathered so far, as a window is about to open, so that none from
  // before it takes room the window's records need; true when it dropped them. The caller reads
  // the window's start edge after it, with mutex_ held throughout.
  bool dropRecordsBeforeStart();
  void pushCorrelationId(uint64_t id);
  void popCorrelationId();
  void pushUserCorrelationId(uint64_t id);
  void popUserCorrelationId();

  // Joins the trace while the capture window is open; otherwise destroyed. Takes mutex_.
  void transferCpuTrace(std::unique_ptr<CpuTraceBuffer> buffer);

  // The controller's registrations; each takes mutex_.
  void addChildActivityProfiler(std::unique_ptr<IActivityProfiler> profiler);
  void addMetadata(const std::string& key, const std::string& value);
  // Adds the row of thread tid of process pid (shown as sysTid) unless it is there already.
  void recordThreadInfo(int32_t sysTid, int32_t tid, int32_t pid);

  std::recursive_mutex& mutex() { return mutex_; }
  bool isGpuTracingActive() const { return gpuTracingActive_.load(); }
  // The current request's config and derived values; null before the first configure. Read
  // with mutex_ held.
  const Config* config() const { return config_.get(); }
  const ConfigDerivedState* derivedConfig() const { return derivedConfig_.get(); }

  // Post-processing tools, also used by the ROCm profiler while it converts GPU records. They
  // run on the processing thread with mutex_ held.
  void handleGpuActivity(const ITraceActivity& activity, ActivityLogger* logger);
  // The CPU activity of this trace that launched GPU correlation id `correlationId`, or null.
  const ITraceActivity* linkedActivity(
      int64_t correlationId, const std::unordered_map<int64_t, int64_t>& correlationMap) const;
  const ITraceActivity* cpuActivity(int64_t correlationId) const;
  // True (and counted) when the activity lies outside the capture window as the trace's clock
  // places it (traceWindowStart_, traceWindowEnd_, the bounds the trace writes).
  bool outOfRange(const ITraceActivity& activity);
  // Pairs a runtime call with its GPU operation by correlation id and counts a GPU operation
  // that starts before its call.
  void checkTimestampOrder(const ITraceActivity* activity);
  // The span pair of an activity that has none.
  static const SpanPair& defaultTraceSpan();

 protected:
  void resetTraceData();
  void configureChildProfilers();
  void processCpuTrace(CpuTraceBuffer& buffer, ActivityLogger& logger);
  SpanPair* recordTraceSpan(TraceSpan& span, int32_t gpuOpCount);
  void recordStream(int64_t device, int64_t id, const char* postfix);
  void finalizeTrace(const Config& config, ActivityLogger& logger);

  // Device tracing is on for this request: not CPU-only, and the config (when there is one)
  // enables it. Caller holds mutex_.
  bool deviceTracingEnabled() const {
    return !cpuOnly_ && config_ != nullptr && config_->deviceTracingEnabled();
  }

  GpuUserEventMap gpuUserEventMap_;                                 // guarded by mutex_
  std::unordered_map<int64_t, const ITraceActivity*> activityMap_;  // guarded by mutex_
  std::unordered_map<int64_t, int64_t> cpuCorrelationMap_;          // guarded by mutex_
  // guarded by mutex_
  internal::CorrelationIndex firstActivityByCorrelation_;
  std::unordered_map<int64_t, int64_t> userCorrelationMap_;            // guarded by mutex_
  std::unique_ptr<Config> config_;                                     // guarded by mutex_
  std::unique_ptr<ConfigDerivedState> derivedConfig_;                  // guarded by mutex_
  std::map<std::string, std::list<SpanPair>> traceSpans_;              // guarded by mutex_
  std::unordered_map<int64_t, SpanPair*> opSpans_;                     // guarded by mutex_
  std::map<std::pair<int64_t, int64_t>, ResourceInfo> resourceInfos_;  // guarded by mutex_
  bool cpuOnly_;
  bool cpuTraceProcessed_ = false;  // guarded by mutex_
  bool gpuTraceProcessed_ = false;  // guarded by mutex_
  bool captureWindowOpen_ = false;  // guarded by mutex_
  std::atomic<bool> collectionEnabled_{true};
  std::atomic<bool> gpuTracingActive_{false};
  std::recursive_mutex mutex_;
  // The window by the system clock, the edges' time readings. Child sessions and the CPU
  // activities the application hands over are stamped with that clock, and get these bounds.
  int64_t captureWindowStart_ = 0;  // ns; guarded by mutex_
  int64_t captureWindowEnd_ = 0;    // ns; guarded by mutex_
  // The edges' counter readings, 0 until then. The system clock may step between set-up and
  // stop; GPU and runtime times reach the trace through the counter and the converter in force
  // after the stop, and so does the window.
  uint64_t captureWindowStartTicks_ = 0;  // guarded by mutex_
  uint64_t captureWindowEndTicks_ = 0;    // guarded by mutex_
  // Those readings on the trace's clock, placed when processing begins: the bounds GPU work
  // is filtered against, and the bounds the trace writes (row times, the window's end).
  int64_t traceWindowStart_ = 0;                                     // ns; guarded by mutex_
  int64_t traceWindowEnd_ = 0;                                       // ns; guarded by mutex_
  std::map<std::string, int32_t> iterationCounters_;                 // guarded by mutex_
  std::unique_ptr<ActivityBuffers> traceBuffers_;                    // guarded by mutex_
  std::unordered_map<std::string, std::string> metadata_;            // guarded by mutex_
  std::unordered_map<std::string, std::string> versionMetadata_;     // guarded by mutex_
  std::vector<std::unique_ptr<IActivityProfiler>> children_;         // guarded by mutex_
  std::vector<std::unique_ptr<IActivityProfilerSession>> sessions_;  // guarded by mutex_
  ErrorCounts errorCounts_;                                          // guarded by mutex_
  // The calibration started at set-up; the stop recalibrates from its start samples. Null
  // before the first set-up and after a reset.
  std::unique_ptr<ApproximateClockToUnixTimeConverter> clockConverter_;  // guarded by mutex_
  // The set-up's own line, kept for a stop that finds the system clock stepped.
  std::function<int64_t(uint64_t)> setUpLine_;  // guarded by mutex_

 private:
  // Installs the converter a stop calibrates, unless the system clock stepped; does nothing when
  // this trace's stop point is already taken. Caller holds mutex_, with a calibration started.
  void installStopConverter();
  // Publishes sessions_ to the lock-free readers and waits until none holds the previous list.
  // Caller holds mutex_.
  void publishSessions();

  internal::SessionSnapshot publishedSessions_;

  // Warm-up values copied at set-up for the lock-free flushWarmupBuffers.
  std::atomic<bool> warmupByIteration_{false};
  std::atomic<int64_t> warmupStartTime_{0};

  std::mutex toggleMutex_;
};

std::ostream& operator<<(std::ostream& out, const GenericActivityProfiler::ErrorCounts& counts);

}  // namespace libtessel
