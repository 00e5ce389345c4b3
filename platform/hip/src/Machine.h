// The state of the simulated GPU machine shared by the runtime calls and the test controls.
//
// One process-wide Machine, created on first use from SIM_GPU_COUNT. Its members are guarded
// by mutex_; the per-thread current device and pending error live in ThreadState, which a
// reset() invalidates for every thread through the generation number. Streams are kept until
// the process ends, so a handle never dangles.
#pragma once

#include <hip/hip_runtime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/hip_control.h"

struct ihipStream_t {
  int device;
  unsigned int flags;
};

namespace hipsim::detail {

inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::kLaunchKernel) + 1;

struct ThreadState {
  std::uint64_t generation = 0;
  int device = 0;
  hipError_t pending = hipSuccess;
};

// The calling thread's state, cleared first if the machine was reset since its last use.
ThreadState& threadState() noexcept;

// Records a failed status as the calling thread's pending error and returns it.
hipError_t settle(hipError_t status) noexcept;

class Machine {
 public:
  static Machine& instance() noexcept;

  // Counts one call of `call` acting on `device` and returns the failure injected for it,
  // or hipSuccess.
  hipError_t enter(Call call, int device) noexcept;
  void countOnly(Call call) noexcept;

  void reset() noexcept;
  bool setDeviceCount(int n) noexcept;
  int deviceCount() noexcept;
  bool properties(int device, hipDeviceProp_t* out) noexcept;
  bool setProperties(int device, const hipDeviceProp_t& prop) noexcept;
  void failAtDevice(Call call, int device, hipError_t status) noexcept;
  void failNext(Call call, int times, hipError_t status) noexcept;
  void setVersions(std::optional<int> runtime, std::optional<int> driver) noexcept;
  int runtimeVersion() noexcept;
  int driverVersion() noexcept;
  std::uint64_t callCount(Call call) noexcept;
  hipStream_t createStream(int device, unsigned int flags) noexcept;
  // What the stream was created with; nullopt for a handle this machine did not make.
  std::optional<ihipStream_t> stream(hipStream_t stream) noexcept;
  std::size_t streamCount() noexcept;

  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

 private:
  struct AtDevice {
    Call call;
    int device;
    hipError_t status;
  };
  struct Next {
    int remaining = 0;
    hipError_t status = hipSuccess;
  };

  Machine() noexcept;
  void resetLocked() noexcept;

  std::mutex mutex_;
  std::vector<hipDeviceProp_t> props_;                  // guarded by mutex_
  std::vector<AtDevice> atDevice_;                      // guarded by mutex_
  std::array<Next, kCallKinds> next_{};                 // guarded by mutex_
  std::array<std::uint64_t, kCallKinds> counts_{};      // guarded by mutex_
  int runtimeVersion_ = 0;                              // guarded by mutex_
  int driverVersion_ = 0;                               // guarded by mutex_
  std::vector<std::unique_ptr<ihipStream_t>> streams_;  // guarded by mutex_
  std::atomic<std::uint64_t> generation_{1};
};

// The properties a device of the simulated machine starts with; distinct per index.
hipDeviceProp_t defaultProperties(int device) noexcept;

}  // namespace hipsim::detail
