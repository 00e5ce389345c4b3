/*
 * Exposes the simulated HIP runtime's test controls as free functions, each forwarding to the
 * process-wide Machine singleton, so the settings made here are the ones the runtime calls in
 * hip_runtime.cpp consult. Only deviceProperties, setDeviceName and streamInfo do work of their
 * own. They turn Machine's out-parameter and optional results into optionals, or do a
 * read-modify-write of the property record.
 */
#include "sim/hip_control.h"

#include <algorithm>
#include <cstring>

#include "Machine.h"
#include "TracedCall.h"

namespace hipsim {

using detail::Machine;

void reset() noexcept { Machine::instance().reset(); }

bool setDeviceCount(int n) noexcept { return Machine::instance().setDeviceCount(n); }

int deviceCount() noexcept { return Machine::instance().deviceCount(); }

std::optional<hipDeviceProp_t> deviceProperties(int device) noexcept {
  // Zero-initialised so a failed lookup never hands back uninitialised bytes; on failure the
  // record is dropped and nullopt returned.
  hipDeviceProp_t prop{};
  if (!Machine::instance().properties(device, &prop)) {
    return std::nullopt;
  }
  return prop;
}

bool setDeviceProperties(int device, const hipDeviceProp_t& prop) noexcept {
  return Machine::instance().setProperties(device, prop);
}

bool setDeviceName(int device, std::string_view name) noexcept {
  // Read-modify-write: only the name changes and every other property stays as Machine holds it;
  // an unknown device returns false before anything is written.
  std::optional<hipDeviceProp_t> prop = deviceProperties(device);
  if (!prop) {
    return false;
  }
  // Leaves room for a terminator, so a name as long as the buffer loses its last character. The
  // memset keeps every unused byte zero, so the stored name is always terminated.
  const std::size_t length = std::min(name.size(), sizeof(prop->name) - 1);
  std::memset(prop->name, 0, sizeof(prop->name));
  std::memcpy(prop->name, name.data(), length);
  return setDeviceProperties(device, *prop);
}

void failAtDevice(Call call, int device, hipError_t status) noexcept {
  Machine::instance().failAtDevice(call, device, status);
}

void failNext(Call call, int times, hipError_t status) noexcept {
  Machine::instance().failNext(call, times, status);
}

void setRuntimeVersion(int version) noexcept {
  Machine::instance().setVersions(version, std::nullopt);
}

void setDriverVersion(int version) noexcept {
  Machine::instance().setVersions(std::nullopt, version);
}

std::uint64_t callCount(Call call) noexcept { return Machine::instance().callCount(call); }

std::optional<StreamInfo> streamInfo(hipStream_t stream) noexcept {
  const std::optional<ihipStream_t> found = Machine::instance().stream(stream);
  if (!found) {
    return std::nullopt;
  }
  return StreamInfo{found->device, found->flags};
}

std::size_t streamCount() noexcept { return Machine::instance().streamCount(); }

const void* registerKernel(std::string_view mangledName) {
  return detail::registerKernel(mangledName);
}

std::optional<std::uint64_t> kernelId(const void* function) noexcept {
  return Machine::instance().kernelId(function);
}

std::uint64_t queueId(hipStream_t stream, int device) noexcept {
  return Machine::instance().queue(stream, device);
}

void setMemsetDispatches(int parts) noexcept { Machine::instance().setSplits(parts, std::nullopt); }

void setDeviceCopyDispatches(int parts) noexcept {
  Machine::instance().setSplits(std::nullopt, parts);
}

std::optional<int> allocationDevice(const void* ptr) noexcept {
  return Machine::instance().allocationDevice(ptr);
}

void whileLocked(Lock lock, const std::function<void()>& body) {
  Machine::instance().whileLocked(lock, body);
}

}  // namespace hipsim
