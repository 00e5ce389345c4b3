// Drives a synchronous request, the one the application steps through itself: prepare, start,
// optionally toggle and stop collection, then stop, which returns the finished trace.
//
// The controller owns one handler over its profiler core and calls it on the application's
// threads. Each step that touches the trace state takes the core's mutex for that step only.
// The flags are atomics: the controller reads isActive() from the loader thread without a lock.
// Prepare, start, stop and cancel decide under the core's mutex, so a start on another thread
// comes before a prepare (and finds the old request, or none) or after its set-up, and a stop
// racing a start either refuses the start or closes the window it opened; stopCollection runs
// its body once even when two threads call it together. An idle start or stopCollection takes
// no lock.
//
// States: idle (both flags clear), prepared or collecting (active), collection stopped (active
// and stopped). startTrace, stopCollection and toggleCollectionDynamic act only on an active
// request; stopTrace and cancel return to idle. A refused order (a start or stop with nothing
// prepared, a second start, a start after the stop) logs a WARNING and changes nothing. A
// request whose window was never opened gives an empty trace: nothing it holds lies outside a
// window. Each window edge is read where the caller decides, before any log record or lock: by
// default at the call, or earlier by a caller that takes a lock of its own first (the
// controller). A start with GPU tracing on is the exception: it first drops what the GPU tracer
// gathered since the preparation, under the core's mutex, and its window opens after that.
#pragma once

#include <atomic>
#include <memory>

#include "GenericActivityProfiler.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/Config.h"

namespace libtessel {

class MemoryTraceLogger;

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
  // second start, one after stopCollection, or one with no request prepared (none, or already
  // stopped) logs a WARNING and changes nothing.
  void startTrace(const WindowEdge& edge = edgeNow());
  // The first call per request closes the capture window at `edge` (then USDT "profiler_stop",
  // stage "Collection"); later calls do nothing. Before the start it stops GPU tracing and the
  // child sessions with a WARNING instead of the marks; with no request prepared it logs a
  // WARNING and does nothing.
  void stopCollection(const WindowEdge& edge = edgeNow());
  void toggleCollectionDynamic(bool enable);
  // Stops collection if still running, post-processes into a memory trace and resets the core.
  // Without an active request (none prepared, or already stopped or cancelled) it returns an
  // empty trace with a WARNING and leaves the core alone; for a request never started it
  // returns an empty trace with a WARNING and resets the core. An empty trace ends at `edge`.
  // Failures of post-processing propagate after the core was reset; the handler is idle either
  // way. `edge` ends a collection still running.
  std::unique_ptr<ActivityTraceInterface> stopTrace(const WindowEdge& edge = edgeNow());
  // Abandons an active request without processing it, its window closed at `edge`, with a
  // WARNING when it was never started; does nothing when idle.
  void cancel(const WindowEdge& edge = edgeNow());

  bool isActive() const { return active_.load(); }

 private:
  // What a stop of collection found, decided under the core's mutex and reported after it.
  enum class Stop { kNoRequest, kStoppedAlready, kStoppedUnstarted, kStopped };
  // The core's mutex held. Opens the window, or answers why not.
  const char* startLocked(const WindowEdge& edge);
  // The core's mutex held.
  Stop stopCollectionLocked(const WindowEdge& edge);
  static void reportStop(Stop stop);
  static std::unique_ptr<MemoryTraceLogger> emptyTrace(const Config& config,
                                                       const WindowEdge& edge);

  GenericActivityProfiler& profiler_;
  std::atomic<bool> active_{false};
  std::atomic<bool> collectionStopped_{false};
  std::atomic<bool> started_{false};  // the current request's window was opened
};

}  // namespace libtessel
