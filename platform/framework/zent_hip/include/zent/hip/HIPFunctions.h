// The framework's HIP device calls: the GPU count and the calling thread's current device.
//
// Thin layers over the HIP runtime; the current device belongs to the calling thread.
#pragma once

#include <hip/hip_runtime.h>

#include "zent/core/Device.h"

namespace zent::cuda {

// The number of GPUs; 0 when the runtime finds none or the query fails (its pending error
// is then cleared). A count beyond the index range is capped there.
DeviceIndex device_count() noexcept;

// Stores the current device in *device on success.
hipError_t GetDevice(DeviceIndex* device);

// Makes `device` current and returns the device current before. Throws zent::Error when the
// query or the switch fails.
DeviceIndex ExchangeDevice(DeviceIndex device);

// Makes `device` current; a failure is returned, never thrown.
hipError_t MaybeSetDevice(DeviceIndex device);

}  // namespace zent::cuda
