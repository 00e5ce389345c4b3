/*
 * Wraps the HIP runtime's device count and current-device calls, converting between its int
 * indices and DeviceIndex.
 */
#include "zent/hip/HIPFunctions.h"

#include <algorithm>
#include <limits>

#include "zent/hip/HIPException.h"

namespace zent::cuda {

DeviceIndex device_count() noexcept {
  int count = 0;
  if (hipGetDeviceCount(&count) != hipSuccess) {
    static_cast<void>(hipGetLastError());
    return 0;
  }
  // Clamping keeps the cast in range: a count above DeviceIndex's maximum becomes that maximum.
  return static_cast<DeviceIndex>(
      std::clamp(count, 0, int{std::numeric_limits<DeviceIndex>::max()}));
}

hipError_t GetDevice(DeviceIndex* device) {
  int current = 0;
  const hipError_t status = hipGetDevice(&current);
  // On failure *device is left as it was.
  if (status == hipSuccess) {
    *device = static_cast<DeviceIndex>(current);
  }
  return status;
}

DeviceIndex ExchangeDevice(DeviceIndex device) {
  DeviceIndex previous = -1;
  // A failed query throws before any switch is attempted.
  ZENT_HIP_CHECK(GetDevice(&previous));
  if (device != previous) {
    ZENT_HIP_CHECK(hipSetDevice(device));
  }
  return previous;
}

hipError_t MaybeSetDevice(DeviceIndex device) { return hipSetDevice(device); }

}  // namespace zent::cuda
