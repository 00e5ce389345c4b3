// The seam between the simulated HIP runtime and a simulated rocprofiler-sdk loaded beside
// it: the runtime reports each API call, the GPU work it produces and each kernel it
// registers to the hook installed here.
//
// Only the SDK simulator includes this header (target `tessel_hip_hook`). It installs its
// hook once when its library loads and never removes it; the hook object must live for the
// rest of the process. The runtime calls the hook on the thread making the HIP call, never
// while holding a lock of its own.
#pragma once

#include <hip/hip_runtime.h>

#include <cstddef>
#include <cstdint>

namespace hipsim {

// How the SDK renders an argument's value as text.
enum class ArgFormat : std::uint8_t {
  kPointer,   // a pointer value
  kInt32,     // int
  kUint32,    // unsigned int
  kUint64,    // size_t and other 64-bit counts
  kDim3,      // three uint32
  kExtent,    // three uint64
  kCopyKind,  // hipMemcpyKind
};

struct ApiArg {
  const char* name;
  const char* type;   // the C type as the runtime declares it
  const void* value;  // the address of the argument's value
  ArgFormat format;
};

// One HIP API call between enter and exit. The hook may set correlationId and state at
// enter; the runtime passes the same object to every later notification of the call.
struct ApiCall {
  std::uint32_t op = 0;
  const ApiArg* args = nullptr;
  std::size_t argCount = 0;
  // Application calls start the runtime (and with it tool discovery); device queries don't.
  bool application = true;
  std::uint64_t correlationId = 0;
  void* state = nullptr;
};

struct GpuKernel {
  int device = 0;
  std::uint64_t queue = 0;
  std::uint64_t kernelId = 0;
  dim3 grid;   // in work-groups
  dim3 block;  // work-group size
  std::uint32_t sharedMemBytes = 0;
};

struct GpuCopy {
  int device = 0;      // the GPU that carries the copy out
  int srcDevice = -1;  // -1: host memory
  int dstDevice = -1;
  std::uint64_t bytes = 0;
};

class TraceHook {
 public:
  virtual ~TraceHook() = default;
  virtual void enter(ApiCall& /*call*/) {}
  virtual void kernel(ApiCall& /*call*/, const GpuKernel& /*work*/) {}
  virtual void copy(ApiCall& /*call*/, const GpuCopy& /*work*/) {}
  virtual void exit(ApiCall& /*call*/) {}
  virtual void kernelRegistered(std::uint64_t /*kernelId*/, const char* /*name*/) {}
};

// Installs the hook; kernels registered from then on are reported to it.
void setTraceHook(TraceHook* hook) noexcept;

// Every kernel registered so far, in registration order.
void forEachKernel(void (*visit)(std::uint64_t kernelId, const char* name, void* data), void* data);

// The HIP runtime's device count (no call counted, no failure injected).
int simulatedDeviceCount() noexcept;

}  // namespace hipsim
