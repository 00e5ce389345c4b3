// Test controls of the simulated HIP runtime: the machine's shape, injected failures,
// version values and call counters.
//
// Only tests include this header (target `tessel::hip_control`); the system never does.
// All controls are thread-safe and never throw. reset() restores the machine that
// SIM_GPU_COUNT describes, clears failures, counters and version settings, destroys no
// stream handle, and makes every thread's current device 0 with no pending error.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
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
};

// Devices beyond this count are refused by setDeviceCount.
inline constexpr int kMaxDevices = 64;

// Re-reads SIM_GPU_COUNT and restores everything to its starting state.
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

}  // namespace hipsim
