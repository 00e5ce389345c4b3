// Test controls of the simulated HIP runtime: the machine's shape, injected failures,
// version values, call counters, registered kernels and how copies and memsets run.
//
// Only tests include this header (target `tessel::hip_control`); the system never does.
// All controls are thread-safe and never throw. reset() restores the machine that
// SIM_GPU_COUNT describes, clears failures, counters, version and work-splitting settings,
// destroys no stream handle and no allocation, keeps registered kernels (a loaded code
// object stays loaded), and makes every thread's current device 0 with no pending error.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace hipsim {

// The simulated calls, for failure injection and counters.
enum class Call {
  kGetDeviceCount,
  kGetDeviceProperties,
  kGetDevice,
  kSetDevice,
  kStreamCreateWithFlags,
  kDeviceSynchronize,
  kRuntimeGetVersion,
  kDriverGetVersion,
  kGetLastError,
  kGetErrorString,
  kStreamCreate,
  kStreamDestroy,
  kMalloc,
  kFree,
  kMemcpy,
  kMemcpyAsync,
  kMemset,
  kMemsetAsync,
  kLaunchKernel,
};

// Devices beyond this count are refused by setDeviceCount.
inline constexpr int kMaxDevices = 64;

// Re-reads SIM_GPU_COUNT (a bad value ends the process, as at the first call) and restores
// everything to its starting state.
void reset() noexcept;

// Reshapes the machine; new devices get default properties. False if n is outside
// [0, kMaxDevices].
bool setDeviceCount(int n) noexcept;
int deviceCount() noexcept;

// The properties the runtime reports for a device; nullopt for an index outside the machine.
std::optional<hipDeviceProp_t> deviceProperties(int device) noexcept;
// False for an index outside the machine.
bool setDeviceProperties(int device, const hipDeviceProp_t& prop) noexcept;
// Cut to the 255 bytes the record holds. False for an index outside the machine.
bool setDeviceName(int device, std::string_view name) noexcept;

// From now on, `call` fails with `status` whenever it acts on `device`: the index passed
// to it, or for calls without one the calling thread's current device. hipGetLastError
// never fails; a failing hipGetErrorString returns a null pointer.
void failAtDevice(Call call, int device, hipError_t status) noexcept;
// The next `times` calls of `call` fail with `status`.
void failNext(Call call, int times, hipError_t status) noexcept;

void setRuntimeVersion(int version) noexcept;
void setDriverVersion(int version) noexcept;

// How often `call` was made since the last reset, failed calls included.
std::uint64_t callCount(Call call) noexcept;

struct StreamInfo {
  int device;
  unsigned int flags;
};
// What a stream was created with; nullopt for a handle the runtime did not make.
std::optional<StreamInfo> streamInfo(hipStream_t stream) noexcept;
// Streams created since the process started.
std::size_t streamCount() noexcept;

// Registers a device kernel under its (mangled) name, as loading a code object would, and
// returns the host function address to launch it with. Registering a name again returns the
// same address. A loaded rocprofiler-sdk reports each new kernel to its code-object service.
const void* registerKernel(std::string_view mangledName);
// The SDK's id of a registered kernel (ids start at 1); nullopt for an unknown address.
std::optional<std::uint64_t> kernelId(const void* function) noexcept;

// The id of the hardware queue behind a stream (the null stream: the device's own queue);
// 0 for an unknown stream or device.
std::uint64_t queueId(hipStream_t stream, int device) noexcept;

// How many kernel dispatches one memset runs as (1 by default, at least 1), and how many a
// device-to-device copy runs as (0 by default: one memory copy record instead).
void setMemsetDispatches(int parts) noexcept;
void setDeviceCopyDispatches(int parts) noexcept;

// The device an address returned by hipMalloc (or an address inside that allocation)
// belongs to; nullopt for any other address.
std::optional<int> allocationDevice(const void* ptr) noexcept;

// The runtime's locks: the one that guards the machine's state, and the one of the call
// counters' list of threads.
enum class Lock { kMachine, kCallCounters };
// Runs `body` on the calling thread with `lock` held, for tests of what other threads, or a
// child forked meanwhile, do then. `body` must make no HIP call and use no control of this
// header.
void whileLocked(Lock lock, const std::function<void()>& body);

}  // namespace hipsim
