/*
 * Runs one trace at a time for the process. configure derives the trace's start and end (by time
 * or by iteration) from a cloned Config, sets up clock conversion, turns on GPU tracing and
 * configures the child profiler sessions; startTraceInternal and stopTraceInternal open and close
 * the capture window, and transferCpuTrace keeps CPU span buffers only while it is open.
 * processTraceInternal then converts the window to the trace clock and hands metadata, CPU
 * activities, GPU activities and the sessions' traces to an ActivityLogger, and finalizeTrace
 * writes the rows and spans and hands the buffers over. The recursive mutex_ guards trace state,
 * toggleMutex_ orders collection switches, and application threads reach sessions only through the
 * published snapshot list.
 */
#include "GenericActivityProfiler.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ApproximateClock.h"
#include "DeviceProperties.h"
#include "Logger.h"
#include "SystemClock.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/libtessel.h"

namespace libtessel {

namespace {

constexpr int64_t kBytesPerMiB = 1024 * 1024;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;
// Fixed GPU process rows of a trace with device tracing on.
constexpr int64_t kGpuRows = 16;
// GPU row n gets kGpuSortIndexBase + n as its second DeviceInfo field (GPU 3 gets 5000003), where
// the CPU row puts the process id.
constexpr int64_t kGpuSortIndexBase = 5000000;

// The count of the TimePoint's duration since its epoch; every use in this file treats it as
// nanoseconds.
int64_t toNs(GenericActivityProfiler::TimePoint t) { return t.time_since_epoch().count(); }

// The request trace id as a JSON string: quoted, with the characters JSON cannot carry raw
// escaped, so that text from the daemon cannot break the trace.
std::string quotedJsonString(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two extra bytes for the quotes; escapes grow the string past this reservation.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      // Bytes from 0x20 up, including each byte of a multibyte UTF-8 character (unsigned value
      // 0x80 and above), pass through unchanged.
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConfigDerivedState

ConfigDerivedState::ConfigDerivedState(const Config& config)
    : activityTypes_(config.selectedActivityTypes()),
      startTime_(toNs(config.profileStartTime())),
      endTime_(0),
      durationMs_(config.activitiesDuration().count()),
      warmupSecs_(config.activitiesWarmupDuration().count()),
      startIteration_(-1),
      endIteration_(std::numeric_limits<int64_t>::max()),
      byIteration_(config.profileStartIteration() >= 0 && config.activitiesRunIterations() > 0),
      perThreadBuffer_(config.perThreadBufferEnabled()) {
  // Iteration mode needs both a start iteration of 0 or more and a positive run count; otherwise
  // the trace runs by time and endIteration_ stays at the int64 maximum.
  if (byIteration_) {
    startIteration_ = config.profileStartIteration();
    // Start 100 with 10 run iterations gives end 110: collection counts as done once an iteration
    // of 110 or more is reported.
    endIteration_ = startIteration_ + int64_t{config.activitiesRunIterations()};
  } else {
    // The end is the start plus the duration in nanoseconds (500 ms adds 500,000,000); saturation
    // pins an oversized duration at the int64 maximum instead of wrapping to a time in the past.
    // endTime_ stays 0 in iteration mode.
    endTime_ = internal::saturatingAdd(startTime_, internal::saturatingMul(durationMs_, kNsPerMs));
  }
}

// Iteration mode can always start; time mode refuses a start time already past and one too close
// to leave the configured warmup.
bool ConfigDerivedState::canStart(TimePoint now) const {
  if (byIteration_) {
    return true;
  }
  const int64_t nowNs = toNs(now);
  // A start time equal to now passes this check and is left to the warmup test below.
  if (startTime_ < nowNs) {
    LOG(WARNING) << "Not starting tracing - start timestamp is in the past. Time difference (ms): "
                 << internal::saturatingSub(nowNs, startTime_) / kNsPerMs;
    return false;
  }
  const int64_t ahead = internal::saturatingSub(startTime_, nowNs);
  // With a 5 s warmup and the start 3 s away, ahead is 3,000,000,000 ns, below 5,000,000,000, so
  // tracing is refused; a warmup of 0 accepts any start not in the past.
  if (ahead < internal::saturatingMul(warmupSecs_, kNsPerSec)) {
    LOG(WARNING) << "Not starting tracing - insufficient time for warmup. Time to warmup (ms): "
                 << ahead / kNsPerMs;
    return false;
  }
  return true;
}

// Each mode answers only for its own kind of call: iteration mode needs an iteration number of 0
// or more, time mode needs a negative one, so a call carrying an iteration never ends a time-based
// warmup.
bool ConfigDerivedState::isWarmupDone(TimePoint now, int64_t currentIter) const {
  if (byIteration_) {
    return currentIter >= 0 && currentIter >= startIteration_;
  }
  return currentIter < 0 && toNs(now) >= startTime_;
}

// Same split as isWarmupDone, compared against the end bounds instead of the start bounds.
bool ConfigDerivedState::isCollectionDone(TimePoint now, int64_t currentIter) const {
  if (byIteration_) {
    return currentIter >= 0 && currentIter >= endIteration_;
  }
  return currentIter < 0 && toNs(now) >= endTime_;
}

// One log line summarising the counters, printed at the end of post-processing.
std::ostream& operator<<(std::ostream& out, const GenericActivityProfiler::ErrorCounts& counts) {
  return out << "Out-of-range = " << counts.outOfRangeCount
             << ", Blocklisted runtime = " << counts.blocklistedRuntimeCount
             << ", Invalid ext correlations = " << counts.invalidExtCorrelationCount
             << ", CPU GPU out-of-order = " << counts.cpuGpuOutOfOrderCount
             << ", Unexpected CUDA events = " << counts.unexpectedEventCount
             << ", GPU stopped early? = " << counts.gpuStoppedEarly;
}

// ---------------------------------------------------------------------------------------------
// Published session list

void GenericActivityProfiler::publishSessions() {
  // Raw pointers to the sessions sessions_ owns; they are good only while sessions_ keeps owning
  // them, so every removal publishes the shortened list before the removed sessions are destroyed.
  internal::SessionSnapshot::List list;
  list.reserve(sessions_.size());
  for (const auto& session : sessions_) {
    list.push_back(session.get());
  }
  publishedSessions_.publish(std::move(list));
}

// ---------------------------------------------------------------------------------------------
// GenericActivityProfiler

GenericActivityProfiler::GenericActivityProfiler(bool cpuOnly) : cpuOnly_(cpuOnly) {}

// Publishes an empty list under mutex_ while the local retired vector still owns the sessions;
// they are destroyed only when retired leaves scope.
GenericActivityProfiler::~GenericActivityProfiler() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!sessions_.empty()) {
    const std::vector<std::unique_ptr<IActivityProfilerSession>> retired = std::move(sessions_);
    // A moved-from vector is only in a valid but unspecified state; clear() makes it certainly
    // empty before the list is republished from it.
    sessions_.clear();
    publishSessions();
  }
}

void GenericActivityProfiler::configure(const Config& config, TimePoint now) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Each trace gets a fresh converter; the set-up line becomes the process-wide time converter
  // until installStopConverter replaces it, and the monotonic points restart with a set-up point
  // and no stop.
  clockConverter_ = std::make_unique<ApproximateClockToUnixTimeConverter>();
  setUpLine_ = clockConverter_->makeSetUpConverter();
  get_time_converter() = setUpLine_;
  get_monotonic_points() = {clockConverter_->setUpPoint(), std::nullopt};
  // The trace keeps its own clone, so later changes to the caller's Config do not reach a running
  // trace.
  config_ = config.clone();
  // Must run before addMetadata below: it clears metadata_, the previous trace's buffers and maps,
  // and its sessions.
  resetTraceData();
  derivedConfig_ = std::make_unique<ConfigDerivedState>(*config_);
  // flushWarmupBuffers reads these copies instead of derivedConfig_.
  warmupByIteration_ = derivedConfig_->byIteration();
  warmupStartTime_ = derivedConfig_->startTime();

  if (Logger::severityLevel_.load() <= INFO) {
    config_->printActivityProfilerConfig(std::cerr);
  }
  // Without a registered client only GPU activity is collected, so the log names the trace as
  // GPU-only.
  if (!cpuOnly_ && config_->deviceTracingEnabled() && api().client() == nullptr) {
    if (derivedConfig_->byIteration()) {
      LOG(INFO) << "GPU-only tracing for " << config_->activitiesRunIterations() << " iterations";
    } else {
      LOG(INFO) << "GPU-only tracing for " << config_->activitiesDuration().count() << "ms";
    }
  }

  Logger::setLoggerObserverTraceDurationMS(config_->activitiesDuration().count());
  Logger::setLoggerObserverTraceID(config_->requestTraceID());
  Logger::setLoggerObserverGroupTraceID(config_->requestGroupTraceID());
  // trace_id is added only for a non-empty id, quoted and escaped so the value is a valid JSON
  // string.
  if (!config_->requestTraceID().empty()) {
    addMetadata("trace_id", quotedJsonString(config_->requestTraceID()));
  }

  // Set before the GPU hook runs; toggleCollectionDynamic treats a request matching this value as
  // a no-op.
  collectionEnabled_ = true;
  if (!cpuOnly_ && config_->deviceTracingEnabled()) {
    LOG(INFO) << "Enabling GPU tracing with max buffer size "
              << config_->maxGpuBufferSize() / kBytesPerMiB << "MB)";
    setMaxGpuBufferSize(config_->maxGpuBufferSize());
    enableGpuTracing();
  }
  // Read after the hook: it may have switched the core to CPU-only.
  gpuTracingActive_ = !cpuOnly_ && config_->deviceTracingEnabled();

  // Sessions are configured after the GPU hook, with the derived start, duration and activity
  // types; configureChildProfilers publishes the resulting list.
  if (!children_.empty()) {
    configureChildProfilers();
  }
  if (ClientInterface* client = api().client()) {
    client->prepare(config_->reportInputShapes(), config_->profileMemory(), config_->withStack(),
                    config_->withFlops(), config_->withModules());
  }

  const int64_t nowNs = toNs(now);
  if (derivedConfig_->byIteration()) {
    LOG(INFO) << "Tracing starting on iteration = " << derivedConfig_->startIteration();
    LOG(INFO) << "Tracing will end on iteration = " << derivedConfig_->endIteration();
  } else {
    LOG(INFO) << "Tracing starting in "
              << internal::saturatingSub(derivedConfig_->startTime(), nowNs) / kNsPerSec << "s";
    LOG(INFO) << "Tracing will end in "
              << internal::saturatingSub(derivedConfig_->endTime(), nowNs) / kNsPerSec << "s";
  }

  // Fresh, empty buffers and a closed window: transferCpuTrace keeps a buffer only once
  // startTraceInternal opens the window and while traceBuffers_ exists.
  traceBuffers_ = std::make_unique<ActivityBuffers>();
  captureWindowOpen_ = false;
  captureWindowStart_ = 0;
  captureWindowEnd_ = 0;
  captureWindowStartTicks_ = 0;
  captureWindowEndTicks_ = 0;
  traceWindowStart_ = 0;
  traceWindowEnd_ = 0;
}

void GenericActivityProfiler::configureChildProfilers() {
  for (const auto& child : children_) {
    const std::string& name = child->name();
    LOG(INFO) << "[Profiler = " << name << "] "
              << "Evaluating whether to run child profiler.";
    // The start goes to children in milliseconds: a start of 5,250,000,000 ns is passed as 5250. A
    // null session means the child declines this trace.
    auto session =
        child->configure(derivedConfig_->startTime() / kNsPerMs, derivedConfig_->durationMs(),
                         derivedConfig_->activityTypes(), *config_);
    if (session) {
      LOG(INFO) << "[Profiler = " << name << "] "
                << "Running child profiler " << name << " for " << derivedConfig_->durationMs()
                << " ms";
      // sessions_ is empty here on every path through configure, since resetTraceData retired the
      // previous trace's sessions.
      sessions_.push_back(std::move(session));
    } else {
      LOG(INFO) << "[Profiler = " << name << "] "
                << "Not running child profiler.";
    }
  }
  // Published once, after every child has been asked, so readers see the whole new list at once.
  publishSessions();
}

void GenericActivityProfiler::startTraceInternal(const WindowEdge& edge) {
  // The start is kept both as raw ticks, converted to the trace clock during post-processing, and
  // as system time, used for CPU-side bounds.
  captureWindowStartTicks_ = edge.ticks;
  captureWindowStart_ = toNs(edge.time);
  for (const auto& session : sessions_) {
    LOG(INFO) << "Starting child profiler session";
    session->start();
  }
  // The window counts as open only after every session has been started.
  captureWindowOpen_ = true;
}

void GenericActivityProfiler::stopTraceInternal(const WindowEdge& edge) {
  captureWindowEndTicks_ = edge.ticks;
  captureWindowEnd_ = toNs(edge.time);
  {
    // toggleMutex_ keeps a concurrent toggleCollectionDynamic from switching GPU tracing back on
    // between these steps; clearing gpuTracingActive_ makes later toggles, warmup flushes and
    // early-stop checks skip the GPU.
    std::lock_guard<std::mutex> toggleGuard(toggleMutex_);
    if (deviceTracingEnabled()) {
      collectionEnabled_ = false;
      disableGpuTracing();
    }
    gpuTracingActive_ = false;
  }
  for (const auto& session : sessions_) {
    LOG(INFO) << "Stopping child profiler session";
    session->stop();
  }
  // Taken after the sessions stop; being recursive, it does not deadlock when collectTrace already
  // holds it.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // After resetInternal the converter is gone and no stop converter is installed.
  if (clockConverter_ != nullptr) {
    installStopConverter();
  }
}

void GenericActivityProfiler::installStopConverter() {
  MonotonicClockPoints& points = get_monotonic_points();
  // Once per trace: a cancel after the collection stops the trace again.
  if (points.stop.has_value()) {
    return;
  }
  // Post-processing converts the trace's times with a rate measured over the whole trace:
  // the set-up calibration alone spans only microseconds and drifts by several per second.
  // GPU times reach the counter along the line from the set-up's point to this one.
  std::function<int64_t(uint64_t)> converter = clockConverter_->makeConverter();
  // Sampled right after the converter is made, so the stop point and the full-trace rate describe
  // the same moment.
  const MonotonicSample stop = measureMonotonic();
  points.stop = stop;
  // Without a set-up point there is no step to compare against, so the full-trace converter is
  // used as is.
  if (!points.setUp.has_value()) {
    get_time_converter() = std::move(converter);
    return;
  }
  // A step of the system clock between set-up and stop would be spread over the trace as a
  // rate: every duration would stretch or shrink, and a step back longer than the trace would
  // turn it around. The set-up's line stays then, and times follow the clock as it was there.
  const std::optional<int64_t> stepNs = systemClockStep(*points.setUp, stop);
  // systemClockStep gives a value only when it finds a step between the two samples; no value
  // keeps the full-trace converter.
  if (!stepNs.has_value()) {
    get_time_converter() = std::move(converter);
    return;
  }
  get_time_converter() = setUpLine_;
  // The step is rounded to whole milliseconds for the log: a step of -2,499,600 ns prints as -2.
  LOG(WARNING) << "System clock stepped by "
               << std::llround(static_cast<double>(*stepNs) / static_cast<double>(kNsPerMs))
               << " ms between the trace's set-up and its stop; trace times follow the clock "
                  "as it was at set-up";
}

// A max-events limit of 0 leaves GPU tracing nothing to keep, which is worth naming next to an
// early stop.
void warnIfGpuRowLimitIsZero(const Config* config) {
  if (config != nullptr && config->maxGpuEvents() == 0) {
    LOG(WARNING) << "GPU tracing keeps no events: " << kRoctracerSetMaxEvents << " is 0";
  }
}

void GenericActivityProfiler::collectTrace(bool collectionDone, const WindowEdge& edge) {
  // The client is stopped first and without mutex_; whether the GPU side stopped early is read
  // before the lock too, and only while GPU tracing is still marked active.
  if (ClientInterface* client = api().client()) {
    client->stop();
  }
  const bool stoppedEarly = gpuTracingActive_ && isGpuCollectionStopped();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (stoppedEarly) {
    errorCounts_.gpuStoppedEarly = true;
    LOG(ERROR) << "State: CollectTrace stopped by GPU profiler. (Buffer size configured is "
               << (config_ ? config_->maxGpuBufferSize() / kBytesPerMiB : 0) << "MB)";
    warnIfGpuRowLimitIsZero(config_.get());
  }
  // Closes the window and installs the stop converter whether or not collection reached its
  // configured end.
  stopTraceInternal(edge);
  if (collectionDone) {
    VLOG(0) << "Reached profile end time";
  }
  UST_LOGGER_MARK_COMPLETED("Collection");
}

// Returns whether GPU records were dropped. In iteration mode every call during warmup drops them;
// in time mode only while the next wakeup is still before the start: start at 10 s and next wakeup
// at 9 s clears them, a wakeup at 11 s keeps them because the window opens first.
bool GenericActivityProfiler::flushWarmupBuffers(int64_t currentIter, TimePoint nextWakeupTime) {
  if (!gpuTracingActive_) {
    return false;
  }
  if (warmupByIteration_ || (currentIter < 0 && toNs(nextWakeupTime) < warmupStartTime_)) {
    clearGpuActivities();
    return true;
  }
  return false;
}

// Drops whatever GPU records were gathered before the window opened; false when GPU tracing is not
// active.
bool GenericActivityProfiler::dropRecordsBeforeStart() {
  if (!gpuTracingActive_) {
    return false;
  }
  clearGpuActivities();
  return true;
}

void GenericActivityProfiler::toggleCollectionDynamic(bool enable) {
  std::lock_guard<std::mutex> toggleGuard(toggleMutex_);
  // A repeated request, such as disabling twice, changes nothing.
  if (enable == collectionEnabled_) {
    return;
  }
  collectionEnabled_ = enable;
  // Read under toggleMutex_, which stopTraceInternal also holds when it clears the flag.
  const bool gpuActive = gpuTracingActive_;
  // The branches run in mirror order: enabling turns the GPU on before the sessions, disabling
  // turns the sessions off before the GPU, so GPU tracing covers every moment a session collects.
  if (enable) {
    if (gpuActive) {
      synchronizeGpuDevice();
      enableGpuTracing();
    }
    publishedSessions_.forEach(
        [](IActivityProfilerSession& s) { s.toggleCollectionDynamic(true); });
  } else {
    publishedSessions_.forEach(
        [](IActivityProfilerSession& s) { s.toggleCollectionDynamic(false); });
    if (gpuActive) {
      disableGpuTracing();
      synchronizeGpuDevice();
    }
  }
}

// The core's own stack is updated first, then each session through the published list, without
// taking mutex_.
void GenericActivityProfiler::pushCorrelationId(uint64_t id) {
  pushCorrelationIdImpl(id, CorrelationFlowType::DEFAULT);
  publishedSessions_.forEach([id](IActivityProfilerSession& s) { s.pushCorrelationId(id); });
}

// Pops in the same order as the matching push.
void GenericActivityProfiler::popCorrelationId() {
  popCorrelationIdImpl(CorrelationFlowType::DEFAULT);
  publishedSessions_.forEach([](IActivityProfilerSession& s) { s.popCorrelationId(); });
}

void GenericActivityProfiler::pushUserCorrelationId(uint64_t id) {
  pushCorrelationIdImpl(id, CorrelationFlowType::USER);
  publishedSessions_.forEach([id](IActivityProfilerSession& s) { s.pushUserCorrelationId(id); });
}

void GenericActivityProfiler::popUserCorrelationId() {
  popCorrelationIdImpl(CorrelationFlowType::USER);
  publishedSessions_.forEach([](IActivityProfilerSession& s) { s.popUserCorrelationId(); });
}

void GenericActivityProfiler::transferCpuTrace(std::unique_ptr<CpuTraceBuffer> buffer) {
  // A null buffer is ignored.
  if (buffer == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  TraceSpan& span = buffer->span;
  if (captureWindowOpen_ && traceBuffers_) {
    // Iterations are numbered per span name from 0: the first buffer for a span named step gets 0,
    // the next gets 1; numbering restarts when finalizeTrace clears the counters.
    int32_t& counter = iterationCounters_[span.name];
    span.iteration = counter++;
    VLOG(0) << "Received iteration " << span.iteration << " of span " << span.name << " ("
            << buffer->activities.size() << " activities / " << buffer->gpuOpCount
            << " gpu activities)";
    traceBuffers_->cpuBuffers.push_back(std::move(buffer));
  } else {
    // Outside the window the buffer is destroyed when this call returns.
    VLOG(0) << "Trace collection not in progress - discarding span " << span.name;
  }
}

void GenericActivityProfiler::resetTraceData() {
  // GPU records and the subclass's state are cleared only when device tracing is enabled.
  if (deviceTracingEnabled()) {
    clearGpuActivities();
    onResetTraceData();
  }
  // activityMap_ and opSpans_ point into CPU buffers and span lists, so they are cleared in the
  // same pass that releases traceBuffers_ and traceSpans_.
  activityMap_.clear();
  cpuCorrelationMap_.clear();
  userCorrelationMap_.clear();
  firstActivityByCorrelation_.clear();
  gpuUserEventMap_.clear();
  traceSpans_.clear();
  opSpans_.clear();
  traceBuffers_.reset();
  metadata_.clear();
  if (!sessions_.empty()) {
    // Readers on application threads must be done with the sessions before they go.
    const std::vector<std::unique_ptr<IActivityProfilerSession>> retired = std::move(sessions_);
    sessions_.clear();
    publishSessions();
  }
  // Counters start from zero for each trace.
  errorCounts_ = ErrorCounts{};
}

void GenericActivityProfiler::resetInternal() {
  captureWindowOpen_ = false;
  resetTraceData();
  // With the converter gone, a later stopTraceInternal installs no stop converter.
  clockConverter_.reset();
  setUpLine_ = nullptr;
  // A later stop must not join this trace's set-up point.
  get_monotonic_points() = {};
}

void GenericActivityProfiler::addChildActivityProfiler(
    std::unique_ptr<IActivityProfiler> profiler) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  children_.push_back(std::move(profiler));
}

void GenericActivityProfiler::addMetadata(const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // An existing key is overwritten: version and session metadata added during post-processing
  // replace earlier values with the same key.
  metadata_[key] = value;
}

void GenericActivityProfiler::recordThreadInfo(int32_t sysTid, int32_t tid, int32_t pid) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The first record for a (pid, tid) pair wins; later calls leave the stored row as it is.
  const std::pair<int64_t, int64_t> key{pid, tid};
  if (resourceInfos_.find(key) == resourceInfos_.end()) {
    resourceInfos_.emplace(
        key, ResourceInfo{sysTid, sysTid, pid, getThreadName(), ResourceInfo::kThread});
  }
}

// ---------------------------------------------------------------------------------------------
// Post-processing

namespace {

// Metadata keys that are also passed to the log observers.
const std::set<std::string>& loggerMetadataAllowList() {
  // Never destroyed, like the default span below: threads still tracing at exit use them.
  static const auto* const kLoggerMedataAllowList =
      new std::set<std::string>{"with_stack", "with_modules", "record_shapes", "profile_memory"};
  return *kLoggerMedataAllowList;
}

// The name of a thread whose CPU operations reach post-processing without a row of its own:
// the one it gave itself while it is a live thread of this process, else its id. The name of
// the thread that processes the trace is no guide: most often that is another thread.
std::string threadRowName(int64_t device, int64_t tid) {
  // Only a positive id of a thread of this process is looked up; the kernel's comm text ends in a
  // newline that getline drops. A thread that has exited leaves no task entry, giving the
  // fallback, e.g. "thread 1234".
  if (device == processId() && tid > 0) {
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", tid));
    std::string name;
    if (std::getline(comm, name) && !name.empty()) {
      return name;
    }
  }
  return fmt::format("thread {}", tid);
}

}  // namespace

void GenericActivityProfiler::processTraceInternal(ActivityLogger& logger) {
  const USTLoggerStageGuard stage("Post Processing");
  // Happens when configure never ran or the trace was reset or already finalized, since
  // finalizeTrace hands the buffers away.
  if (!traceBuffers_) {
    LOG(WARNING) << "No trace buffers to process - skipping";
    return;
  }
  LOG(INFO) << "Processing " << traceBuffers_->cpuBuffers.size() << " CPU buffers";
  // The converter installed at the stop, as for the runtime rows.
  const auto& toTraceClock = get_time_converter();
  // The window's bounds use the same converter as GPU timestamps, so outOfRange compares values on
  // one clock.
  traceWindowStart_ = toTraceClock(captureWindowStartTicks_);
  traceWindowEnd_ = toTraceClock(captureWindowEndTicks_);
  VLOG(0) << "Profile time range: " << captureWindowStart_ << " - " << captureWindowEnd_
          << " (trace clock: " << traceWindowStart_ << " - " << traceWindowEnd_ << ")";

  // Only allow-listed keys reach the observers, read before version and session metadata are
  // merged in.
  for (const auto& [key, value] : metadata_) {
    if (loggerMetadataAllowList().count(key) != 0) {
      Logger::addLoggerObserverAddMetadata(key, value);
    }
  }
  for (const auto& [key, value] : versionMetadata_) {
    addMetadata(key, value);
  }

  // This machine's GPUs come first, then each session's text unless an identical one is already
  // listed: two sessions reporting the same text yield one copy.
  std::vector<std::string> deviceProperties;
  if (const std::string& gpuProperties = devicePropertiesJson(); !gpuProperties.empty()) {
    deviceProperties.push_back(gpuProperties);
  }
  for (const auto& session : sessions_) {
    std::string properties = session->getDeviceProperties();
    if (!properties.empty() && std::find(deviceProperties.begin(), deviceProperties.end(),
                                         properties) == deviceProperties.end()) {
      deviceProperties.push_back(std::move(properties));
    }
    for (const auto& [key, value] : session->getMetadata()) {
      addMetadata(key, value);
    }
  }
  // Each entry may itself be a comma-joined list of objects, so the joined text is one flat
  // comma-separated list.
  logger.handleTraceStart(metadata_, fmt::format("{}", fmt::join(deviceProperties, ",")));

  // Reset here and set by processCpuTrace and handleGpuActivity when they log something.
  cpuTraceProcessed_ = false;
  gpuTraceProcessed_ = false;
  // The total count is reserved once, so the maps are not resized buffer by buffer.
  size_t cpuActivities = 0;
  for (const auto& buffer : traceBuffers_->cpuBuffers) {
    cpuActivities += buffer->activities.size();
  }
  activityMap_.reserve(activityMap_.size() + cpuActivities);
  opSpans_.reserve(opSpans_.size() + cpuActivities);
  for (const auto& buffer : traceBuffers_->cpuBuffers) {
    VLOG(0) << "Processing CPU buffer for " << buffer->span.name << " (" << buffer->span.iteration
            << ") - " << buffer->activities.size() << " records";
    VLOG(0) << "Span time range: " << buffer->span.startTime << " - " << buffer->span.endTime;
    processCpuTrace(*buffer, logger);
    Logger::addLoggerObserverEventCount(static_cast<int64_t>(buffer->activities.size()));
  }

  if (deviceTracingEnabled()) {
    processGpuActivities(logger);
    if (!gpuTraceProcessed_) {
      LOG(WARNING) << "GPU trace is empty!";
    }
  }
  if (!cpuTraceProcessed_ && !gpuTraceProcessed_) {
    LOG(WARNING) << "No Valid Trace Events (CPU/GPU) found. Outputting empty trace.";
  }

  // Sessions run after the CPU maps are filled, so their lookup callback can find CPU activities
  // by correlation id.
  for (const auto& session : sessions_) {
    LOG(INFO) << "Processing child profiler trace";
    session->processTrace(
        logger, [this](int64_t id) { return cpuActivity(id); }, captureWindowStart_,
        captureWindowEnd_);
  }

  LOG(INFO) << "Record counts: " << errorCounts_;
  // config_ must be set here; finalizeTrace dereferences it.
  finalizeTrace(*config_, logger);
}

void GenericActivityProfiler::processCpuTrace(CpuTraceBuffer& buffer, ActivityLogger& logger) {
  // An empty buffer records no span and leaves cpuTraceProcessed_ unchanged.
  if (buffer.activities.empty()) {
    LOG(WARNING) << "CPU trace is empty!";
    return;
  }
  cpuTraceProcessed_ = true;
  // The span pair is created before the loop so every op in this buffer maps to it.
  SpanPair* spanPair = recordTraceSpan(buffer.span, buffer.gpuOpCount);
  const std::set<ActivityType>& selected = derivedConfig_->activityTypes();
  bool warnedPid0 = false;
  for (const auto& activityPtr : buffer.activities) {
    GenericTraceActivity& activity = *activityPtr;
    VLOG(2) << activity.correlationId() << ": OP " << activity.activityName;
    // Device 0 is replaced by this process's id; the warning is logged once per buffer.
    if (activity.device == 0) {
      if (!warnedPid0) {
        LOG(WARNING) << "CPU activity with pid 0 detected. This is likely due to the python stack "
                        "tracer not being able to determine the pid for an event. Overriding pid "
                        "to main thread pid";
        warnedPid0 = true;
      }
      activity.device = processId();
    }
    // Only selected types are written, but every activity enters the maps below so GPU work can
    // still link to it.
    if (selected.count(activity.activityType) != 0) {
      // A negative duration marks an op that never ended: it is cut at the window's end and tagged
      // finished=false, unless a finished entry already exists.
      if (activity.duration() < 0) {
        activity.endTime = captureWindowEnd_;
        activity.metadataMap.try_emplace("finished", std::in_place_type<bool>, false);
      }
      logger.handleActivity(activity);
    }
    // Keyed by correlation id: a later activity with the same id replaces the earlier one. The
    // stored pointers stay valid only while traceBuffers_ holds the buffer.
    opSpans_[activity.correlationId()] = spanPair;
    activityMap_[activity.correlationId()] = &activity;

    // The row is keyed by (device, thread id), but its id and name come from resourceId().
    const std::pair<int64_t, int64_t> key{activity.deviceId(), activity.getThreadId()};
    if (resourceInfos_.find(key) == resourceInfos_.end()) {
      resourceInfos_.emplace(
          key, ResourceInfo{activity.resourceId(), activity.resourceId(), activity.deviceId(),
                            threadRowName(activity.deviceId(), activity.resourceId()),
                            ResourceInfo::kThread});
    }
  }
  // The CPU span is logged after its activities; its GPU twin waits for finalizeTrace.
  logger.handleTraceSpan(spanPair->first);
}

GenericActivityProfiler::SpanPair* GenericActivityProfiler::recordTraceSpan(TraceSpan& span,
                                                                            int32_t gpuOpCount) {
  // The GPU twin starts at 0..0 and is widened by handleGpuActivity as GPU work linked to the
  // span's ops arrives.
  TraceSpan gpuSpan(0, 0, span.name, "GPU: ");
  gpuSpan.opCount = gpuOpCount;
  gpuSpan.iteration = span.iteration;
  std::list<SpanPair>& spans = traceSpans_[span.name];
  spans.emplace_back(span, std::move(gpuSpan));
  // Elements of a std::list never move, so the returned pointer stays valid as more spans are
  // appended under the same name.
  return &spans.back();
}

void GenericActivityProfiler::handleGpuActivity(const ITraceActivity& activity,
                                                ActivityLogger* logger) {
  // Work outside the window is dropped and counted before it can create a stream row or widen a
  // span.
  if (outOfRange(activity)) {
    return;
  }
  checkTimestampOrder(&activity);
  VLOG(2) << activity.correlationId() << ": " << activity.name();
  // Each (device, stream) pair gets one row, created by the first activity seen on it.
  recordStream(activity.deviceId(), activity.resourceId(), "");
  activity.log(*logger);
  gpuTraceProcessed_ = true;

  const ITraceActivity* linked = activity.linkedActivity();
  if (linked == nullptr) {
    VLOG(0) << "Missing linked activity";
  } else if (auto it = opSpans_.find(linked->correlationId()); it != opSpans_.end()) {
    TraceSpan& gpuSpan = it->second->second;
    // A start of 0 means not yet set: ops at 200..250 and then 180..190 widen the span to
    // 180..250.
    if (gpuSpan.startTime == 0 || activity.timestamp() < gpuSpan.startTime) {
      gpuSpan.startTime = activity.timestamp();
    }
    gpuSpan.endTime = std::max(gpuSpan.endTime,
                               internal::saturatingAdd(activity.timestamp(), activity.duration()));
  }

  // Without annotation pairs there is nothing to look up: most traces skip the set lookup.
  if (!userCorrelationMap_.empty() && derivedConfig_ &&
      derivedConfig_->activityTypes().count(ActivityType::GPU_USER_ANNOTATION) != 0) {
    if (auto user = userCorrelationMap_.find(activity.correlationId());
        user != userCorrelationMap_.end()) {
      // The chain goes GPU correlation id, then the annotation's CPU correlation id, then the CPU
      // activity.
      if (auto cpu = activityMap_.find(user->second); cpu != activityMap_.end()) {
        gpuUserEventMap_.insertOrExtendEvent(*cpu->second, activity);
      }
    }
  }
}

// A two-step lookup, GPU correlation id to CPU correlation id to activity; null when either step
// misses.
const ITraceActivity* GenericActivityProfiler::linkedActivity(
    int64_t correlationId, const std::unordered_map<int64_t, int64_t>& correlationMap) const {
  const auto it = correlationMap.find(correlationId);
  return it == correlationMap.end() ? nullptr : cpuActivity(it->second);
}

const ITraceActivity* GenericActivityProfiler::cpuActivity(int64_t correlationId) const {
  const auto it = activityMap_.find(correlationId);
  return it == activityMap_.end() ? nullptr : it->second;
}

bool GenericActivityProfiler::outOfRange(const ITraceActivity& activity) {
  const int64_t start = activity.timestamp();
  const int64_t end = internal::saturatingAdd(start, activity.duration());
  // Both ends must fall inside the window: with a window of 1000..2000, an activity at 1500
  // lasting 600 ends at 2100 and is dropped.
  if (start < traceWindowStart_ || end > traceWindowEnd_) {
    VLOG(2) << "TraceActivity outside of profiling window: " << activity.name() << " (" << start
            << " < " << traceWindowStart_ << " or " << end << " > " << traceWindowEnd_;
    ++errorCounts_.outOfRangeCount;
    return true;
  }
  return false;
}

void GenericActivityProfiler::checkTimestampOrder(const ITraceActivity* activity) {
  const auto [stored, inserted] =
      firstActivityByCorrelation_.tryEmplace(activity->correlationId(), activity);
  if (inserted) {
    return;
  }
  // Whichever of the pair is a runtime record is the runtime side; when neither is, the stored one
  // is treated as the runtime side.
  const bool storedIsRuntime = stored->type() == ActivityType::CUDA_RUNTIME;
  const ITraceActivity* runtime = storedIsRuntime ? stored : activity;
  const ITraceActivity* gpuOp = storedIsRuntime ? activity : stored;
  // A GPU timestamp of 0 is not compared.
  if (gpuOp->timestamp() != 0 && gpuOp->timestamp() < runtime->timestamp()) {
    ++errorCounts_.cpuGpuOutOfOrderCount;
    const int64_t earlyNs = internal::saturatingSub(runtime->timestamp(), gpuOp->timestamp());
    // The gap prints as microseconds with three decimals: 1,234,567 ns gives 1234.567us. Every
    // case is counted; only the first 10 are logged.
    LOG_FIRST_N(WARNING, 10) << "GPU op timestamp (" << gpuOp->timestamp()
                             << ") < runtime timestamp (" << runtime->timestamp() << ") by "
                             << fmt::format("{}.{:03}", earlyNs / 1000, earlyNs % 1000) << "us"
                             << " Name: " << gpuOp->name() << " Device: " << gpuOp->deviceId()
                             << " Stream: " << gpuOp->resourceId();
  }
}

void GenericActivityProfiler::recordStream(int64_t device, int64_t id, const char* postfix) {
  const std::pair<int64_t, int64_t> key{device, id};
  if (resourceInfos_.find(key) == resourceInfos_.end()) {
    // The name keeps the separating space even with an empty postfix: stream 7 gives "stream 7 ".
    resourceInfos_.emplace(key,
                           ResourceInfo{id, id, device, fmt::format("stream {} {}", id, postfix),
                                        ResourceInfo::kStream});
  }
}

const GenericActivityProfiler::SpanPair& GenericActivityProfiler::defaultTraceSpan() {
  // The returned reference stays valid for the life of the process.
  static const auto* const kDefault =
      new SpanPair(TraceSpan(0, 0, "Unknown", ""), TraceSpan(0, 0, "Unknown", ""));
  return *kDefault;
}

void GenericActivityProfiler::finalizeTrace(const Config& config, ActivityLogger& logger) {
  LOG(INFO) << "CPU Traces Recorded:";
  for (const auto& [name, count] : iterationCounters_) {
    LOG(INFO) << name << ": " << count << " span(s) recorded";
  }
  // Cleared so the next trace numbers its iterations from 0 again.
  iterationCounters_.clear();

  // Rows and the window's end are written where the trace's clock places the window, the
  // bounds GPU work was kept by; a session's span is stamped by the system clock.

  for (const auto& [key, info] : resourceInfos_) {
    logger.handleResourceInfo(info, traceWindowStart_);
  }
  // Any session that reports a device row suppresses the fixed GPU rows below.
  bool sessionDeviceRow = false;
  for (const auto& session : sessions_) {
    if (const std::unique_ptr<DeviceInfo> device = session->getDeviceInfo()) {
      logger.handleDeviceInfo(*device, traceWindowStart_);
      sessionDeviceRow = true;
    }
    for (const ResourceInfo& info : session->getResourceInfos()) {
      logger.handleResourceInfo(info, traceWindowStart_);
    }
  }

  const int32_t pid = processId();
  const std::string processName = libtessel::processName(pid);
  // Without a process name no process rows are written at all.
  if (!processName.empty()) {
    logger.handleDeviceInfo(DeviceInfo{pid, pid, processName, "CPU"}, traceWindowStart_);
    if (deviceTracingEnabled() && !sessionDeviceRow) {
      // Rows for GPUs 0 to 15 are written whatever the number of devices present.
      for (int64_t gpu = 0; gpu < kGpuRows; ++gpu) {
        logger.handleDeviceInfo(
            DeviceInfo{gpu, kGpuSortIndexBase + gpu, processName, fmt::format("GPU {}", gpu)},
            traceWindowStart_);
      }
    }
  }

  // A GPU span that no GPU work in the window widened has no times of its own: written, it
  // would sit at the epoch, decades before the trace.
  for (const auto& [name, spans] : traceSpans_) {
    for (const SpanPair& pair : spans) {
      const bool widened = pair.second.startTime != 0 || pair.second.endTime != 0;
      // A GPU span is written only when the buffer had GPU ops and some in-window work widened it.
      if (pair.second.opCount > 0 && widened) {
        logger.handleTraceSpan(pair.second);
      }
    }
  }

  onFinalizeTrace(config, logger);
  gpuUserEventMap_.logEvents(&logger);

  for (const auto& session : sessions_) {
    if (std::unique_ptr<CpuTraceBuffer> buffer = session->getTraceBuffer()) {
      // A session buffer without a start time is placed at the window's system-clock start.
      if (buffer->span.startTime == 0) {
        buffer->span.startTime = captureWindowStart_;
      }
      traceBuffers_->cpuBuffers.push_back(std::move(buffer));
    }
  }
  // The buffers are moved to the logger, leaving traceBuffers_ null, so processing the same trace
  // a second time skips at the start.
  logger.finalizeTrace(config, std::move(traceBuffers_), traceWindowEnd_);
}

// ---------------------------------------------------------------------------------------------
// GpuUserEventMap

void GenericActivityProfiler::GpuUserEventMap::insertOrExtendEvent(
    const ITraceActivity& userActivity, const ITraceActivity& gpuActivity) {
  // Events are grouped per (device, stream) and keyed by the annotation's correlation id, so one
  // annotation yields one event on each stream its GPU work ran on.
  auto& events = streamEvents_[{gpuActivity.deviceId(), gpuActivity.resourceId()}];
  const int64_t gpuStart = gpuActivity.timestamp();
  const int64_t gpuEnd = internal::saturatingAdd(gpuStart, gpuActivity.duration());
  auto it = events.find(userActivity.correlationId());
  // A new event takes its first times from the first GPU op linked to it.
  if (it == events.end()) {
    // An annotation without a span still gets one, so the event never points at nothing.
    const TraceSpan* span = userActivity.traceSpan();
    GenericTraceActivity event(span != nullptr ? *span : defaultTraceSpan().first,
                               ActivityType::GPU_USER_ANNOTATION, userActivity.name());
    event.startTime = gpuStart;
    event.endTime = gpuEnd;
    event.device = static_cast<int32_t>(gpuActivity.deviceId());
    event.resource = gpuActivity.resourceId();
    event.id = static_cast<int32_t>(userActivity.correlationId());
    it = events.emplace(userActivity.correlationId(), std::move(event)).first;
  }
  GenericTraceActivity& event = it->second;
  // Later ops widen the event: ops at 100..150 and then 90..120 give 90..150.
  if (event.startTime == 0 || gpuStart < event.startTime) {
    event.startTime = gpuStart;
  }
  event.endTime = std::max(event.endTime, gpuEnd);
}

void GenericActivityProfiler::GpuUserEventMap::logEvents(ActivityLogger* logger) {
  for (auto& [stream, events] : streamEvents_) {
    for (auto& [id, event] : events) {
      // Events are logged per stream, each stream's events in correlation-id order.
      event.log(*logger);
    }
  }
}

}  // namespace libtessel
