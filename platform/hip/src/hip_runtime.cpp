// The simulated runtime calls. Each one is counted, may meet an injected failure, and
// leaves a failure as the calling thread's pending error.
#include <hip/hip_runtime.h>

#include "Machine.h"
#include "TracedCall.h"

using hipsim::ApiArg;
using hipsim::ArgFormat;
using hipsim::Call;
using hipsim::detail::Machine;
using hipsim::detail::settle;
using hipsim::detail::threadState;
using hipsim::detail::TracedCall;

namespace {

// The calling thread's current device; within this file only a successful hipSetDevice changes it.
int currentDevice() { return threadState().device; }

// The status of a call that needs at least one GPU on the machine.
hipError_t deviceStatus(int device) {
  // No GPUs outranks a bad ordinal: with count 0 every device gives hipErrorNoDevice. With count
  // 2, devices 0 and 1 pass, while -1 and 2 give hipErrorInvalidDevice.
  const int count = Machine::instance().deviceCount();
  if (count == 0) {
    return hipErrorNoDevice;
  }
  return device >= 0 && device < count ? hipSuccess : hipErrorInvalidDevice;
}

// A version query leaves *out as it was when it fails.
hipError_t versionQuery(Call call, int (Machine::*version)() noexcept, int* out) {
  // The injected failure is checked first, so it wins over a null out pointer; the member pointer
  // picks which of Machine's versions is read.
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
  const ApiArg args[] = {{"count", "int*", &count, ArgFormat::kPointer}};
  // The argument list is built before the TracedCall so the trace can refer to the parameters;
  // each status-returning call passes its result through traced.returns.
  TracedCall traced(hipsim::kApiGetDeviceCount, args, false);
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDeviceCount, currentDevice());
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  if (count == nullptr) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  *count = Machine::instance().deviceCount();
  // *count is written even when it is 0, so a caller that gets hipErrorNoDevice still reads a
  // count of 0.
  return traced.returns(settle(*count == 0 ? hipErrorNoDevice : hipSuccess));
}

hipError_t hipGetDevicePropertiesR0600(hipDeviceProp_t* prop, int device) {
  const ApiArg args[] = {{"prop", "hipDeviceProp_t*", &prop, ArgFormat::kPointer},
                         {"deviceId", "int", &device, ArgFormat::kInt32}};
  TracedCall traced(hipsim::kApiGetDevicePropertiesR0600, args, false);
  // Unlike the other queries, enter receives the requested device rather than the thread's current
  // one.
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDeviceProperties, device);
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  // Checks run in a fixed order: injected failure, then null record, then device validity. A null
  // record with a bad device therefore reports hipErrorInvalidValue.
  if (prop == nullptr) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  Machine::instance().properties(device, prop);
  return traced.returns(hipSuccess);
}

hipError_t hipGetDevice(int* device) {
  const ApiArg args[] = {{"deviceId", "int*", &device, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiGetDevice, args, false);
  if (const hipError_t injected = Machine::instance().enter(Call::kGetDevice, currentDevice());
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  if (device == nullptr) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  // With no GPUs this fails even though the thread still has a stored device; that device is left
  // unread.
  if (Machine::instance().deviceCount() == 0) {
    return traced.returns(settle(hipErrorNoDevice));
  }
  *device = currentDevice();
  return traced.returns(hipSuccess);
}

hipError_t hipSetDevice(int device) {
  const ApiArg args[] = {{"deviceId", "int", &device, ArgFormat::kInt32}};
  TracedCall traced(hipsim::kApiSetDevice, args, false);
  // enter gets the requested device, not the current one. The thread's device changes only after
  // both checks pass, so a failed call leaves it as it was.
  if (const hipError_t injected = Machine::instance().enter(Call::kSetDevice, device);
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  threadState().device = device;
  return traced.returns(hipSuccess);
}

hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned int flags) {
  const ApiArg args[] = {{"stream", "hipStream_t*", &stream, ArgFormat::kPointer},
                         {"flags", "unsigned int", &flags, ArgFormat::kUint32}};
  TracedCall traced(hipsim::kApiStreamCreateWithFlags, args);
  // Read once so the injection, the validity check and the new stream all use the same device.
  const int device = currentDevice();
  if (const hipError_t injected = Machine::instance().enter(Call::kStreamCreateWithFlags, device);
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  // Only the hipStreamNonBlocking bit may be set: flags 0 or hipStreamNonBlocking pass, and any
  // other bit gives hipErrorInvalidValue.
  if (stream == nullptr || (flags & ~static_cast<unsigned int>(hipStreamNonBlocking)) != 0) {
    return traced.returns(settle(hipErrorInvalidValue));
  }
  if (const hipError_t status = deviceStatus(device); status != hipSuccess) {
    return traced.returns(settle(status));
  }
  *stream = Machine::instance().createStream(device, flags);
  return traced.returns(hipSuccess);
}

hipError_t hipDeviceSynchronize(void) {
  TracedCall traced(hipsim::kApiDeviceSynchronize);
  const int device = currentDevice();
  if (const hipError_t injected = Machine::instance().enter(Call::kDeviceSynchronize, device);
      injected != hipSuccess) {
    return traced.returns(settle(injected));
  }
  const hipError_t status = deviceStatus(device);
  if (status == hipSuccess) {
    // The traced synchronize step runs only for a valid device; unlike most calls, success also
    // goes through settle here.
    traced.synchronize();
  }
  return traced.returns(settle(status));
}

hipError_t hipRuntimeGetVersion(int* runtimeVersion) {
  const ApiArg args[] = {{"runtimeVersion", "int*", &runtimeVersion, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiRuntimeGetVersion, args, false);
  return traced.returns(
      versionQuery(Call::kRuntimeGetVersion, &Machine::runtimeVersion, runtimeVersion));
}

hipError_t hipDriverGetVersion(int* driverVersion) {
  const ApiArg args[] = {{"driverVersion", "int*", &driverVersion, ArgFormat::kPointer}};
  TracedCall traced(hipsim::kApiDriverGetVersion, args, false);
  return traced.returns(
      versionQuery(Call::kDriverGetVersion, &Machine::driverVersion, driverVersion));
}

hipError_t hipGetLastError(void) {
  TracedCall traced(hipsim::kApiGetLastError, false);
  // Uses countOnly instead of enter, so this call's result never comes from an injection check.
  Machine::instance().countOnly(Call::kGetLastError);
  hipsim::detail::ThreadState& state = threadState();
  const hipError_t pending = state.pending;
  // Reading clears the error, so a second call with no failing call in between returns hipSuccess.
  state.pending = hipSuccess;
  return traced.returns(pending);
}

const char* hipGetErrorString(hipError_t error) {
  const ApiArg args[] = {{"hipError", "hipError_t", &error, ArgFormat::kInt32}};
  TracedCall traced(hipsim::kApiGetErrorString, args, false);
  // An injected failure yields nullptr; it is neither settled nor passed through traced.returns,
  // so no pending error is left.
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
  // Reached for any code the switch does not list.
  return "unrecognized error code";
}

}  // extern "C"
