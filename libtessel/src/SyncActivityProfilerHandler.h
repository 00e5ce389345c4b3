// Drives a synchronous request, the one the application steps through itself: prepare, start,
// optionally toggle and stop collection, then stop, which returns the finished trace.
//
// The controller owns one handler over its profiler core and calls it on the application's
// threads. Each step that touches the trace state takes the core's mutex for that step only.
// The flags are atomics: the controller reads isActive() from the loader thread without a lock.
// Start, stop and cancel decide under the core's mutex, so a stop racing a start either refuses
// the start or closes the window it opened, and stopCollection runs its body once even when
// two threads call it together.
//
// States: idle (both flags clear), prepared or collecting (active), collection stopped (active
// and stopped). startTrace, stopCollection and toggleCollectionDynamic act only on an active
// request; stopTrace and cancel return to idle. Each window edge is read where the caller
// decides, before any log record or lock: by default at the call, or earlier by a caller that
// takes a lock of its own first (the controller). A start with GPU tracing on is the exception:
// it first drops what the GPU tracer gathered since the preparation, under the core's mutex,
// and its window opens after that.
#pragma once

#include <atomic>
#include <memory>

#include "GenericActivityProfiler.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/Config.h"

namespace libtessel {

class SyncActivityProfilerHandler {
 public:
  explicit SyncActivityProfilerHandler(GenericActivityProfiler& profiler) : profiler_(profiler) {}

  SyncActivityProfilerHandler(const SyncActivityProfilerHandler&) = delete;
  SyncActivityProfilerHandler& operator=(const SyncActivityProfilerHandler&) = delete;

  // Marks the request active, resets the log observers and configures the core. When
  // configure throws, the handler is idle again and the exception propagates.
  void prepareTrace(const Config& config);
  // A window edge read now, on the clock the handler's edges use.
  static WindowEdge edgeNow();

  // Opens the capture window at `edge`, or with GPU tracing on once the GPU records gathered
  // before it are dropped (then stage "Warm Up", USDT "profiler_start"). Once per request: a
  // second start, or one after stopCollection, logs a WARNING and changes nothing.
  void startTrace(const WindowEdge& edge = edgeNow());
  // The first call per request closes the capture window at `edge` (then USDT "profiler_stop",
  // stage "Collection"); later calls do nothing.
  void stopCollection(const WindowEdge& edge = edgeNow());
  void toggleCollectionDynamic(bool enable);
  // Stops collection if still running, post-processes into a memory trace and resets the core.
  // Without an active request (none prepared, or already stopped or cancelled) it returns an
  // empty trace with a WARNING and leaves the core alone. Failures
  // of post-processing propagate after the core was reset; the handler is idle either way.
  // `edge` ends a collection still running.
  std::unique_ptr<ActivityTraceInterface> stopTrace(const WindowEdge& edge = edgeNow());
  // Abandons an active request without processing it, its window closed at `edge`; does
  // nothing when idle.
  void cancel(const WindowEdge& edge = edgeNow());

  bool isActive() const { return active_.load(); }

 private:
  GenericActivityProfiler& profiler_;
  std::atomic<bool> active_{false};
  std::atomic<bool> collectionStopped_{false};
  std::atomic<bool> started_{false};  // the current request's window was opened
};

}  // namespace libtessel
