// The distributed library's side of the device-communicator registry: one registry per
// device, created on first use and kept until the process ends.
#include <quill/csrc/distributed/zentd/symm_mem/nccl_devcomm_manager.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zentd::symmetric_memory {

NCCLDevCommManager::NCCLDevCommManager(const zent::Device& device) : device_(device) {}

// The capture-setup stream stays with the runtime, which outlives every registry.
NCCLDevCommManager::~NCCLDevCommManager() = default;

NCCLDevCommManager& NCCLDevCommManager::get(zent::Device device) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::unique_ptr<NCCLDevCommManager>> registries;
  std::lock_guard<std::mutex> lock(mutex);
  auto& registry = registries[{static_cast<int>(device.type()), static_cast<int>(device.index())}];
  if (registry == nullptr) {
    registry = std::make_unique<NCCLDevCommManager>(device);
  }
  return *registry;
}

}  // namespace zentd::symmetric_memory
