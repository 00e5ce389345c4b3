// Reports one HIP API call to the installed trace hook: enter when constructed, the GPU work
// the call produces, exit when destroyed.
//
// Used by every runtime call on the calling thread, which returns through returns() so that
// exit carries its return value. Without a hook each step is one atomic
// load. No lock of the runtime may be held while a TracedCall reports.
#pragma once

#include <cstddef>
#include <string_view>

#include "sim/hip_trace_hook.h"

namespace hipsim::detail {

// The installed hook, or null.
TraceHook* traceHook() noexcept;

// Registers a kernel by name and reports a new one to the hook; its function address, or
// null when the kernel table is full.
const void* registerKernel(std::string_view name);

class TracedCall {
 public:
  template <std::size_t N>
  TracedCall(std::uint32_t op, const ApiArg (&args)[N], bool application = true)
      : TracedCall(op, args, N, application) {}
  TracedCall(std::uint32_t op, const ApiArg* args, std::size_t argCount, bool application)
      : hook_(traceHook()) {
    if (hook_ != nullptr) {
      call_.op = op;
      call_.args = args;
      call_.argCount = argCount;
      call_.application = application;
      hook_->enter(call_);
    }
  }
  explicit TracedCall(std::uint32_t op, bool application = true)
      : TracedCall(op, nullptr, 0, application) {}
  ~TracedCall() {
    if (hook_ != nullptr) {
      hook_->exit(call_);
    }
  }
  TracedCall(const TracedCall&) = delete;
  TracedCall& operator=(const TracedCall&) = delete;

  void kernel(const GpuKernel& work) {
    if (hook_ != nullptr) {
      hook_->kernel(call_, work);
    }
  }
  void copy(const GpuCopy& work) {
    if (hook_ != nullptr) {
      hook_->copy(call_, work);
    }
  }
  // The call's return value, which exit reports: every traced call returns through it.
  hipError_t returns(hipError_t status) {
    call_.result = status;
    return status;
  }
  void synchronize() {
    if (hook_ != nullptr) {
      hook_->synchronize();
    }
  }

 private:
  TraceHook* const hook_;
  ApiCall call_;
};

}  // namespace hipsim::detail
