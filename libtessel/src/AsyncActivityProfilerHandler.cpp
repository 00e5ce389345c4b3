#include "AsyncActivityProfilerHandler.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "ActivityProfilerController.h"
#include "LibraryThread.h"
#include "Logger.h"
#include "SystemClock.h"
#include "libtessel/ClientInterface.h"
#include "libtessel/ThreadUtil.h"
#include "libtessel/libtessel.h"

namespace libtessel {

namespace {

constexpr const char* kWarmUpStage = "Warm Up";
constexpr const char* kCancellationStage = "Cancellation";
constexpr const char* kNoIterationCountText =
    "Ignored profile iteration count based request as application is not updating iteration "
    "count";
constexpr const char* kPendingText = "Ignored request - another profile request is pending.";
constexpr const char* kCannotStartText = "Trace request could not start at the scheduled time";
constexpr const char* kStartBeyondRangeText =
    "Ignored request - start iteration beyond the 32-bit range";
constexpr std::string_view kFileUrlPrefix = "file://";
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kLateStartNs = 10 * kNsPerMs;

using std::chrono::steady_clock;
using TimePoint = AsyncActivityProfilerHandler::TimePoint;

TimePoint systemNow() { return TimePoint(std::chrono::nanoseconds(internal::systemClockNs())); }

int64_t toNs(TimePoint t) { return t.time_since_epoch().count(); }

TimePoint fromNs(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// No request runs on the loop's state machine.
bool isIdle(RunloopState state) {
  return state == RunloopState::WaitForRequest || state == RunloopState::CollectMemorySnapshot;
}

// The later of two edges, by the counter.
const WindowEdge& later(const WindowEdge& a, const WindowEdge& b) {
  return a.ticks >= b.ticks ? a : b;
}

bool isIterationRequest(const Config& config) {
  return config.profileStartIteration() >= 0 && config.activitiesRunIterations() > 0;
}

void refuseRequest(const Config& config, const std::string& text) {
  Logger::writeStageCancellation(config.requestTraceID(), config.requestGroupTraceID(), text);
  LOG(WARNING) << text;
}

// Locks `mutex` unless `deadline` passes first; without a deadline, waits as long as it takes.
std::unique_lock<std::mutex> lockBefore(std::mutex& mutex,
                                        std::optional<steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  if (!deadline.has_value()) {
    lock.lock();
    return lock;
  }
  while (!lock.try_lock() && steady_clock::now() < *deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lock;
}

}  // namespace

const char* toString(RunloopState state) {
  switch (state) {
    case RunloopState::WaitForRequest:
      return "WaitForRequest";
    case RunloopState::Warmup:
      return "Warmup";
    case RunloopState::CollectTrace:
      return "CollectTrace";
    case RunloopState::ProcessTrace:
      return "ProcessTrace";
    case RunloopState::CollectMemorySnapshot:
      return "CollectMemorySnapshot";
    case RunloopState::Cancelling:
      return "Cancelling";
  }
  return "Unknown";
}

AsyncActivityProfilerHandler::AsyncActivityProfilerHandler(GenericActivityProfiler& profiler)
    : AsyncActivityProfilerHandler(profiler, Timing{}) {}

AsyncActivityProfilerHandler::AsyncActivityProfilerHandler(GenericActivityProfiler& profiler,
                                                           Timing timing)
    : profiler_(profiler), timing_(timing) {}

AsyncActivityProfilerHandler::~AsyncActivityProfilerHandler() {
  stopThreadsBefore(std::nullopt);
  // A collection an earlier stop let go still uses the handler.
  ensureCollectTraceDone();
  writer_.reset();
  pendingRequestConfig_.reset();
}

void AsyncActivityProfilerHandler::stopThreads(steady_clock::time_point deadline) {
  stopThreadsBefore(deadline);
}

void AsyncActivityProfilerHandler::stopThreadsBefore(
    std::optional<steady_clock::time_point> deadline) {
  stopFlag_ = true;
  wakeThreads();
  if (abandoned_.load() || stopOver_.load()) {
    // Stopped already, or the threads were let go: what they use is theirs.
    return;
  }
  // A running memory profile holds the lock; its sleep ends at the stop flag.
  std::unique_lock<std::mutex> pending = lockBefore(pendingMutex_, deadline);
  if (!pending.owns_lock()) {
    // The profile goes on (a client call that does not return): every thread ends by itself.
    abandonThreads();
    return;
  }
  const std::unique_ptr<std::thread> loop = std::move(loopThread_);
  const std::unique_ptr<std::thread> memory = std::move(memoryThread_);
  pending.unlock();
  const bool loopEnded = loop == nullptr || joinBefore(*loop, loopEnded_, deadline);
  if (memory != nullptr) {
    joinBefore(*memory, memoryEnded_, deadline);
  }
  if (!loopEnded) {
    // It may still be writing the trace; if the exit interrupts that, the trace file's exit
    // clean-up names it.
    stopOver_ = true;
    return;
  }
  // A collection that ends within the wait is written here, as the loop thread would have.
  if (ensureCollectTraceDone(deadline) && state_.load() == RunloopState::ProcessTrace) {
    try {
      completePendingTrace();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to write the collected trace at exit: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Failed to write the collected trace at exit: unknown exception";
    }
  }
  pending = lockBefore(pendingMutex_, deadline);
  if (!pending.owns_lock()) {
    return;
  }
  // Only the loop thread writes a trace, and it has ended: a trace still unwritten never will
  // be, and destroying its writer removes its temporary file.
  std::unique_ptr<ActivityLogger> writer = std::move(writer_);
  stopOver_ = true;
  const char* when = nullptr;
  switch (state_.load()) {
    case RunloopState::Warmup:
      when = "during its warm-up";
      break;
    case RunloopState::CollectTrace:
      when = "during its collection";
      break;
    case RunloopState::ProcessTrace:
      when = "before it was written";
      break;
    default:
      break;
  }
  if (writer != nullptr && when != nullptr) {
    LOG(WARNING) << "Trace not written to '" << escapeControlChars(tracePath_)
                 << "': the process exited " << when;
  }
}

void AsyncActivityProfilerHandler::abandonThreads() {
  abandoned_ = true;
  stopFlag_ = true;
  // Without wakeMutex_: the caller may be the thread that holds it.
  wakeCv_.notify_all();
}

bool AsyncActivityProfilerHandler::acceptConfig(const Config& config) {
  VLOG(1) << "acceptConfig";
  if (config.activityProfilerEnabled() || config.requestReceivedTime() > TimePoint{}) {
    return scheduleTrace(config);
  }
  return false;
}

bool AsyncActivityProfilerHandler::scheduleTrace(const Config& config) {
  VLOG(1) << "scheduleTrace";
  std::unique_ptr<Config> request = config.clone();
  if (isIterationRequest(config) && iteration_.load() < 0) {
    if (config.activitiesDuration() < std::chrono::milliseconds(1)) {
      refuseRequest(config, kNoIterationCountText);
      return false;
    }
    LOG(INFO) << "Config with duration-based profiling, "
              << "ignoring iteration count requirement";
    request->setProfileStartIteration(-1);
  }
  if (pendingKind_.load() != PendingKind::None) {
    refuseRequest(config, kPendingText);
    return false;
  }
  const bool memory = request->memoryProfilerEnabled();
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (pendingRequestConfig_ != nullptr) {
      refuseRequest(config, kPendingText);
      return false;
    }
    // Stopped for good: the process is ending.
    if (stopFlag_.load()) {
      return false;
    }
    // The thread before the request: a request pending with no thread to take it would
    // refuse every later one. A new thread that looks before the request is set finds it at
    // its next round, the memory thread at the wake-up below.
    std::unique_ptr<std::thread>& thread = memory ? memoryThread_ : loopThread_;
    if (thread == nullptr) {
      try {
        thread = memory ? std::make_unique<std::thread>([this] { memoryProfilerLoop(); })
                        : std::make_unique<std::thread>([this] { profilerLoop(); });
      } catch (const std::exception& e) {
        // A thread limit (std::system_error) or no memory: this request goes, the next is
        // taken as usual.
        const std::string text = std::string("Ignored request - cannot start the ") +
                                 (memory ? "memory profiling" : "profiler loop") +
                                 " thread: " + e.what();
        Logger::writeStageCancellation(config.requestTraceID(), config.requestGroupTraceID(), text);
        LOG(ERROR) << text;
        return false;
      }
    }
    setPending(std::move(request));
  }
  if (memory) {
    wakeThreads();
  }
  return true;
}

void AsyncActivityProfilerHandler::setPending(std::unique_ptr<Config> request) {
  pendingRequestConfig_ = std::move(request);
  if (pendingRequestConfig_ == nullptr) {
    pendingKind_ = PendingKind::None;
  } else {
    pendingKind_ =
        pendingRequestConfig_->memoryProfilerEnabled() ? PendingKind::Memory : PendingKind::Trace;
  }
}

bool AsyncActivityProfilerHandler::shouldActivateTimestampConfig(TimePoint now) {
  const Config& pending = *pendingRequestConfig_;
  if (isIterationRequest(pending) || pending.memoryProfilerEnabled()) {
    return false;
  }
  const TimePoint warmupStart = pending.profileStartTime() - pending.activitiesWarmupDuration();
  if (now + timing_.loopInterval < warmupStart) {
    return false;
  }
  LOG(INFO) << "Received on-demand activity trace request by "
            << " profile timestamp = " << toNs(pending.profileStartTime());
  return true;
}

bool AsyncActivityProfilerHandler::shouldActivateIterationConfig(int64_t currentIter) {
  Config& pending = *pendingRequestConfig_;
  if (!isIterationRequest(pending) || pending.memoryProfilerEnabled()) {
    return false;
  }
  const int64_t warmupIterations = pending.activitiesWarmupIterations();
  const int64_t warmupStart = int64_t{pending.profileStartIteration()} - warmupIterations;
  if (currentIter < warmupStart) {
    return false;
  }
  LOG(INFO) << "Received on-demand activity trace request by  profile start iteration = "
            << pending.profileStartIteration() << ", current iteration = " << currentIter;
  if (currentIter == warmupStart) {
    return true;
  }
  // Late: start after a full warm-up from now, on the round-up grid when there is one.
  int64_t start = currentIter + warmupIterations;
  const int64_t roundUp = pending.profileStartIterationRoundUp();
  if (roundUp > 0 && start % roundUp != 0) {
    start = start + roundUp - start % roundUp;
  }
  // Cut to 32 bits, the start would turn negative and the request into a time request.
  if (start > std::numeric_limits<int32_t>::max()) {
    refuseRequest(pending, kStartBeyondRangeText);
    setPending(nullptr);
    return false;
  }
  if (roundUp > 0) {
    LOG(INFO) << "Rounding up profiler start iteration to : " << start;
    pending.setProfileStartIteration(static_cast<int32_t>(start));
    return currentIter == start - warmupIterations;
  }
  LOG(INFO) << "Start iteration updated to : " << start;
  pending.setProfileStartIteration(static_cast<int32_t>(start));
  return true;
}

void AsyncActivityProfilerHandler::activateConfig(TimePoint now) {
  std::unique_ptr<Config> request = std::move(pendingRequestConfig_);
  try {
    configure(*request, now);
  } catch (const std::exception& e) {
    // Thrown by the writer factory or the core's set-up; the request is dropped.
    LOG(ERROR) << "Failed to start trace request: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Failed to start trace request: unknown exception";
  }
  // Cleared only once the state has left WaitForRequest: a reader that sees no pending
  // request then sees the request running, never an idle handler in between.
  setPending(nullptr);
}

void AsyncActivityProfilerHandler::configure(const Config& config, TimePoint now) {
  auto derived = std::make_shared<const ConfigDerivedState>(config);
  if (!derived->canStart(now)) {
    refuseRequest(config, kCannotStartText);
    return;
  }
  writer_ = ActivityProfilerController::makeLogger(config);
  // The file of this process the writer makes, named in a WARNING should the exit drop it.
  const std::string& url = config.activitiesLogUrl();
  tracePath_ = url.rfind(kFileUrlPrefix, 0) == 0 ? url.substr(kFileUrlPrefix.size()) : url;
  Logger::resetLoggerObservers();
  Logger::setLoggerObserverOnDemand();
  profiler_.configure(config, now);
  {
    std::lock_guard<std::mutex> lock(derivedMutex_);
    derived_ = std::move(derived);
  }
  {
    std::lock_guard<std::mutex> lock(collectMutex_);
    collectClaimed_ = false;
  }
  VLOG(0) << "WaitForRequest -> Warmup";
  state_ = RunloopState::Warmup;
}

void AsyncActivityProfilerHandler::step() {
  const int64_t currentIter = iteration_.fetch_add(1) + 1;
  const bool pending = pendingKind_.load() == PendingKind::Trace;
  if (!pending && isIdle(state_.load())) {
    VLOG(0) << "Step called , iteration  = " << currentIter;
    return;
  }
  // Before any log record or lock: a window this step opens or closes has its edge here.
  WindowEdge now = edgeNow();
  VLOG(0) << "Step called , iteration  = " << currentIter;
  if (pending && state_.load() == RunloopState::WaitForRequest) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Not once the threads have stopped: nothing would write the trace or remove its file.
    if (pendingRequestConfig_ != nullptr && !stopFlag_.load() &&
        state_.load() == RunloopState::WaitForRequest &&
        shouldActivateIterationConfig(currentIter)) {
      activateConfig(clockNow());
      // A window cannot open before its set-up: one this step opens starts here.
      now = edgeNow();
    }
  }
  if (isIdle(state_.load())) {
    return;
  }
  performRunLoopStep(now, now.time + timing_.loopInterval, currentIter);
}

void AsyncActivityProfilerHandler::profilerLoop() {
  markLibraryThread();
  // Longer than the kernel accepts; the thread keeps its inherited name.
  setThreadName("Tessel Activity Profiler");
  VLOG(0) << "Entering activity profiler loop";
  const auto interval = timing_.loopInterval;
  TimePoint nextWakeup = clockNow() + interval;
  while (!stopFlag_.load()) {
    sleepUntil(nextWakeup);
    if (stopFlag_.load()) {
      break;
    }
    const WindowEdge now = edgeAt(clockNow());
    if (pendingKind_.load() == PendingKind::Trace &&
        state_.load() == RunloopState::WaitForRequest) {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      if (pendingRequestConfig_ != nullptr && state_.load() == RunloopState::WaitForRequest &&
          shouldActivateTimestampConfig(now.time)) {
        activateConfig(now.time);
      }
    }
    if (now.time > nextWakeup) {
      const auto behind = now.time - nextWakeup;
      nextWakeup += interval * ((behind + interval - std::chrono::nanoseconds(1)) / interval);
    }
    const RunloopState state = state_.load();
    if (state != RunloopState::WaitForRequest && state != RunloopState::CollectMemorySnapshot) {
      const auto started = steady_clock::now();
      try {
        nextWakeup = performRunLoopStep(now, nextWakeup, -1);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Profiler loop step failed: " << e.what();
      }
      VLOG(1) << "Profiler loop: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() -
                                                                       started)
                     .count()
              << "ms";
    }
  }
  if (state_.load() == RunloopState::ProcessTrace) {
    try {
      completePendingTrace();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to finalize pending trace on profiler loop teardown: " << e.what();
    } catch (...) {
      LOG(ERROR) << "Failed to finalize pending trace on profiler loop teardown: "
                 << "unknown exception";
    }
  }
  VLOG(0) << "Exited activity profiling loop";
  loopEnded_.set();
  detachIfAbandoned();
}

TimePoint AsyncActivityProfilerHandler::performRunLoopStep(const WindowEdge& now,
                                                           TimePoint nextWakeupTime,
                                                           int64_t currentIter) {
  if (currentIter >= 0) {
    VLOG(1) << "Run loop on application step(), iteration = " << currentIter;
  }
  const RunloopState state = state_.load();
  VLOG(1) << "State: " << toString(state);
  switch (state) {
    case RunloopState::WaitForRequest:
    case RunloopState::Cancelling:
      return nextWakeupTime;
    case RunloopState::Warmup:
      return warmupStep(*derived(), now, nextWakeupTime, currentIter);
    case RunloopState::CollectTrace:
      return collectStep(*derived(), now, nextWakeupTime, currentIter);
    case RunloopState::ProcessTrace:
      if (currentIter < 0) {
        completePendingTrace();
      }
      return nextWakeupTime;
    case RunloopState::CollectMemorySnapshot:
      LOG(WARNING) << "Entered CollectMemorySnapshot in Tessel Loop Step, skipping loop";
      return nextWakeupTime;
  }
  return nextWakeupTime;
}

TimePoint AsyncActivityProfilerHandler::warmupStep(const ConfigDerivedState& derived,
                                                   const WindowEdge& now, TimePoint nextWakeupTime,
                                                   int64_t currentIter) {
  // An iteration request warms up on the application's step(); the loop thread only watches
  // the GPU tracer, so it neither spins past the start time nor flushes an open window.
  const bool drivesWarmup = currentIter >= 0 || !derived.byIteration();
  {
    // The state is tested again under the core's mutex, where the window opens, so that no
    // flush or second start follows a start made by another thread.
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    if (state_.load() != RunloopState::Warmup) {
      return nextWakeupTime;
    }
    const bool starting = drivesWarmup && derived.isWarmupDone(now.time, currentIter);
    // Warm-up records are dropped before the start's edge, never after it. The starting step
    // drops all the tracer holds and opens the window after that, so that no record from before
    // the window takes the room of one inside it; the out-of-range filter drops what completes
    // in between. A tracer that the warm-up stopped is flushed as a warm-up step would flush it.
    if (drivesWarmup && (starting && !profiler_.isGpuCollectionStopped()
                             ? profiler_.dropRecordsBeforeStart()
                             : profiler_.flushWarmupBuffers(currentIter, nextWakeupTime))) {
      warmupFlushEnd_ = edgeNow();
    }
    if (profiler_.isGpuTracingActive() && profiler_.isGpuCollectionStopped()) {
      const Config* config = profiler_.config();
      const int64_t bufferMiB = config != nullptr ? config->maxGpuBufferSize() / 1048576 : 0;
      profiler_.stopTraceInternal(now);
      profiler_.resetInternal();
      RunloopState expected = RunloopState::Warmup;
      if (state_.compare_exchange_strong(expected, RunloopState::WaitForRequest)) {
        LOG(ERROR) << "State: Warmup stopped by GPU profiler. (Buffer size configured is "
                   << bufferMiB << "MB)";
        warnIfGpuRowLimitIsZero(config);
        UST_LOGGER_MARK_COMPLETED(kWarmUpStage);
        VLOG(0) << "Warmup -> WaitForRequest";
      }
      return nextWakeupTime;
    }
    if (!drivesWarmup) {
      return nextWakeupTime;
    }
    if (!starting) {
      return std::min(fromNs(derived.startTime()), nextWakeupTime);
    }
    UST_LOGGER_MARK_COMPLETED(kWarmUpStage);
    const int64_t late = toNs(now.time) - derived.startTime();
    if (!derived.byIteration() && late > kLateStartNs) {
      LOG(INFO) << "Tracing started " << late / kNsPerMs << "ms late!";
    } else {
      LOG(INFO) << "Tracing started";
    }
    profiler_.startTraceInternal(later(now, warmupFlushEnd_));
    RunloopState expected = RunloopState::Warmup;
    if (!state_.compare_exchange_strong(expected, RunloopState::CollectTrace)) {
      // Cancelled meanwhile: cancel() stops and resets the core.
      return nextWakeupTime;
    }
    VLOG(0) << "Warmup -> CollectTrace";
  }
  if (ClientInterface* client = api().client()) {
    client->start();
  }
  return std::min(fromNs(derived.endTime()), nextWakeupTime);
}

TimePoint AsyncActivityProfilerHandler::collectStep(const ConfigDerivedState& derived,
                                                    const WindowEdge& now, TimePoint nextWakeupTime,
                                                    int64_t currentIter) {
  const bool done = derived.isCollectionDone(now.time, currentIter);
  const bool gpuStopped = profiler_.isGpuTracingActive() && profiler_.isGpuCollectionStopped();
  if (!done && !gpuStopped) {
    if (derived.byIteration()) {
      return nextWakeupTime;
    }
    const TimePoint end = fromNs(derived.endTime());
    return now.time < end ? std::min(end, nextWakeupTime) : nextWakeupTime;
  }
  const bool fromStep = currentIter >= 0;
  {
    std::lock_guard<std::mutex> lock(collectMutex_);
    if (collectClaimed_ || state_.load() != RunloopState::CollectTrace) {
      return nextWakeupTime;
    }
    collectClaimed_ = true;
    collectInProgress_ = true;
    LOG(INFO) << "Tracing complete.";
    if (fromStep) {
      VLOG(0) << "This state change was invoked by application's step() call";
      collectThread_ = std::make_unique<std::thread>([this, done, now] {
        markLibraryThread();
        collectTrace(done, now);
        // Read under the lock: once it is released, the handler may be gone.
        bool abandoned = false;
        {
          std::lock_guard<std::mutex> doneLock(collectMutex_);
          collectInProgress_ = false;
          abandoned = abandoned_.load();
          collectDone_.notify_all();
        }
        if (abandoned) {
          pthread_detach(pthread_self());
        }
      });
      return nextWakeupTime;
    }
  }
  collectTrace(done, now);
  std::lock_guard<std::mutex> lock(collectMutex_);
  collectInProgress_ = false;
  collectDone_.notify_all();
  return nextWakeupTime;
}

void AsyncActivityProfilerHandler::collectTrace(bool collectionDone, const WindowEdge& edge) {
  if (state_.load() != RunloopState::CollectTrace) {
    return;
  }
  try {
    profiler_.collectTrace(collectionDone, edge);
  } catch (const std::exception& e) {
    // Still handed on, so that processing resets the core.
    LOG(ERROR) << "Trace collection failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Trace collection failed: unknown exception";
  }
  RunloopState expected = RunloopState::CollectTrace;
  if (state_.compare_exchange_strong(expected, RunloopState::ProcessTrace)) {
    VLOG(0) << "CollectTrace -> ProcessTrace";
  }
}

void AsyncActivityProfilerHandler::completePendingTrace() {
  ensureCollectTraceDone();
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    if (state_.load() != RunloopState::ProcessTrace) {
      return;
    }
    try {
      profiler_.processTraceInternal(*writer_);
    } catch (...) {
      profiler_.resetInternal();
      RunloopState expected = RunloopState::ProcessTrace;
      state_.compare_exchange_strong(expected, RunloopState::WaitForRequest);
      throw;
    }
    profiler_.resetInternal();
    RunloopState expected = RunloopState::ProcessTrace;
    state_.compare_exchange_strong(expected, RunloopState::WaitForRequest);
  }
  VLOG(0) << "ProcessTrace -> WaitForRequest";
}

bool AsyncActivityProfilerHandler::ensureCollectTraceDone(
    std::optional<steady_clock::time_point> deadline) {
  std::unique_ptr<std::thread> thread;
  bool done = true;
  {
    std::unique_lock<std::mutex> lock(collectMutex_);
    const auto ended = [this] { return !collectInProgress_; };
    if (deadline.has_value()) {
      done = collectDone_.wait_until(lock, *deadline, ended);
    } else {
      collectDone_.wait(lock, ended);
    }
    if (abandoned_.load()) {
      // The thread lets go of itself; its object stays with the handler.
      return done;
    }
    thread = std::move(collectThread_);
  }
  if (thread != nullptr && thread->joinable()) {
    if (done) {
      thread->join();
    } else {
      // Past the wait: the collection goes on by itself, and its trace is not written.
      thread->detach();
    }
  }
  return done;
}

void AsyncActivityProfilerHandler::cancel(const WindowEdge& edge) {
  // The window ends where the caller decided, not after the waits below.
  std::lock_guard<std::mutex> cancelGuard(cancelMutex_);
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    setPending(nullptr);
    // Under the lock no activation or memory profile can move the state meanwhile.
    RunloopState from = state_.load();
    do {
      if (from == RunloopState::WaitForRequest) {
        return;
      }
    } while (!state_.compare_exchange_weak(from, RunloopState::Cancelling));
  }
  LOG(ERROR) << "Cancelling current trace request in order to start "
             << "higher priority synchronous request";
  UST_LOGGER_MARK_COMPLETED(kCancellationStage);
  ensureCollectTraceDone();
  if (ClientInterface* client = api().client()) {
    client->stop();
  }
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    profiler_.stopTraceInternal(edge);
    profiler_.resetInternal();
  }
  VLOG(0) << "Cancelled from state == " << static_cast<int32_t>(state_.load())
          << " -> WaitForRequest";
  state_ = RunloopState::WaitForRequest;
}

void AsyncActivityProfilerHandler::memoryProfilerLoop() {
  markLibraryThread();
  while (!stopFlag_.load()) {
    if (pendingKind_.load() == PendingKind::Memory &&
        state_.load() == RunloopState::WaitForRequest) {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      if (pendingRequestConfig_ != nullptr && state_.load() == RunloopState::WaitForRequest &&
          pendingRequestConfig_->memoryProfilerEnabled()) {
        const std::string path = pendingRequestConfig_->activitiesLogFile();
        const auto durationMs =
            static_cast<uint32_t>(pendingRequestConfig_->memoryProfilerDuration().count());
        std::unique_ptr<Config> request = std::move(pendingRequestConfig_);
        performMemoryLoop(path, durationMs, *request);
        continue;
      }
    }
    // Idle until a memory request arrives; a request that waits for a running trace to end
    // is looked at again after one interval.
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeCv_.wait_for(lock, timing_.loopInterval, [this] {
      return stopFlag_.load() || (pendingKind_.load() == PendingKind::Memory &&
                                  state_.load() == RunloopState::WaitForRequest);
    });
  }
  memoryEnded_.set();
  detachIfAbandoned();
}

void AsyncActivityProfilerHandler::detachIfAbandoned() {
  // Nobody joins a thread of an abandoned handler: it lets go of itself.
  if (abandoned_.load()) {
    pthread_detach(pthread_self());
  }
}

void AsyncActivityProfilerHandler::performMemoryLoop(const std::string& path, uint32_t durationMs,
                                                     Config& config) {
  RunloopState expected = RunloopState::WaitForRequest;
  const bool started =
      state_.compare_exchange_strong(expected, RunloopState::CollectMemorySnapshot);
  // As at activation: the pending mark goes once the state shows the profile.
  setPending(nullptr);
  if (!started) {
    return;
  }
  try {
    // The writer only hears of the snapshot; the temporary trace file it opens stays empty
    // and goes with the writer.
    std::unique_ptr<ActivityLogger> writer = ActivityProfilerController::makeLogger(config);
    if (ClientInterface* client = api().client()) {
      client->startMemoryProfile();
      LOG(INFO) << "Running memory profiling for " << durationMs << " ms";
      sleepFor(std::chrono::milliseconds(durationMs));
      LOG(INFO) << "Exporting memory profiling results to " << path;
      client->exportMemoryProfile(path);
      client->stopMemoryProfile();
      LOG(INFO) << "Finalizing trace";
      writer->finalizeMemoryTrace(path, config);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Memory profiling failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Memory profiling failed: unknown exception";
  }
  state_ = RunloopState::WaitForRequest;
}

void AsyncActivityProfilerHandler::sleepUntil(TimePoint& wakeup) {
  const auto interval = timing_.loopInterval;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  while (!stopFlag_.load()) {
    const TimePoint now = clockNow();
    if (now >= wakeup) {
      return;
    }
    if (wakeup - now > interval) {
      wakeup = now + interval;
    }
    const auto slice = std::min<std::chrono::nanoseconds>(wakeup - now, std::chrono::seconds(1));
    wakeCv_.wait_until(lock, steady_clock::now() + slice);
  }
}

void AsyncActivityProfilerHandler::sleepFor(std::chrono::nanoseconds d) {
  const auto deadline = steady_clock::now() + d;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  wakeCv_.wait_until(lock, deadline, [this] { return stopFlag_.load(); });
}

TimePoint AsyncActivityProfilerHandler::clockNow() const {
  return timing_.clock ? timing_.clock() : systemNow();
}

std::shared_ptr<const ConfigDerivedState> AsyncActivityProfilerHandler::derived() {
  std::lock_guard<std::mutex> lock(derivedMutex_);
  return derived_;
}

void AsyncActivityProfilerHandler::wakeThreads() {
  { std::lock_guard<std::mutex> lock(wakeMutex_); }
  wakeCv_.notify_all();
}

}  // namespace libtessel
