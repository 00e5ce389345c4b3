/*
 * Answers whether this process can use a GPU: one HIP device-count query, run once under a
 * once-flag, fixes the answer; the CUDA side always answers false.
 */
#include "DeviceUtil.h"

#include <hip/hip_runtime.h>

#include <mutex>

namespace libtessel {

bool isAMDGpuAvailable() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    int count = 0;
    available = hipGetDeviceCount(&count) == hipSuccess && count > 0;
  });
  return available;
}

bool isCUDAGpuAvailable() { return false; }

bool isGpuAvailable() {
  const bool amd = isAMDGpuAvailable();
  const bool cuda = isCUDAGpuAvailable();
  return amd || cuda;
}

}  // namespace libtessel
