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
#include <cstddef>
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

  // Dispatch ids a thread takes from nextDispatch_ at once: ids stay unique without every
  // enqueue writing one shared counter.
  static constexpr std::uint64_t kDispatchIdsPerThread = 1024;
  // Threads with a slot of their own for the end of their latest GPU work; later threads
  // share the overflow slot.
  static constexpr std::size_t kWorkEndSlots = 256;

  struct alignas(64) WorkEnd {
    std::atomic<std::uint64_t> value{0};
  };

  std::uint64_t nextDispatchId();
  // Records that GPU work of the calling thread ends at `end` (monotonic nanoseconds).
  void workEndsAt(std::uint64_t end);

  // The only counter every traced call writes: each on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> nextCorrelation_{0};
  alignas(64) std::atomic<std::uint64_t> nextDispatch_{0};
  alignas(64) std::atomic<std::size_t> workEndSlotsTaken_{0};
  // The latest end of the GPU work of each thread; synchronize() waits for the latest.
  WorkEnd workEnds_[kWorkEndSlots + 1];
};

// Calls a code-object callback for one kernel symbol registration.
void reportKernel(const Snapshot::Callback& target, std::uint64_t kernelId, const char* name);

// Offers the arguments of the HIP call behind `record` (see the API function of that name).
rocprofiler_status_t iterateArguments(const rocprofiler_callback_tracing_record_t& record,
                                      rocprofiler_callback_tracing_operation_args_cb_t callback,
                                      void* data);

}  // namespace rocprofsim::detail
