// Runs asynchronous trace requests: those the application schedules and those the monitoring
// daemon sends on demand.
//
// The controller owns one handler over its profiler core and calls acceptConfig (loader
// thread), scheduleTrace, step and cancel (application threads). A request waits as the
// pending request until it is activated: a time request by the profiler-loop thread, on a
// one-second grid, when its warm-up begins within the next interval; an iteration request by
// the step() that reaches its warm-up. The request then warms up, collects (ended on the loop
// thread, or from step() on a one-shot collect-trace thread) and is written by the loop thread
// through the writer made for it. A memory-profile request runs on the memory-profiling thread
// instead. Each thread is started by the first request that needs it and lives until the
// handler is destroyed.
//
// Thread-safety: every public operation may be called from any thread. State changes are
// compare-and-swap from the state the caller expects, so a cancel() that lands midway is never
// undone; only cancel() moves a request out of Cancelling. Collection of a request is claimed
// once, by whichever of the loop thread and step() gets there first.
//
// Lock order: cancelMutex_, then pendingMutex_, then collectMutex_, then the core's mutex;
// wakeMutex_ and derivedMutex_ are leaves. pendingMutex_ is held through activation and a
// whole memory profile; collectMutex_ is never held while a collection runs.
//
// Lifetime: the destructor stops and joins the threads (a trace already collected is still
// written); a request in warm-up or collection is abandoned. Stopped with abandonThreads, or
// by a stopThreads whose wait ran out, the threads are not all joined: the handler must then
// outlive the process (the library's does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "GenericActivityProfiler.h"
#include "LibraryThread.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/Config.h"

namespace libtessel {

enum class RunloopState : int32_t {
  WaitForRequest = 0,
  Warmup = 1,
  CollectTrace = 2,
  ProcessTrace = 3,
  CollectMemorySnapshot = 4,
  Cancelling = 5,
};

const char* toString(RunloopState state);

class AsyncActivityProfilerHandler {
 public:
  using TimePoint = Config::TimePoint;

  // The loop's time grid and the system clock; tests shorten the one and shift the other.
  struct Timing {
    std::chrono::nanoseconds loopInterval{std::chrono::seconds(1)};
    std::function<TimePoint()> clock{};  // the system clock when empty
  };

  explicit AsyncActivityProfilerHandler(GenericActivityProfiler& profiler);
  AsyncActivityProfilerHandler(GenericActivityProfiler& profiler, Timing timing);
  ~AsyncActivityProfilerHandler();

  AsyncActivityProfilerHandler(const AsyncActivityProfilerHandler&) = delete;
  AsyncActivityProfilerHandler& operator=(const AsyncActivityProfilerHandler&) = delete;

  // An on-demand configuration: scheduled when it enables the activity profiler or carries a
  // request-received time; otherwise ignored (false).
  bool acceptConfig(const Config& config);
  // Takes a copy of the request as the pending one. False, with a stage cancellation for the
  // log observers, when an iteration request arrives before the first step() and has no
  // duration to fall back on, when another request is pending, or when the thread that would
  // run it cannot be started (then also an ERROR record; nothing stays pending).
  bool scheduleTrace(const Config& config);
  // The application's iteration tick. With nothing pending and nothing running it costs one
  // atomic increment and two atomic loads.
  void step();
  // Drops the pending request and cancels a running one, its window closed at `edge` (by
  // default at the call); returns once the core is reset.
  void cancel() { cancel(edgeNow()); }
  void cancel(const WindowEdge& edge);
  // At exit: stops the threads for good; later requests are not taken, nor is a pending one set
  // up. Waits until `deadline` at most (the exit's: exitDeadline) for the threads and for a
  // collection under way; a trace whose collection has ended by then is written (here, once the
  // loop thread is gone). The writer of a request still warming up or collecting is then destroyed,
  // so its temporary file goes, with a WARNING naming the trace; the request itself stays and is
  // never written. A thread still busy at the end of the wait is let go (its trace, if the exit
  // interrupts its writing, is named by the trace file's exit clean-up). Safe to call again; the
  // handler stays usable for callers still inside it.
  void stopThreads(std::chrono::steady_clock::time_point deadline);
  // For an exit on one of the handler's own threads: asks every thread to end and wakes them,
  // joining none and taking no lock (the caller may hold one, or be the thread a join would
  // wait for). A trace in progress is abandoned; should the exit interrupt its writing, the trace
  // file's exit clean-up removes its temporary file.
  void abandonThreads();

  // A window edge read now, on the handler's clock.
  WindowEdge edgeNow() const { return edgeAt(clockNow()); }

  RunloopState state() const { return state_.load(); }
  // A request waits to be activated. Activation leaves WaitForRequest before this turns false,
  // so reading this first and state() after never finds an idle handler in between.
  bool hasPendingRequest() const { return pendingKind_.load() != PendingKind::None; }

 private:
  enum class PendingKind : int32_t { None, Trace, Memory };

  bool shouldActivateTimestampConfig(TimePoint now);
  bool shouldActivateIterationConfig(int64_t currentIter);
  void activateConfig(TimePoint now);
  void configure(const Config& config, TimePoint now);
  // `now` is read where the caller decided to step: a window edge opened or closed by the step
  // lies there, whatever the step waits for.
  TimePoint performRunLoopStep(const WindowEdge& now, TimePoint nextWakeupTime,
                               int64_t currentIter);
  TimePoint warmupStep(const ConfigDerivedState& derived, const WindowEdge& now,
                       TimePoint nextWakeupTime, int64_t currentIter);
  TimePoint collectStep(const ConfigDerivedState& derived, const WindowEdge& now,
                        TimePoint nextWakeupTime, int64_t currentIter);
  void collectTrace(bool collectionDone, const WindowEdge& edge);
  void completePendingTrace();
  // Waits for a collection under way, until `deadline` if there is one; false when it has not
  // ended by then (its thread is then let go).
  bool ensureCollectTraceDone(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // stopThreads, waiting for ever without a deadline (the destructor).
  void stopThreadsBefore(std::optional<std::chrono::steady_clock::time_point> deadline);
  void profilerLoop();
  void memoryProfilerLoop();
  void performMemoryLoop(const std::string& path, uint32_t durationMs, Config& config);
  void setPending(std::unique_ptr<Config> request);  // caller holds pendingMutex_
  // Sleeps on the steady clock, in slices of at most one second, until the system clock
  // reaches wakeup or the handler stops. A wakeup more than one interval ahead (the system
  // clock stepped back) is pulled in to one interval from now.
  void sleepUntil(TimePoint& wakeup);
  // Sleeps for d on the steady clock unless the handler stops first.
  void sleepFor(std::chrono::nanoseconds d);
  void wakeThreads();
  // Called last on each of the handler's threads.
  void detachIfAbandoned();
  TimePoint clockNow() const;
  std::shared_ptr<const ConfigDerivedState> derived();

  std::unique_ptr<Config> pendingRequestConfig_;  // guarded by pendingMutex_
  // Mirrors pendingRequestConfig_ for the tests made without the lock.
  std::atomic<PendingKind> pendingKind_{PendingKind::None};
  std::mutex pendingMutex_;
  std::unique_ptr<std::thread> loopThread_;    // guarded by pendingMutex_
  std::unique_ptr<std::thread> memoryThread_;  // guarded by pendingMutex_
  // Set by each thread as it leaves, for the bounded join at exit.
  ThreadEnd loopEnded_;
  ThreadEnd memoryEnded_;
  std::atomic<bool> stopFlag_{false};
  // Set by abandonThreads, before stopFlag_: the threads are never joined.
  std::atomic<bool> abandoned_{false};
  // A stop has run to its end, or let the loop thread go (the writer is then left to it).
  std::atomic<bool> stopOver_{false};
  std::atomic<int64_t> iteration_{-1};
  GenericActivityProfiler& profiler_;
  // Replaced only during activation (pendingMutex_ held, WaitForRequest); read by the loop
  // thread in ProcessTrace.
  std::unique_ptr<ActivityLogger> writer_;
  std::string tracePath_;  // the activated request's trace file; guarded as writer_
  std::atomic<RunloopState> state_{RunloopState::WaitForRequest};
  // The activated request's derived values; replaced at each activation while stale readers
  // may still hold the previous one.
  std::shared_ptr<const ConfigDerivedState> derived_;  // guarded by derivedMutex_
  std::mutex derivedMutex_;
  std::unique_ptr<std::thread> collectThread_;  // guarded by collectMutex_
  std::mutex collectMutex_;
  std::condition_variable collectDone_;
  bool collectInProgress_ = false;  // a collection runs; guarded by collectMutex_
  bool collectClaimed_ = false;     // the current request's collection is taken; collectMutex_
  // Where the last warm-up flush, or the starting step's drop, ended. A window opens no earlier:
  // what they dropped after the step's own edge (or another step's, on a second thread) then
  // lies before the window.
  WindowEdge warmupFlushEnd_;  // guarded by the core's mutex
  // Serialises cancel() with itself, so that a second caller returns only once the core is
  // reset.
  std::mutex cancelMutex_;
  // Wakes sleeping threads at teardown and the memory thread when a memory request arrives.
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  const Timing timing_;
};

}  // namespace libtessel
