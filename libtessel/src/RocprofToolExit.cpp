#include "RocprofToolExit.h"

#include <rocprofiler-sdk/rocprofiler.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ForkGuard.h"
#include "LibraryThread.h"

namespace libtessel::detail {
namespace {

// Set while the calling thread holds the handles' lock.
thread_local bool holdsHandles = false;
// Callbacks the SDK is running on the calling thread.
thread_local int activeCallbacks = 0;

std::atomic<bool> finalizing{false};

constexpr std::chrono::microseconds kFinalizeRetry{100};

// The library's exit hook and whether it has been registered after the SDK's.
struct ExitOrder {
  std::mutex mutex;
  void (*hook)() = nullptr;  // guarded by mutex
  bool configured = false;   // guarded by mutex
  bool registered = false;   // guarded by mutex

  // mutex held.
  void registerOnceReady() {
    if (hook != nullptr && configured && !registered) {
      registered = std::atexit(hook) == 0;
    }
  }
};

ExitOrder& exitOrder() {
  // Never destroyed: read while the process ends.
  static ExitOrder* const order = new ExitOrder();
  return *order;
}

}  // namespace

HandlesLock::HandlesLock(ToolHandles& handles) : guard_(handles.mutex) { holdsHandles = true; }

HandlesLock::~HandlesLock() { holdsHandles = false; }

InCallback::InCallback() { ++activeCallbacks; }

InCallback::~InCallback() { --activeCallbacks; }

void finalizeTool(ToolHandles& handles) noexcept {
  if (inForkedChild()) {
    return;
  }
  finalizing.store(true);
  // (try_lock on a mutex this thread holds would be undefined.)
  if (holdsHandles || activeCallbacks > 0) {
    handles.forget();
    return;
  }
  // Tried again and again rather than waited for with a deadline: starts, stops and flushes
  // that begin from now on leave the lock alone, so it is free once the one under way ends.
  std::unique_lock<std::mutex> lock(handles.mutex, std::defer_lock);
  const auto deadline = exitDeadline();
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      handles.forget();
      return;
    }
    std::this_thread::sleep_for(kFinalizeRetry);
  }
  holdsHandles = true;
  if (const uint64_t buffer = handles.buffer.load(); buffer != 0) {
    rocprofiler_flush_buffer(rocprofiler_buffer_id_t{buffer});
  }
  handles.forget();
  holdsHandles = false;
}

bool exitBegun() noexcept { return finalizing.load(std::memory_order_relaxed); }

void runBeforeToolFinalize(void (*hook)()) noexcept {
  ExitOrder& order = exitOrder();
  std::lock_guard<std::mutex> guard(order.mutex);
  order.hook = hook;
  order.registerOnceReady();
}

void toolConfigured() noexcept {
  // A parent thread may have held the lock at the fork; a child has no library threads.
  if (inForkedChild()) {
    return;
  }
  ExitOrder& order = exitOrder();
  std::lock_guard<std::mutex> guard(order.mutex);
  order.configured = true;
  order.registerOnceReady();
}

}  // namespace libtessel::detail
