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

// The runtime's API ids of the calls it reports; the SDK's operation table follows them.
enum ApiId : std::uint32_t {
  kApiGetDevice = 20,
  kApiGetDeviceCount = 21,
  kApiGetDevicePropertiesR0600 = 22,
  kApiSetDevice = 23,
  kApiGetLastError = 25,
  kApiGetErrorString = 26,
  kApiRuntimeGetVersion = 27,
  kApiDriverGetVersion = 28,
  kApiDeviceSynchronize = 44,
  kApiFree = 60,
  kApiLaunchKernel = 84,
  kApiMalloc = 90,
  kApiStreamCreate = 152,
  kApiStreamCreateWithFlags = 153,
  kApiStreamDestroy = 155,
  kApiMemcpy = 259,
  kApiMemcpyAsync = 260,
  kApiMemset = 288,
  kApiMemsetAsync = 289,
};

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
  const char* text = nullptr;  // the value's text when the caller gives one
};

// One HIP API call between enter and exit. The runtime passes the same object to every
// notification of the call; `correlationId` and `scratch` belong to the hook.
struct ApiCall {
  std::uint32_t op = 0;
  const ApiArg* args = nullptr;
  std::size_t argCount = 0;
  // Application calls start the runtime (and with it tool discovery); device queries don't.
  bool application = true;
  // The call's return value (a hipError_t), set before exit.
  std::int32_t result = 0;
  std::uint64_t correlationId = 0;
  alignas(8) unsigned char scratch[64] = {};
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
  // Returns once the GPU work reported so far has finished (device synchronisation).
  virtual void synchronize() {}
};

// Installs the hook; kernels registered from then on are reported to it.
void setTraceHook(TraceHook* hook) noexcept;

// Calls `visit` for every kernel registered so far, in registration order, without holding
// a lock of the runtime.
void forEachKernel(void (*visit)(std::uint64_t kernelId, const char* name, void* data), void* data);

// The queue id of a stream on a device (see hipsim::queueId).
std::uint64_t streamQueue(hipStream_t stream, int device) noexcept;

// The number of simulated GPUs (no call counted, no failure injected).
int simulatedDeviceCount() noexcept;

}  // namespace hipsim
