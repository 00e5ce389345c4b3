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

GenericActivityProfiler::TimePoint now() {
  return GenericActivityProfiler::TimePoint(std::chrono::nanoseconds(internal::systemClockNs()));
}

}  // namespace

WindowEdge SyncActivityProfilerHandler::edgeNow() { return edgeAt(now()); }

void SyncActivityProfilerHandler::prepareTrace(const Config& config) {
  const auto time = now();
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

void SyncActivityProfilerHandler::startTrace(const WindowEdge& edge) {
  if (!active_) {
    return;
  }
  const char* refusal = nullptr;
  {
    // Decided under the lock the stop takes: a stop that came first is seen here, and one that
    // comes later closes the window this opens.
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    if (!active_) {
      return;
    }
    // A second start would move the window over what the first one began, and after the stop
    // would open a window that ends before it starts.
    if (collectionStopped_) {
      refusal = "Collection was stopped already - ignoring startTrace";
    } else if (started_) {
      refusal = "Trace was started already - ignoring startTrace";
    } else {
      started_ = true;
      // Records from before the window would take the room of those inside it: the tracer
      // drops them, and the window opens after that.
      profiler_.startTraceInternal(profiler_.dropRecordsBeforeStart() ? edgeNow() : edge);
    }
  }
  if (refusal != nullptr) {
    LOG(WARNING) << refusal;
    return;
  }
  UST_LOGGER_MARK_COMPLETED("Warm Up");
  LOG_ALWAYS(USDT) << "profiler_start";
}

void SyncActivityProfilerHandler::stopCollection(const WindowEdge& edge) {
  if (!active_) {
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    if (!active_ || collectionStopped_) {
      return;
    }
    collectionStopped_ = true;
    profiler_.stopTraceInternal(edge);
  }
  LOG_ALWAYS(USDT) << "profiler_stop";
  UST_LOGGER_MARK_COMPLETED("Collection");
}

void SyncActivityProfilerHandler::toggleCollectionDynamic(bool enable) {
  if (active_ && !collectionStopped_) {
    profiler_.toggleCollectionDynamic(enable);
  }
}

std::unique_ptr<ActivityTraceInterface> SyncActivityProfilerHandler::stopTrace(
    const WindowEdge& edge) {
  stopCollection(edge);
  std::unique_ptr<MemoryTraceLogger> memoryTrace;
  {
    std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
    // Without an active request of ours, whatever the core holds (nothing, or an on-demand
    // request in progress) is not this caller's to process or reset.
    if (!active_ || profiler_.config() == nullptr) {
      LOG(WARNING) << "No trace request was prepared - returning an empty trace";
      memoryTrace = std::make_unique<MemoryTraceLogger>(Config());
    } else {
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
        memoryTrace = std::make_unique<MemoryTraceLogger>(*profiler_.config());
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
  std::lock_guard<std::recursive_mutex> guard(profiler_.mutex());
  if (!collectionStopped_.exchange(false)) {
    profiler_.stopTraceInternal(edge);
  }
  profiler_.resetInternal();
  active_ = false;
}

}  // namespace libtessel
