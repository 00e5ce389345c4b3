// The simulated runtime calls. Each one is counted, may meet an injected failure, and
// leaves a failure as the calling thread's pending error.
#include <hip/hip_runtime.h>

#include "Machine.h"

using hipsim::Call;
using hipsim::detail::Machine;
using hipsim::detail::settle;
using hipsim::detail::threadState;

namespace {

int currentDevice() { return threadState().device; }

// The status of a call that needs at least one GPU on the machine.
hipError_t deviceStatus(int device) {
  const int count = Machine::instance().deviceCount();
  if (count == 0) {
    return hipErrorNoDevice;
  }
  return device >= 0 && device < count ? hipSuccess : hipErrorInvalidDevice;
}

// A version query leaves *out as it was when it fails.
hipError_t versionQuery(Call call, int (Machine::*version)() noexcept, int* out) {
  if (const hipError_t injected = Machine::instance().enter(call, currentDevice());
      injected != hipSuccess) {
    return settle(injected);
  }
  if (out == nullptr) {
    return settle(hipErrorInvalidValue);
  }
  *out = (Machine::instance().*version)();
  return hipSuccess;
}

}  // namespace

extern "C" {

hipError_t hipGetDeviceCount(int* count) {
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDeviceCount, currentDevice());
      injected != hipSuccess) {
    return settle(injected);
  }
  if (count == nullptr) {
    return settle(hipErrorInvalidValue);
  }
  *count = Machine::instance().deviceCount();
  return settle(*count == 0 ? hipErrorNoDevice : hipSuccess);
}

hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_t* prop, int device) {
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDeviceProperties, device);
      injected != hipSuccess) {
    return settle(injected);
  }
  if (prop == nullptr) {
    return settle(hipErrorInvalidValue);
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return settle(status);
  }
  Machine::instance().properties(device, prop);
  return hipSuccess;
}

hipError_t hipGetDevice(int* device) {
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDevice, currentDevice());
      injected != hipSuccess) {
    return settle(injected);
  }
  if (device == nullptr) {
    return settle(hipErrorInvalidValue);
  }
  if (Machine::instance().deviceCount() == 0) {
    return settle(hipErrorNoDevice);
  }
  *device = currentDevice();
  return hipSuccess;
}

hipError_t hipSetDevice(int device) {
  if (const hipError_t injected = Machine::instance().enter(Call::kSetDevice, device);
      injected != hipSuccess) {
    return settle(injected);
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return settle(status);
  }
  threadState().device = device;
  return hipSuccess;
}

hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned int flags) {
  const int device = currentDevice();
  if (const hipError_t injected = Machine::instance().enter(Call::kStreamCreateWithFlags, device);
      injected != hipSuccess) {
    return settle(injected);
  }
  if (stream == nullptr || (flags & ~static_cast<unsigned int>(hipStreamNonBlocking)) != 0) {
    return settle(hipErrorInvalidValue);
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return settle(status);
  }
  *stream = Machine::instance().createStream(device, flags);
  return hipSuccess;
}

hipError_t hipDeviceSynchronize(void) {
  const int device = currentDevice();
  if (const hipError_t injected = Machine::instance().enter(Call::kDeviceSynchronize, device);
      injected != hipSuccess) {
    return settle(injected);
  }
  return settle(deviceStatus(device));
}

hipError_t hipRuntimeGetVersion(int* runtimeVersion) {
  return versionQuery(Call::kRuntimeGetVersion, &Machine::runtimeVersion, runtimeVersion);
}

hipError_t hipDriverGetVersion(int* driverVersion) {
  return versionQuery(Call::kDriverGetVersion, &Machine::driverVersion, driverVersion);
}

hipError_t hipGetLastError(void) {
  Machine::instance().countOnly(Call::kGetLastError);
  hipsim::detail::ThreadState& state = threadState();
  const hipError_t pending = state.pending;
  state.pending = hipSuccess;
  return pending;
}

const char* hipGetErrorString(hipError_t error) {
  if (Machine::instance().enter(Call::kGetErrorString, currentDevice()) != hipSuccess) {
    return nullptr;
  }
  switch (error) {
    case hipSuccess:
      return "no error";
    case hipErrorInvalidValue:
      return "invalid argument";
    case hipErrorOutOfMemory:
      return "out of memory";
    case hipErrorNotInitialized:
      return "initialization error";
    case hipErrorNoDevice:
      return "no GPU device is detected";
    case hipErrorInvalidDevice:
      return "invalid device ordinal";
    case hipErrorInvalidDevicePointer:
      return "invalid device pointer";
    case hipErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case hipErrorInvalidDeviceFunction:
      return "invalid device function";
    case hipErrorInvalidResourceHandle:
      return "invalid resource handle";
    case hipErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

}  // extern "C"
