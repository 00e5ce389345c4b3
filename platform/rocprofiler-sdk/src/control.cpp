// The test controls of the simulated SDK.
#include "sim/rocprofiler_control.h"

#include <cstring>

#include "Agents.h"
#include "BufferStore.h"
#include "Counters.h"
#include "HipApiTable.h"
#include "HipTracer.h"
#include "PlacedArguments.h"
#include "Sdk.h"

namespace rocprofsim {

using detail::BufferStore;
using detail::Sdk;

std::optional<std::uint32_t> hipOperation(std::string_view name) noexcept {
  return detail::hipOperationNumber(name);
}

void reset() noexcept { Sdk::instance().reset(); }

// An unknown function name is ignored, so no failure is armed and no error is reported; otherwise
// the SDK fails the `nth` call of that function with `status`, `times` times.
void failCall(std::string_view function, unsigned nth, rocprofiler_status_t status,
              unsigned times) noexcept {
  if (const std::optional<detail::Fn> fn = detail::functionByName(function)) {
    Sdk::instance().failCall(*fn, nth, status, times);
  }
}

void removeOperationName(std::string_view name) noexcept {
  Sdk::instance().removeOperationName(name);
}

void setCallbackKindCount(std::size_t count) noexcept {
  Sdk::instance().setCallbackKindCount(count);
}

void setNullStatusStrings(bool on) noexcept { Sdk::instance().setNullStatusStrings(on); }

void setAgentRecordVersion(rocprofiler_agent_version_t version) noexcept {
  detail::setReportedAgentVersion(version);
}

void setAgents(std::optional<std::vector<rocprofiler_agent_v0_t>> agents) noexcept {
  detail::overrideAgents(std::move(agents));
}

std::vector<rocprofiler_agent_v0_t> agents() { return detail::currentAgents(); }

std::uint64_t agentId(int device) noexcept { return detail::agentHandle(device); }

void enableDiscovery(bool on) noexcept { Sdk::instance().enableDiscovery(on); }

void setDelivery(Delivery mode, unsigned lateFlushes) noexcept {
  BufferStore::instance().setDelivery(mode, lateFlushes);
}

void setDeliveryDelay(std::chrono::milliseconds delay) noexcept {
  BufferStore::instance().setDeliveryDelay(delay);
}

namespace {

// Copies the raw bytes of `value` into the argument's storage and keeps `text` as its printed
// form, so the tracer can show both; `size` must not exceed the storage array or memcpy writes
// past it.
Arg make(std::string name, std::string type, const void* value, std::size_t size,
         std::string text) {
  Arg arg;
  arg.name = std::move(name);
  arg.type = std::move(type);
  std::memcpy(arg.storage.data(), value, size);
  arg.size = size;
  arg.text = std::move(text);
  return arg;
}

// The buffer holds "0x" plus at most 16 hex digits and the terminator, 19 chars, so 24 never
// truncates a 64-bit address.
std::string hex(const void* value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
  return text;
}

}  // namespace

Arg Arg::u32(std::string name, std::uint32_t value) {
  return make(std::move(name), "unsigned int", &value, sizeof(value), std::to_string(value));
}

Arg Arg::i32(std::string name, std::int32_t value) {
  return make(std::move(name), "int", &value, sizeof(value), std::to_string(value));
}

Arg Arg::u64(std::string name, std::uint64_t value) {
  return make(std::move(name), "size_t", &value, sizeof(value), std::to_string(value));
}

// The stored bytes are the pointer value itself, not what it points to, so the traced argument
// reads back as that address.
Arg Arg::pointer(std::string name, const void* value) {
  return make(std::move(name), "void*", &value, sizeof(value), hex(value));
}

Arg Arg::stream(std::string name, hipStream_t value) {
  return make(std::move(name), "hipStream_t", &value, sizeof(value), hex(value));
}

// The three values are stored back to back as 12 bytes; for example, 64, 1, 1 gives the text "{64,
// 1, 1}".
Arg Arg::dim3(std::string name, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  const std::uint32_t value[3] = {x, y, z};
  return make(std::move(name), "dim3", value, sizeof(value),
              "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}");
}

// The three extents are stored as 24 bytes, in width, height, depth order, matching the text.
Arg Arg::extent(std::string name, std::uint64_t w, std::uint64_t h, std::uint64_t d) {
  const std::uint64_t value[3] = {w, h, d};
  return make(std::move(name), "hipExtent", value, sizeof(value),
              "{" + std::to_string(w) + ", " + std::to_string(h) + ", " + std::to_string(d) + "}");
}

// Only the kernel fields are set; the copy fields keep GpuWork's defaults and are not read for a
// kernel item.
GpuWork GpuWork::kernel(int device, std::uint64_t kernelId, std::array<std::uint32_t, 3> grid,
                        std::array<std::uint32_t, 3> block, hipStream_t stream) {
  GpuWork work;
  work.kind = Kind::kKernel;
  work.device = device;
  work.kernelId = kernelId;
  work.grid = grid;
  work.block = block;
  work.stream = stream;
  return work;
}

GpuWork GpuWork::copy(int device, rocprofiler_memory_copy_operation_t direction,
                      std::uint64_t bytes) {
  GpuWork work;
  work.kind = Kind::kCopy;
  work.device = device;
  work.direction = direction;
  work.bytes = bytes;
  return work;
}

// Passes an empty function, so the `afterEnter` check in the full overload skips it.
std::uint64_t perform(std::uint32_t op, const std::vector<Arg>& args,
                      const std::vector<GpuWork>& work, std::int32_t result) {
  return perform(op, args, work, result, {});
}

// Drives one simulated HIP call through the tracer in a fixed order: enter, then `afterEnter`,
// then each work item in the given order, then exit with `result`. The ApiArg entries point into
// `args` and `values`, which both live until this function returns, so they stay valid for every
// tracer step.
std::uint64_t perform(std::uint32_t op, const std::vector<Arg>& args,
                      const std::vector<GpuWork>& work, std::int32_t result,
                      const std::function<void()>& afterEnter) {
  const detail::PlacedArguments values(args);
  std::vector<hipsim::ApiArg> apiArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    apiArgs.push_back(hipsim::ApiArg{args[i].name.c_str(), args[i].type.c_str(), values.value(i),
                                     hipsim::ArgFormat::kUint64, args[i].text.c_str()});
  }
  hipsim::ApiCall call;
  call.op = op;
  call.args = apiArgs.data();
  call.argCount = apiArgs.size();
  detail::HipTracer& tracer = detail::HipTracer::instance();
  tracer.enter(call);
  // Runs while the call is entered but before its GPU work, so a test can start or stop contexts
  // in the middle of a call.
  if (afterEnter) {
    afterEnter();
  }
  for (const GpuWork& item : work) {
    if (item.kind == GpuWork::Kind::kKernel) {
      hipsim::GpuKernel kernel;
      kernel.device = item.device;
      kernel.queue = hipsim::streamQueue(item.stream, item.device);
      kernel.kernelId = item.kernelId;
      kernel.grid = ::dim3(item.grid[0], item.grid[1], item.grid[2]);
      kernel.block = ::dim3(item.block[0], item.block[1], item.block[2]);
      tracer.kernel(call, kernel);
    } else {
      // Maps the copy direction to device ids, with -1 standing for the host side. Host-to-device
      // gives src -1 and dst device; device-to-host gives src device and dst -1; device-to-device
      // puts the device on both sides; any other direction leaves both at -1.
      const bool fromDevice = item.direction == ROCPROFILER_MEMORY_COPY_DEVICE_TO_HOST ||
                              item.direction == ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE;
      const bool toDevice = item.direction == ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE ||
                            item.direction == ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE;
      hipsim::GpuCopy copy;
      copy.srcDevice = fromDevice ? item.device : -1;
      copy.dstDevice = toDevice ? item.device : -1;
      copy.bytes = item.bytes;
      tracer.copy(call, copy);
    }
  }
  // The result is set only after all work items, so it is the value the exit step sees.
  call.result = result;
  tracer.exit(call);
  // Returns the correlation id the call holds after exit.
  return call.correlationId;
}

// An unknown function name counts as zero calls rather than an error.
std::uint64_t callCount(std::string_view function) noexcept {
  const std::optional<detail::Fn> fn = detail::functionByName(function);
  return fn ? detail::total(*fn) : 0;
}

// Each value is read on its own, not under one lock, so a call running concurrently can make them
// disagree. `recordsPending` comes from the buffer store's current state; the others are running
// totals.
Counters counters() noexcept {
  Counters c;
  c.apiCallbacks = detail::total(detail::Event::kApiCallbacks);
  c.dispatchCallbacks = detail::total(detail::Event::kDispatchCallbacks);
  c.codeObjectCallbacks = detail::total(detail::Event::kCodeObjectCallbacks);
  c.bufferCallbacks = detail::total(detail::Event::kBufferCallbacks);
  c.recordsDelivered = detail::total(detail::Event::kRecordsDelivered);
  c.recordsPending = BufferStore::instance().pendingRecords();
  c.recordsLost = detail::total(detail::Event::kRecordsLost);
  return c;
}

// Counts the current snapshot plus those replaced but still held back by a pin.
std::size_t liveSnapshots() noexcept { return Sdk::instance().liveSnapshots(); }

}  // namespace rocprofsim
