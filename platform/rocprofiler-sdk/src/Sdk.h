// The state of the simulated SDK: the configured tool, contexts with their services, the
// snapshot of running services that the tracer reads, injected failures and test settings.
//
// One process-wide instance, created on first use and never destroyed (tools call into it
// from their finalizers at exit). A forked child keeps the state, with its locks made anew;
// the buffers and their records stay with the parent (BufferStore). mutex_ guards the
// contexts, the tool and the settings; the tracer reads only the published snapshot, pinned without
// a lock (SnapshotStore). Lock order: Sdk::mutex_ before BufferStore's mutex. No tool callback runs
// under either.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Counters.h"
#include "SnapshotStore.h"

namespace rocprofsim::detail {

// Operations a service asked for: all, or those listed.
struct OperationSet {
  bool all = true;
  std::vector<bool> listed;
  bool contains(rocprofiler_tracing_operation_t op) const {
    return all || (op >= 0 && static_cast<std::size_t>(op) < listed.size() && listed[op]);
  }
};

// The running services, rebuilt whenever a context, service or running state changes. A
// reader pins one for as long as it uses it, a whole call at most.
struct Snapshot {
  struct Callback {
    rocprofiler_context_id_t context;
    rocprofiler_callback_tracing_cb_t callback;
    void* data;
    OperationSet operations;
  };
  struct Sink {
    rocprofiler_context_id_t context;
    std::uint64_t buffer;
    OperationSet operations;
  };
  std::vector<Callback> api;         // HIP runtime API
  std::vector<Callback> dispatch;    // kernel-dispatch callbacks
  std::vector<Callback> codeObject;  // code-object callbacks
  std::vector<Sink> kernelRecords;   // kernel-dispatch buffer records
  std::vector<Sink> copyRecords;     // memory-copy buffer records
  // Some context (running or not) traces HIP calls or their work, so calls get ids.
  bool assignsIds = false;
};

class Sdk {
 public:
  static Sdk& instance();

  // Counts a call of `fn` and answers its injected failure, or success.
  rocprofiler_status_t begin(Fn fn);

  // Tool registration.
  rocprofiler_status_t forceConfigure(rocprofiler_configure_func_t configure);
  bool configured();
  // Configures the program's exported tool if discovery is armed (runtime start).
  void discover();
  bool discoveryArmed() const { return discoveryArmed_.load(std::memory_order_relaxed); }
  void enableDiscovery(bool on);
  // Runs the tool's finalize once if it initialised.
  void finalizeTool();
  // In a forked child (registered at creation): makes the SDK's lock usable again.
  void afterForkInChild();

  // Contexts and services.
  rocprofiler_status_t createContext(rocprofiler_context_id_t* id);
  rocprofiler_status_t contextIsValid(rocprofiler_context_id_t id, int* status);
  rocprofiler_status_t configureCallbackService(rocprofiler_context_id_t id,
                                                rocprofiler_callback_tracing_kind_t kind,
                                                const rocprofiler_tracing_operation_t* ops,
                                                std::size_t count,
                                                rocprofiler_callback_tracing_cb_t callback,
                                                void* data);
  rocprofiler_status_t createBuffer(rocprofiler_context_id_t id, std::size_t size,
                                    std::size_t watermark, rocprofiler_buffer_policy_t policy,
                                    rocprofiler_buffer_tracing_cb_t callback, void* data,
                                    rocprofiler_buffer_id_t* buffer);
  rocprofiler_status_t configureBufferService(rocprofiler_context_id_t id,
                                              rocprofiler_buffer_tracing_kind_t kind,
                                              const rocprofiler_tracing_operation_t* ops,
                                              std::size_t count, rocprofiler_buffer_id_t buffer);
  rocprofiler_status_t startContext(rocprofiler_context_id_t id);
  rocprofiler_status_t stopContext(rocprofiler_context_id_t id);

  SnapshotStore& snapshots() { return snapshots_; }
  // What the current snapshot holds, read without a pin: a call pins only when a service it
  // looks for may be there.
  enum Holds : unsigned {
    kAssignsIds = 1,
    kApi = 2,
    kDispatch = 4,
    kKernelRecords = 8,
    kCopyRecords = 16,
    kCodeObject = 32,
  };
  unsigned holds() const { return holds_.load(std::memory_order_acquire); }
  // Snapshots published and not freed yet.
  std::size_t liveSnapshots();

  // Test settings.
  void failCall(Fn fn, unsigned nth, rocprofiler_status_t status, unsigned times);
  void removeOperationName(std::string_view name);
  bool operationNameRemoved(std::string_view name);
  void setCallbackKindCount(std::size_t count);
  std::size_t callbackKindCount();
  void setNullStatusStrings(bool on) { nullStatusStrings_.store(on, std::memory_order_relaxed); }
  bool nullStatusStrings() const { return nullStatusStrings_.load(std::memory_order_relaxed); }
  void reset();

 private:
  struct Context {
    bool started = false;
    bool tool = false;  // created by the tool's configure or initialize
    std::map<int, Snapshot::Callback> callbacks;
    std::map<int, Snapshot::Sink> buffers;
  };
  struct Failure {
    unsigned skip;  // calls still to pass before the first failure
    unsigned remaining;
    rocprofiler_status_t status;
  };

  Sdk();
  void publishLocked();
  void registerExitHandler();
  // Reports every registered kernel to a code-object callback of a context just started.
  static void reportLoadedKernels(const Snapshot::Callback& target);
  void configureTool(rocprofiler_configure_func_t configure);

  std::mutex mutex_;
  std::map<std::uint64_t, Context> contexts_;   // guarded by mutex_
  std::uint64_t nextContext_ = 1;               // guarded by mutex_
  SnapshotStore snapshots_;                     // published under mutex_
  alignas(64) std::atomic<unsigned> holds_{0};  // written under mutex_
  std::map<Fn, Failure> failures_;              // guarded by mutex_
  std::atomic<bool> failuresArmed_{false};
  std::set<std::string, std::less<>> removedNames_;  // guarded by mutex_
  std::size_t callbackKindCount_;                    // guarded by mutex_
  std::atomic<bool> nullStatusStrings_{false};

  bool configured_ = false;  // guarded by mutex_
  std::atomic<bool> discoveryArmed_{false};
  rocprofiler_tool_configure_result_t* tool_ = nullptr;  // guarded by mutex_
  bool toolInitialized_ = false;                         // guarded by mutex_
  bool exitHandlerRegistered_ = false;                   // guarded by mutex_
  std::atomic<bool> toolFinalized_{false};
};

}  // namespace rocprofsim::detail
