// Traces the simulated HIP runtime for the SDK: the hook the runtime reports to. It calls
// the HIP API callbacks around each call, the dispatch callbacks for each kernel enqueue, and
// queues the buffer records of GPU work; it also reports kernel registrations to code-object
// callbacks and offers a call's arguments during its callbacks.
//
// Runs on the thread making the HIP call; pins the SDK's published snapshot without a lock
// (a call from its enter to its exit) and calls every callback without a lock held. One
// process-wide instance, installed in the runtime when the library loads, never destroyed.
#pragma once

#include <sim/hip_trace_hook.h>

#include <atomic>
#include <cstdint>

#include "Sdk.h"

namespace rocprofsim::detail {

class HipTracer final : public hipsim::TraceHook {
 public:
  static HipTracer& instance();

  void enter(hipsim::ApiCall& call) override;
  void kernel(hipsim::ApiCall& call, const hipsim::GpuKernel& work) override;
  void copy(hipsim::ApiCall& call, const hipsim::GpuCopy& work) override;
  void exit(hipsim::ApiCall& call) override;
  void kernelRegistered(std::uint64_t kernelId, const char* name) override;
  void synchronize() override;

 private:
  HipTracer() = default;

  // Each on a cache line of its own: every traced call writes them, every call reads the
  // snapshot.
  alignas(64) std::atomic<std::uint64_t> nextCorrelation_{0};
  alignas(64) std::atomic<std::uint64_t> nextDispatch_{0};
  // The latest end time of any GPU work recorded so far (monotonic nanoseconds).
  alignas(64) std::atomic<std::uint64_t> lastWorkEnd_{0};

  void workEndsAt(std::uint64_t end);
};

// Calls a code-object callback for one kernel symbol registration.
void reportKernel(const Snapshot::Callback& target, std::uint64_t kernelId, const char* name);

// Offers the arguments of the HIP call behind `record` (see the API function of that name).
rocprofiler_status_t iterateArguments(const rocprofiler_callback_tracing_record_t& record,
                                      rocprofiler_callback_tracing_operation_args_cb_t callback,
                                      void* data);

}  // namespace rocprofsim::detail
