// The installed trace hook and the runtime facts the simulated SDK reads.
#include <atomic>

#include "Machine.h"
#include "TracedCall.h"

namespace hipsim {
namespace {

// The release store in setTraceHook() pairs with the acquire load in traceHook(), so a hook built
// before installation is seen complete.
std::atomic<TraceHook*> gHook{nullptr};

}  // namespace

void setTraceHook(TraceHook* hook) noexcept { gHook.store(hook, std::memory_order_release); }

void forEachKernel(void (*visit)(std::uint64_t kernelId, const char* name, void* data),
                   void* data) {
  // Iterates a copy, so visit runs without the machine's lock and kernels registered meanwhile are
  // not visited.
  for (const detail::Machine::Kernel& kernel : detail::Machine::instance().kernels()) {
    visit(kernel.id, kernel.name.c_str(), data);
  }
}

std::uint64_t streamQueue(hipStream_t stream, int device) noexcept {
  return detail::Machine::instance().queue(stream, device);
}

int simulatedDeviceCount() noexcept { return detail::Machine::instance().deviceCount(); }

namespace detail {

TraceHook* traceHook() noexcept { return gHook.load(std::memory_order_acquire); }

const void* registerKernel(std::string_view name) {
  bool added = false;
  const Machine::Kernel* kernel = Machine::instance().registerKernel(name, &added);
  // Only a first registration is reported, and only after the machine's lock has been released.
  if (added) {
    if (TraceHook* hook = traceHook()) {
      hook->kernelRegistered(kernel->id, kernel->name.c_str());
    }
  }
  return kernel;
}

}  // namespace detail
}  // namespace hipsim
