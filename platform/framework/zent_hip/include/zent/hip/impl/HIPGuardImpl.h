// The framework's HIP device guard implementation: switches the calling thread's current
// device and switches it back.
//
// Header code, compiled into each user (the device-communicator registry and its tests,
// through zent::cuda::CUDAGuard). Holds no state, so one object may serve any thread.
// Construction and device switches throw zent::Error on failure; uncheckedSetDevice never
// throws, since it runs while a guard is left, and turns failures into warnings.
//
// Failures are located by this header's own function names and lines, so every program that
// compiles the guard in reports them at the same place.
#pragma once

#include <hip/hip_runtime.h>

#include <exception>

#include "zent/core/Device.h"
#include "zent/hip/HIPException.h"
#include "zent/hip/HIPFunctions.h"
#include "zent/util/Exception.h"

namespace zent::cuda::impl {

class CUDAGuardImpl {
 public:
  static constexpr DeviceType static_type = DeviceType::CUDA;

  CUDAGuardImpl() = default;

  // Only HIP GPUs, the type CUDA, can be guarded here.
  explicit CUDAGuardImpl(DeviceType t) {
    ZENT_CHECK(t == DeviceType::CUDA, "CUDAGuardImpl initialized with non-CUDA DeviceType: ", t);
  }

  DeviceType type() const noexcept { return DeviceType::CUDA; }

  // Makes d current; returns the device current before.
  Device exchangeDevice(Device d) const {
    return Device(DeviceType::CUDA, ExchangeDevice(d.index()));
  }

  // The calling thread's current device, for a guard that only records it (index -1). The
  // log capture is made just before the query, so the check reports what the query left.
  // A failed query throws; nothing was switched yet, so there is nothing to restore.
  Device getDevice() const {
    DeviceIndex device = -1;
    ZENT_HIP_CHECK(GetDevice(&device));
    return Device(DeviceType::CUDA, device);
  }

  // Makes d current without ever throwing: it restores the device while a guard is left,
  // possibly while an exception is already passing through, so a second one would end the
  // process. Every failure becomes a warning instead.
  //
  // The switch goes through MaybeSetDevice, whose status comes back rather than being
  // thrown, so the usual failure costs no exception.
  //
  // A failed switch also stays behind as the thread's pending HIP error. It is cleared here,
  // or the next unrelated call that reads the pending error would report it as its own, far
  // from where it happened.
  void uncheckedSetDevice(Device d) const noexcept {
    try {
      const hipError_t err = MaybeSetDevice(d.index());
      if (err == hipSuccess) {
        return;
      }
      static_cast<void>(hipGetLastError());
      // hipGetErrorString may give a null text; the joiner stops there, so the warning then
      // carries the bare prefix.
      ZENT_WARN("CUDA warning: ", hipGetErrorString(err));
    } catch (const std::exception& e) {
      ZENT_WARN("uncheckedSetDevice() ignoring error: ", e.what());
    } catch (...) {
      ZENT_WARN("uncheckedSetDevice() ignoring unknown error");
    }
  }
};

}  // namespace zent::cuda::impl
