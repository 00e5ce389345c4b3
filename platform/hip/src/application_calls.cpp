// The calls an application makes: streams, device memory, copies, memsets and kernel
// launches. Each is counted, may meet an injected failure, and reports itself and its GPU
// work to the trace hook; a failure also becomes the calling thread's pending error.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "Machine.h"
#include "TracedCall.h"

using hipsim::ApiArg;
using hipsim::ArgFormat;
using hipsim::Call;
using hipsim::GpuCopy;
using hipsim::GpuKernel;
using hipsim::detail::Machine;
using hipsim::detail::settle;
using hipsim::detail::threadState;
using hipsim::detail::TracedCall;

namespace {

// Built into the runtime: what memsets and split device copies run as.
constexpr const char* kFillKernel = "__sim_fill_buffer";
// Registered on first use through blitKernel(), like any application kernel.
constexpr const char* kCopyKernel = "__sim_copy_buffer";
// Work-items per block of every blit dispatch.
constexpr std::uint32_t kBlitBlock = 256;
// Bytes one work-item of a blit kernel moves.
constexpr std::uint64_t kBlitBytesPerItem = 16;

// Device 0 for a thread that has not set one since the last reset.
int currentDevice() { return threadState().device; }

// The counted, failure-injected start of a call acting on `device`, plus the checks every
// call on a GPU shares.
hipError_t begin(Call call, int device) {
  // The injected failure is checked first, so it wins over a missing or invalid device.
  if (const hipError_t injected = Machine::instance().enter(call, device); injected != hipSuccess) {
    return injected;
  }
  const int count = Machine::instance().deviceCount();
  // With no devices, every call fails with hipErrorNoDevice, whatever its device index.
  if (count == 0) {
    return hipErrorNoDevice;
  }
  // The current device can fall outside the range after setDeviceCount() shrinks the machine.
  return device >= 0 && device < count ? hipSuccess : hipErrorInvalidDevice;
}

// Sets *device to the device a created stream runs on (the null stream leaves it, the
// current device). Fails for handles the runtime did not make or destroyed.
hipError_t streamDevice(hipStream_t stream, int* device) {
  if (stream == nullptr) {
    return hipSuccess;
  }
  // A destroyed stream is still known to the machine, so its flag is checked here.
  const std::optional<ihipStream_t> info = Machine::instance().stream(stream);
  if (!info || info->destroyed) {
    return hipErrorInvalidResourceHandle;
  }
  *device = info->device;
  return hipSuccess;
}

// The runtime's own kernels are registered on first use and stay registered.
std::uint64_t blitKernel(std::atomic<std::uint64_t>& cached, const char* name) {
  std::uint64_t id = cached.load(std::memory_order_relaxed);
  // 0 means not registered yet. Two threads may both register, but lookup by name gives them the
  // same id; if the table is full the id stays 0 and registration is tried again on the next call.
  if (id == 0) {
    id = Machine::instance().kernelId(hipsim::detail::registerKernel(name)).value_or(0);
    cached.store(id, std::memory_order_relaxed);
  }
  return id;
}

std::atomic<std::uint64_t> gFillKernel{0};
std::atomic<std::uint64_t> gCopyKernel{0};

// Runs `bytes` of blit work as `parts` dispatches of `kernel` on the stream's queue.
void runBlit(TracedCall& traced, std::uint64_t kernel, int device, hipStream_t stream,
             std::uint64_t bytes, int parts) {
  // Bytes split evenly, rounding up: 10000 bytes in 3 parts gives 3334 per part, 208 items of 16
  // bytes and one block of 256. A part under 16 bytes still gets one item.
  const std::uint64_t perPart = (bytes + static_cast<std::uint64_t>(parts) - 1) / parts;
  const std::uint64_t items = std::max<std::uint64_t>(1, perPart / kBlitBytesPerItem);
  const auto groups = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((items + kBlitBlock - 1) / kBlitBlock, UINT32_MAX));
  GpuKernel work;
  work.device = device;
  work.queue = Machine::instance().queue(stream, device);
  work.kernelId = kernel;
  work.grid = dim3(groups);
  work.block = dim3(kBlitBlock);
  // Every part is the same dispatch, reported once each on the stream's queue.
  for (int part = 0; part < parts; ++part) {
    traced.kernel(work);
  }
}

hipError_t copy(TracedCall& traced, Call call, void* dst, const void* src, size_t sizeBytes,
                hipMemcpyKind kind, hipStream_t stream) {
  int device = currentDevice();
  // The stream status is held back until after begin(), so the call is counted and an injected or
  // device error wins over a bad handle; with a bad handle the device stays the current one.
  const hipError_t streamStatus = streamDevice(stream, &device);
  if (const hipError_t status = begin(call, device); status != hipSuccess) {
    return settle(status);
  }
  if (streamStatus != hipSuccess) {
    return settle(streamStatus);
  }
  // Null pointers are allowed for a 0-byte copy.
  if (sizeBytes != 0 && (dst == nullptr || src == nullptr)) {
    return settle(hipErrorInvalidValue);
  }
  const std::optional<int> srcAlloc = Machine::addressDevice(src);
  const std::optional<int> dstAlloc = Machine::addressDevice(dst);
  bool srcOnDevice = false;
  bool dstOnDevice = false;
  // Explicit kinds follow the caller; only hipMemcpyDefault infers each side from whether its
  // address lies in a device range.
  switch (kind) {
    case hipMemcpyHostToHost:
      break;
    case hipMemcpyHostToDevice:
      dstOnDevice = true;
      break;
    case hipMemcpyDeviceToHost:
      srcOnDevice = true;
      break;
    case hipMemcpyDeviceToDevice:
      srcOnDevice = dstOnDevice = true;
      break;
    case hipMemcpyDefault:
      srcOnDevice = srcAlloc.has_value();
      dstOnDevice = dstAlloc.has_value();
      break;
    default:
      // An unknown kind fails even for 0 bytes, since this check comes before the size check.
      return settle(hipErrorInvalidMemcpyDirection);
  }
  // A 0-byte copy succeeds without reporting any GPU work.
  if (sizeBytes == 0) {
    return hipSuccess;
  }
  GpuCopy work;
  // -1 marks host memory; a device side whose address is outside every device range is taken to be
  // on the call's device.
  work.srcDevice = srcOnDevice ? srcAlloc.value_or(device) : -1;
  work.dstDevice = dstOnDevice ? dstAlloc.value_or(device) : -1;
  work.bytes = sizeBytes;
  const int parts = Machine::instance().copyParts();
  // Only device-to-device copies become blit kernels, run on the source device; copyParts() of 0
  // keeps them one reported copy.
  if (srcOnDevice && dstOnDevice && parts > 0) {
    runBlit(traced, blitKernel(gCopyKernel, kCopyKernel), work.srcDevice, stream, sizeBytes, parts);
  } else {
    traced.copy(work);
  }
  // hipMemcpy returns once its copy has finished.
  if (call == Call::kMemcpy) {
    traced.synchronize();
  }
  return hipSuccess;
}

hipError_t fill(TracedCall& traced, Call call, void* dst, size_t sizeBytes, hipStream_t stream) {
  int device = currentDevice();
  const hipError_t streamStatus = streamDevice(stream, &device);
  if (const hipError_t status = begin(call, device); status != hipSuccess) {
    return settle(status);
  }
  if (streamStatus != hipSuccess) {
    return settle(streamStatus);
  }
  if (sizeBytes != 0 && dst == nullptr) {
    return settle(hipErrorInvalidValue);
  }
  if (sizeBytes == 0) {
    return hipSuccess;
  }
  // The fill runs on the device whose range holds dst, else on the call's device; the fill value
  // plays no part in the reported work.
  const int target = Machine::addressDevice(dst).value_or(device);
  // memsetParts() is at least 1, so a non-empty memset always dispatches.
  runBlit(traced, blitKernel(gFillKernel, kFillKernel), target, stream, sizeBytes,
          Machine::instance().memsetParts());
  return hipSuccess;
}

}  // namespace

extern "C" {

hipError_t hipStreamCreate(hipStream_t* stream) {
  // Declared before traced so it outlives the exit report, which reads it through call_.args.
  const ApiArg args[] = {{"stream", "hipStream_t*", &stream, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiStreamCreate, args);
  const int device = currentDevice();
  // begin() runs before the null check, so a call with a null output is still counted and meets
  // injected failures first.
  if (const hipError_t status = begin(Call::kStreamCreate, device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  if (stream == nullptr) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  *stream = Machine::instance().createStream(device, 0);
  return traced.returns(hipSuccess);
}

hipError_t hipStreamDestroy(hipStream_t stream) {
  const ApiArg args[] = {{"stream", "hipStream_t", &stream, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiStreamDestroy, args);
  int device = currentDevice();
  // The stream's own device, even when it is destroyed, lets at-device rules match where it lives;
  // an unknown handle keeps the current device.
  if (stream != nullptr) {
    if (const std::optional<ihipStream_t> info = Machine::instance().stream(stream)) {
      device = info->device;
    }
  }
  if (const hipError_t status = begin(Call::kStreamDestroy, device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  // Also fails for the null stream and for a second destroy of the same handle.
  if (!Machine::instance().destroyStream(stream)) {
    return traced.returns(settle(hipErrorInvalidResourceHandle));
  }
  return traced.returns(hipSuccess);
}

hipError_t hipMalloc(void** ptr, size_t size) {
  const ApiArg args[] = {{"ptr", "void**", &ptr, ArgFormat::kPointer},
                         {"size", "size_t", &size, ArgFormat::kUint64}};
  TracedCall traced(hipsim::kApiMalloc, args);
  const int device = currentDevice();
  if (const hipError_t status = begin(Call::kMalloc, device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  // A null output fails; a 0-byte size then yields a null device pointer without touching the
  // allocation map.
  if (ptr == nullptr) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  *ptr = size == 0 ? nullptr : Machine::instance().allocate(device, size);
  return traced.returns(hipSuccess);
}

hipError_t hipFree(void* ptr) {
  const ApiArg args[] = {{"ptr", "void*", &ptr, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiFree, args);
  // The device of the live allocation holding ptr, so at-device rules match it; any other pointer
  // uses the current device.
  const int device = Machine::instance().allocationDevice(ptr).value_or(currentDevice());
  if (const hipError_t status = begin(Call::kFree, device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  // A null free succeeds once begin() passes; a pointer that is not the start of a live
  // allocation, or was freed already, fails.
  if (ptr != nullptr && !Machine::instance().release(ptr)) {
    return traced.returns(settle(hipErrorInvalidDevicePointer));
  }
  return traced.returns(hipSuccess);
}

hipError_t hipMemcpy(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind) {
  const ApiArg args[] = {{"dst", "void*", &dst, ArgFormat::kPointer},
                         {"src", "const void*", &src, ArgFormat::kPointer},
                         {"sizeBytes", "size_t", &sizeBytes, ArgFormat::kUint64},
                         {"kind", "hipMemcpyKind", &kind, ArgFormat::kCopyKind}};
  TracedCall traced(hipsim::kApiMemcpy, args);
  // The null stream puts the copy on the current device's queue, and Call::kMemcpy makes copy()
  // report a synchronize.
  return traced.returns(copy(traced, Call::kMemcpy, dst, src, sizeBytes, kind, nullptr));
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind,
                          hipStream_t stream) {
  const ApiArg args[] = {{"dst", "void*", &dst, ArgFormat::kPointer},
                         {"src", "const void*", &src, ArgFormat::kPointer},
                         {"sizeBytes", "size_t", &sizeBytes, ArgFormat::kUint64},
                         {"kind", "hipMemcpyKind", &kind, ArgFormat::kCopyKind},
                         {"stream", "hipStream_t", &stream, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiMemcpyAsync, args);
  // Unlike hipMemcpy, no synchronize is reported.
  return traced.returns(copy(traced, Call::kMemcpyAsync, dst, src, sizeBytes, kind, stream));
}

hipError_t hipMemset(void* dst, int value, size_t sizeBytes) {
  const ApiArg args[] = {{"dst", "void*", &dst, ArgFormat::kPointer},
                         {"value", "int", &value, ArgFormat::kInt32},
                         {"sizeBytes", "size_t", &sizeBytes, ArgFormat::kUint64}};
  TracedCall traced(hipsim::kApiMemset, args);
  // No synchronize is reported here, unlike hipMemcpy.
  return traced.returns(fill(traced, Call::kMemset, dst, sizeBytes, nullptr));
}

hipError_t hipMemsetAsync(void* dst, int value, size_t sizeBytes, hipStream_t stream) {
  const ApiArg args[] = {{"dst", "void*", &dst, ArgFormat::kPointer},
                         {"value", "int", &value, ArgFormat::kInt32},
                         {"sizeBytes", "size_t", &sizeBytes, ArgFormat::kUint64},
                         {"stream", "hipStream_t", &stream, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiMemsetAsync, args);
  return traced.returns(fill(traced, Call::kMemsetAsync, dst, sizeBytes, stream));
}

hipError_t hipLaunchKernel(const void* function_address, dim3 numBlocks, dim3 dimBlocks,
                           void** args, size_t sharedMemBytes, hipStream_t stream) {
  const ApiArg apiArgs[] = {
      {"function_address", "const void*", &function_address, ArgFormat::kPointer},
      {"numBlocks", "dim3", &numBlocks, ArgFormat::kDim3},
      {"dimBlocks", "dim3", &dimBlocks, ArgFormat::kDim3},
      {"args", "void**", &args, ArgFormat::kPointer},
      {"sharedMemBytes", "size_t", &sharedMemBytes, ArgFormat::kUint64},
      {"stream", "hipStream_t", &stream, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiLaunchKernel, apiArgs);
  int device = currentDevice();
  // As in copy(), the stream status waits until begin() has counted the call and checked the
  // device.
  const hipError_t streamStatus = streamDevice(stream, &device);
  if (const hipError_t status = begin(Call::kLaunchKernel, device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  if (streamStatus != hipSuccess) {
    return traced.returns(settle(streamStatus));
  }
  // Only addresses returned by registerKernel() are accepted; any other function pointer gives
  // hipErrorInvalidDeviceFunction.
  const std::optional<std::uint64_t> kernel = Machine::instance().kernelId(function_address);
  if (!kernel) {
    return traced.returns(settle(hipErrorInvalidDeviceFunction));
  }
  // A zero in any grid or block dimension makes the launch invalid.
  const bool empty = numBlocks.x == 0 || numBlocks.y == 0 || numBlocks.z == 0 || dimBlocks.x == 0 ||
                     dimBlocks.y == 0 || dimBlocks.z == 0;
  // sharedMemBytes must fit the 32-bit field of the reported work.
  if (empty || sharedMemBytes > UINT32_MAX) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  GpuKernel work;
  work.device = device;
  // The stream's own queue, or the null stream's device + 1.
  work.queue = Machine::instance().queue(stream, device);
  work.kernelId = *kernel;
  work.grid = numBlocks;
  work.block = dimBlocks;
  work.sharedMemBytes = static_cast<std::uint32_t>(sharedMemBytes);
  traced.kernel(work);
  return traced.returns(hipSuccess);
}

}  // extern "C"
