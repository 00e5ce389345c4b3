#include "SyncActivityProfilerHandler.h"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "ActivityProfilerController.h"
#include "Logger.h"
#include "SystemClock.h"
#include "libtessel/libtessel.h"
#include "output_membuf.h"

namespace libtessel {

namespace {

constexpr const char* kNothingToStart = "No trace request was prepared - ignoring startTrace";

GenericActivityProfiler::TimePoint now() {
  return GenericActivityProfiler::TimePoint(std::chrono::nanoseconds(internal::systemClockNs()));
}

}  // namespace

WindowEdge SyncActivityProfilerHandler::edgeNow() { return edgeAt(now()); }

void SyncActivityProfilerHandler::prepareTrace(const Config& config) {
  const auto time = now();
  // Under the lock a start decides under: a start on another thread comes wholly before this
  // request (and finds the old one, or none) or after its set-up, never between the flags and
  // the set-up that resets the window.
  std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
  active_ = true;
  // A stop left over from anything before this request must not skip its stop.
  collectionStopped_ = false;
  started_ = false;
  Logger::resetLoggerObservers();
  try {
    profiler_.configure(config, time);
  } catch (...) {
    // Staying active would refuse every later on-demand request as busy.
    active_ = false;
    throw;
  }
}

const char* SyncActivityProfilerHandler::startLocked(const WindowEdge& edge) {
  if (!active_) {
    return kNothingToStart;
  }
  // A second start would move the window over what the first one began, and after the stop
  // would open a window that ends before it starts.
  if (collectionStopped_) {
    return "Collection was stopped already - ignoring startTrace";
  }
  if (started_) {
    return "Trace was started already - ignoring startTrace";
  }
  started_ = true;
  // Records from before the window would take the room of those inside it: the tracer drops
  // them, and the window opens after that.
  profiler_.startTraceInternal(profiler_.dropRecordsBeforeStart() ? edgeNow() : edge);
  return nullptr;
}

void SyncActivityProfilerHandler::startTrace(const WindowEdge& edge) {
  const char* refusal = kNothingToStart;
  // Idle: no lock, which an on-demand request may hold for a whole post-processing.
  if (active_) {
    // Decided under the lock the stop takes: a stop that came first is seen here, and one that
    // comes later closes the window this opens.
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    refusal = startLocked(edge);
  }
  if (refusal != nullptr) {
    LOG(WARNING) << refusal;
    return;
  }
  UST_LOGGER_MARK_COMPLETED("Warm Up");
  LOG_ALWAYS(USDT) << "profiler_start";
}

SyncActivityProfilerHandler::Stop SyncActivityProfilerHandler::stopCollectionLocked(
    const WindowEdge& edge) {
  if (!active_) {
    return Stop::kNoRequest;
  }
  if (collectionStopped_) {
    return Stop::kStoppedAlready;
  }
  collectionStopped_ = true;
  // Also before the start: GPU tracing and the child sessions run from the set-up on.
  profiler_.stopTraceInternal(edge);
  return started_ ? Stop::kStopped : Stop::kStoppedUnstarted;
}

void SyncActivityProfilerHandler::reportStop(Stop stop) {
  switch (stop) {
    case Stop::kNoRequest:
      LOG(WARNING) << "No trace request was prepared - ignoring stopCollection";
      break;
    case Stop::kStoppedUnstarted:
      // No window was opened: there is no collection to mark as completed.
      LOG(WARNING) << "Trace was not started - stopping collection with nothing collected";
      break;
    case Stop::kStopped:
      LOG_ALWAYS(USDT) << "profiler_stop";
      UST_LOGGER_MARK_COMPLETED("Collection");
      break;
    case Stop::kStoppedAlready:
      break;
  }
}

void SyncActivityProfilerHandler::stopCollection(const WindowEdge& edge) {
  Stop stop = Stop::kNoRequest;
  if (active_) {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    stop = stopCollectionLocked(edge);
  }
  reportStop(stop);
}

void SyncActivityProfilerHandler::toggleCollectionDynamic(bool enable) {
  if (active_ && !collectionStopped_) {
    profiler_.toggleCollectionDynamic(enable);
  }
}

std::unique_ptr<MemoryTraceLogger> SyncActivityProfilerHandler::emptyTrace(const Config& config,
                                                                           const WindowEdge& edge) {
  auto memoryTrace = std::make_unique<MemoryTraceLogger>(config);
  // Its end is the stop: a trace that states no time would place it at the trace's base.
  memoryTrace->finalizeTrace(config, nullptr, edge.time.time_since_epoch().count());
  return memoryTrace;
}

std::unique_ptr<ActivityTraceInterface> SyncActivityProfilerHandler::stopTrace(
    const WindowEdge& edge) {
  // The common order stops collection first, its marks outside the lock.
  if (active_ && started_) {
    stopCollection(edge);
  }
  std::unique_ptr<MemoryTraceLogger> memoryTrace;
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    // Without an active request of ours, whatever the core holds (nothing, or an on-demand
    // request in progress) is not this caller's to process or reset.
    if (!active_ || profiler_.config() == nullptr) {
      LOG(WARNING) << "No trace request was prepared - returning an empty trace";
      memoryTrace = emptyTrace(Config(), edge);
    } else if (!started_) {
      // Nothing was collected: processing would place the rows of a window never opened at
      // time 0, with whatever ran since the set-up.
      stopCollectionLocked(edge);
      LOG(WARNING) << "Trace was not started - returning an empty trace";
      memoryTrace = emptyTrace(*profiler_.config(), edge);
      profiler_.resetInternal();
    } else {
      // Started on another thread after the check above.
      reportStop(stopCollectionLocked(edge));
      try {
        memoryTrace = std::make_unique<MemoryTraceLogger>(*profiler_.config());
        profiler_.processTraceInternal(*memoryTrace);
      } catch (const std::bad_alloc&) {
        // The trace's lists point into the buffers the reset frees: both go, and the memory
        // they held makes room for an empty trace.
        memoryTrace.reset();
        profiler_.resetInternal();
        // The request ends here, also when not even an empty trace finds memory.
        active_ = false;
        LOG(ERROR) << "Out of memory while processing the trace (std::bad_alloc) - returning "
                      "an empty trace";
        memoryTrace = emptyTrace(*profiler_.config(), edge);
      } catch (...) {
        profiler_.resetInternal();
        active_ = false;
        throw;
      }
      profiler_.resetInternal();
    }
    // Under the lock: a start that waited for it finds the request over.
    active_ = false;
  }
  return std::make_unique<ActivityTrace>(std::move(memoryTrace),
                                         ActivityProfilerController::loggerFactory());
}

void SyncActivityProfilerHandler::cancel(const WindowEdge& edge) {
  if (!active_) {
    return;
  }
  LOG(ERROR) << "Cancelling current trace request in order to start "
             << "higher priority synchronous request";
  UST_LOGGER_MARK_COMPLETED("Cancellation");
  if (ClientInterface* client = api().client()) {
    client->stop();
  }
  bool started = false;
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    started = started_;
    if (!collectionStopped_.exchange(false)) {
      profiler_.stopTraceInternal(edge);
    }
    profiler_.resetInternal();
    active_ = false;
  }
  if (!started) {
    LOG(WARNING) << "The cancelled trace request was never started";
  }
}

}  // namespace libtessel
