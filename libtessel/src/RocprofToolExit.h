// The rocprofiler-sdk tool's handles, and what the tool's finalisation at exit may wait for.
//
// The SDK finalises the tool from its exit handler, on whichever thread ends the process: the
// main thread returning, a worker calling exit(), or a thread inside the tracer (a log observer
// of a record made in a HIP call's row, in a delivery, or in a stop). Exit's rules, in one
// place:
//  - Exit never waits for its own thread. Finalisation forgets the handles unflushed when its
//    thread holds the handles' lock (HandlesLock) or runs a callback of the tool (InCallback):
//    a flush there would wait for the lock or delivery it is part of. Deliveries made once
//    finalisation has begun make no log record (exitBegun), so that none waits for the
//    observers of a record that is ending the process.
//  - Exit waits for another thread until the exit's deadline at most (exitDeadline, shared with
//    the exit's other waits): a start, stop or flush in progress there holds the lock;
//    finalisation takes it as soon as it is let go and flushes what the SDK still holds into the
//    tracer. When the wait runs out, it forgets the handles.
//    Starts, stops and flushes that begin after it leave the SDK alone (exitBegun).
//  - The library's own threads stop before the SDK finalises the tool, so that an on-demand
//    trace being stopped there ends whole: their exit hook is registered again once the SDK
//    has configured the tool, after the SDK's own (exit handlers run last registered first).
//
// Called by the tracer (RocprofLogger) around every SDK call on the handles and in each SDK
// callback, and by the library's api() for its exit hook. Thread-safety: the handles are
// atomics written under the lock (a finalisation that cannot take it clears them without); the
// marks belong to their thread. Lifetime: the handles live in the tool context, never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace libtessel::detail {

// The SDK handles of the tool; 0 when there is none (not made, or forgotten at exit).
struct ToolHandles {
  std::atomic<uint64_t> utilityContext{0};
  std::atomic<uint64_t> context{0};
  std::atomic<uint64_t> buffer{0};
  // Held around every SDK call on the handles; a flush delivers records inside it.
  std::mutex mutex;

  void forget() {
    buffer.store(0);
    utilityContext.store(0);
    context.store(0);
  }
};

// Holds the handles' lock and marks the calling thread as holding it.
class HandlesLock {
 public:
  explicit HandlesLock(ToolHandles& handles);
  ~HandlesLock();
  HandlesLock(const HandlesLock&) = delete;
  HandlesLock& operator=(const HandlesLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

// Marks the calling thread as running a callback of the tool for its lifetime.
class InCallback {
 public:
  InCallback();
  ~InCallback();
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// The tool's finalisation: flushes the SDK's buffer when it may (see above), then forgets the
// handles. Never throws.
void finalizeTool(ToolHandles& handles) noexcept;

// True once finalisation has begun. The tool's callbacks then make no log record, and starts,
// stops and flushes on other threads leave the SDK alone (as once the handles are forgotten),
// so that a thread that keeps taking the lock cannot keep finalisation from it.
bool exitBegun() noexcept;

// The library's exit hook, to run before the SDK finalises the tool: registered with atexit
// again once the tool is configured (and at once if it is already). The hook must be safe to
// run twice. Called once, by api().
void runBeforeToolFinalize(void (*hook)()) noexcept;
// Called by the tracer once the SDK has configured the tool; later calls do nothing.
void toolConfigured() noexcept;

}  // namespace libtessel::detail
