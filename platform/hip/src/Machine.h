// The state of the simulated GPU machine shared by the runtime calls and the test controls.
//
// One process-wide Machine, created on first use from SIM_GPU_COUNT and never destroyed, so
// HIP calls made while the process exits still find it. Its members are guarded by mutex_,
// but calls find their stream without it (streams are published in a table and never freed,
// a destroyed flag is read atomically); the per-thread current device and pending error live
// in ThreadState, which a reset() invalidates for every thread through the generation number.
// Streams, allocations and registered kernels are kept across resets; streams and kernels
// until the process ends, so a handle or a kernel's function address never dangles.
//
// A forked child starts afresh: a parent thread may have held mutex_, or been changing the
// allocation map, at the fork. The child gets a fresh lock and no allocation (the parent's
// device pointers are unknown to it); its streams and kernels stay.
#pragma once

#include <hip/hip_runtime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/fork_kept.h"
#include "sim/hip_control.h"

struct ihipStream_t {
  int device;
  unsigned int flags;
  std::uint64_t queue;
  bool destroyed;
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
  // False for a handle this machine did not make or destroyed already.
  bool destroyStream(hipStream_t stream) noexcept;
  // The queue of a live stream, or of the device's null stream; 0 when there is none.
  std::uint64_t queue(hipStream_t stream, int device) noexcept;

  // A fresh device address for `size` bytes on `device`; each device has its own range of
  // fake addresses.
  void* allocate(int device, std::size_t size) noexcept;
  // False for an address allocate() did not return or that was freed already.
  bool release(void* ptr) noexcept;
  // The device of the live allocation holding `ptr`; nullopt for any other address.
  std::optional<int> allocationDevice(const void* ptr) noexcept;
  // The device whose address range holds `ptr`, live or not; nullopt for host addresses.
  // Takes no lock.
  static std::optional<int> addressDevice(const void* ptr) noexcept;

  struct Kernel {
    std::string name;
    std::uint64_t id;
  };
  // Registers a kernel (or finds one by name); `added` tells whether it is new. Null when the
  // table is full.
  const Kernel* registerKernel(std::string_view name, bool* added);
  // The id of the kernel whose function address this is; nullopt for any other address.
  // Takes no lock.
  std::optional<std::uint64_t> kernelId(const void* function) const noexcept;
  std::vector<Kernel> kernels();

  void setSplits(std::optional<int> memsetParts, std::optional<int> copyParts) noexcept;
  int memsetParts() const noexcept { return memsetParts_.load(std::memory_order_relaxed); }
  int copyParts() const noexcept { return copyParts_.load(std::memory_order_relaxed); }

  // Runs `body` with mutex_ or the call counters' lock held (a test control).
  void whileLocked(Lock lock, const std::function<void()>& body);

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

  // Start address of each live allocation: its device and size.
  using Allocations = std::map<std::uintptr_t, std::pair<int, std::size_t>>;

  // Streams the lock-free lookup sees; later ones are found under mutex_.
  static constexpr std::size_t kPublishedStreams = std::size_t{1} << 16;

  Machine() noexcept;
  void resetLocked() noexcept;
  // In a forked child, where only the forking thread exists.
  void afterForkInChild();
  // The stream this machine made behind a handle; null for any other handle.
  ihipStream_t* find(hipStream_t stream) noexcept;

  std::mutex mutex_;
  std::vector<hipDeviceProp_t> props_;                  // guarded by mutex_
  std::atomic<int> deviceCount_{0};                     // props_.size(), read without the lock
  std::vector<AtDevice> atDevice_;                      // guarded by mutex_
  std::array<Next, kCallKinds> next_{};                 // guarded by mutex_
  std::atomic<bool> failuresArmed_{false};              // some failure rule exists
  int runtimeVersion_ = 0;                              // guarded by mutex_
  int driverVersion_ = 0;                               // guarded by mutex_
  std::vector<std::unique_ptr<ihipStream_t>> streams_;  // guarded by mutex_
  // The first kPublishedStreams of streams_, written under mutex_ before the count.
  std::unique_ptr<std::atomic<ihipStream_t*>[]> publishedStreams_;
  std::atomic<std::size_t> publishedCount_{0};
  std::uint64_t nextQueue_ = 0;  // guarded by mutex_
  Allocations allocations_;      // guarded by mutex_
  // What forked children took out of allocations_, each nested child's too.
  hipsim::ForkKept<Allocations> abandonedAllocations_;
  std::array<std::uintptr_t, kMaxDevices> nextOffset_{};  // guarded by mutex_
  // Slot addresses are the kernels' function addresses. Slots below kernelCount_ are written
  // once, under mutex_, before the count that publishes them.
  std::unique_ptr<Kernel[]> kernels_;
  std::atomic<std::size_t> kernelCount_{0};
  std::atomic<int> memsetParts_{1};
  std::atomic<int> copyParts_{0};
  std::atomic<std::uint64_t> generation_{1};
};

// The properties a device of the simulated machine starts with; distinct per index.
hipDeviceProp_t defaultProperties(int device) noexcept;

}  // namespace hipsim::detail
