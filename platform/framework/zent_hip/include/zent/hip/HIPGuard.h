// A scope on a HIP GPU: entering makes the device current, leaving restores the device that
// was current before.
//
// Used by the device-communicator registry and its tests. One guard belongs to the thread
// that made it. Entering throws zent::Error for a device that is not of type CUDA or a failed
// switch; leaving never throws (a failed restore is a warning).
#pragma once

#include "zent/core/Device.h"
#include "zent/hip/impl/HIPGuardImpl.h"

namespace zent::cuda {

class CUDAGuard {
 public:
  // Index -1 keeps the current device and only records it.
  explicit CUDAGuard(Device device)
      : impl_(device.type()),
        original_(device.has_index() ? impl_.exchangeDevice(device) : impl_.getDevice()) {}
  explicit CUDAGuard(DeviceIndex index) : CUDAGuard(Device(DeviceType::CUDA, index)) {}
  ~CUDAGuard() { impl_.uncheckedSetDevice(original_); }

  CUDAGuard(const CUDAGuard&) = delete;
  CUDAGuard& operator=(const CUDAGuard&) = delete;

  Device original_device() const noexcept { return original_; }

 private:
  impl::CUDAGuardImpl impl_;
  Device original_;
};

}  // namespace zent::cuda
