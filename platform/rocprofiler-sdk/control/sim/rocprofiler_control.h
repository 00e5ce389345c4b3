// Test controls of the simulated rocprofiler-sdk: failures, name-table and agent shapes,
// record delivery, HIP operations by number, counters.
//
// Only tests include this header (target `tessel::rocprofiler_control`); the system never
// does. Every control is thread-safe and never throws.
//
// reset() gives a fresh state for the next test: failures, counters, table and agent
// settings, delivery mode (the delivery thread stops) and discovery are cleared; records
// waiting in buffers are dropped undelivered; contexts and buffers created outside a tool's
// initialize are destroyed. A tool is configured once per process, as with the real SDK:
// once configured it stays configured, its contexts and buffers stay with their services and
// running state, and rocprofiler_is_initialized keeps answering 1. A test that needs an
// unconfigured SDK runs in a fresh process. The correlation-id and dispatch-id counters keep
// increasing for the life of the process.
#pragma once

#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rocprofsim {

// HIP runtime API operation numbers of the calls the simulated runtime makes, and a few
// more that tests name. hipOperation() finds any other.
enum HipOp : std::uint32_t {
  kHipLaunchKernel = 84,
  kHipMalloc = 90,
  kHipExtMallocWithFlags = 215,
  kHipMemcpy = 259,
  kHipMemcpyAsync = 260,
  kHipMemcpyHtoD = 277,
  kHipMemset = 288,
  kHipMemsetAsync = 289,
  kHipMemset3D = 292,
  kHipMemsetD16 = 294,
  kHipMemsetD32 = 296,
  kHipMemsetD8 = 298,
  kHipExtModuleLaunchKernel = 388,
  kHipHccModuleLaunchKernel = 389,
  kHipFree = 60,
  kHipStreamCreate = 152,
  kHipStreamCreateWithFlags = 153,
  kHipStreamDestroy = 155,
  kHipDeviceSynchronize = 44,
  kHipGetDevice = 20,
  kHipGetDeviceCount = 21,
  kHipGetDevicePropertiesR0600 = 22,
  kHipSetDevice = 23,
  kHipGetLastError = 25,
  kHipGetErrorString = 26,
  kHipRuntimeGetVersion = 27,
  kHipDriverGetVersion = 28,
};

// The number of operations of the HIP runtime API kind (numbers 1 to kHipOperationCount - 1;
// 0 is no operation).
inline constexpr std::uint32_t kHipOperationCount = 500;

// The operation number of a HIP runtime API name; nullopt for a name the table lacks.
std::optional<std::uint32_t> hipOperation(std::string_view name) noexcept;

void reset() noexcept;

// --- Failures and table shapes -----------------------------------------------------------

// The `nth` call (1 = the next one) of the SDK function named `function` (for example
// "rocprofiler_create_context"), and the `times - 1` calls after it, fail with `status`
// and do nothing else.
void failCall(std::string_view function, unsigned nth, rocprofiler_status_t status,
              unsigned times = 1) noexcept;

// The HIP runtime API table no longer names this operation (it is still traced).
void removeOperationName(std::string_view name) noexcept;

// The SDK lists only the first `count` callback tracing kinds (values 0 to count - 1).
void setCallbackKindCount(std::size_t count) noexcept;

// rocprofiler_get_status_string answers null for every status.
void setNullStatusStrings(bool on) noexcept;

// The version the agent query hands to its callback with the (version-0) records. Only
// values of the enumeration (up to ROCPROFILER_AGENT_INFO_VERSION_LAST) are valid.
void setAgentRecordVersion(rocprofiler_agent_version_t version) noexcept;

// Replaces the agents the query lists; std::nullopt goes back to the CPU agent plus one GPU
// agent per simulated GPU.
void setAgents(std::optional<std::vector<rocprofiler_agent_v0_t>> agents) noexcept;
// The agents the query lists now.
std::vector<rocprofiler_agent_v0_t> agents();
// The id of the agent of GPU `device`, or of the CPU agent for -1; 0 when there is none.
std::uint64_t agentId(int device) noexcept;

// --- Tool start ---------------------------------------------------------------------------

// Lets the first application HIP call (runtime start) look up the program's exported
// rocprofiler_configure and configure it, as SIM_ROCPROFILER_DISCOVER=1 does.
void enableDiscovery(bool on) noexcept;

// --- Record delivery ----------------------------------------------------------------------

// In both delivering modes a buffer's records reach its callback once they pass the buffer's
// watermark, without any flush, as well as on a flush.
enum class Delivery {
  // rocprofiler_flush_buffer hands records to the callback on its caller's thread; a record
  // that takes its buffer past the watermark, on the thread that made it
  kOnFlush,
  kNever,      // records are lost: counted, never delivered
  kOwnThread,  // a thread of the SDK delivers records as they come; a flush waits for it
};
// Records made from now on use this mode; with `lateFlushes` n > 0 a record is held back by
// the first n flushes that find it and delivered by the next.
void setDelivery(Delivery mode, unsigned lateFlushes = 0) noexcept;
// Every delivery waits this long before it hands its records to the callback: a slow one.
// reset() sets it back to none.
void setDeliveryDelay(std::chrono::milliseconds delay) noexcept;

// --- HIP operations by number --------------------------------------------------------------

// One argument of a performed operation: name, C type, the value's bytes as the runtime
// passes it (its declared width, `size`, up to 24 bytes: three 64-bit values), and the SDK's
// text of it. perform() hands a tool exactly `size` bytes: reading more faults.
struct Arg {
  std::string name;
  std::string type;
  std::array<std::uint64_t, 3> storage{};
  std::size_t size = 0;
  std::string text;

  static Arg u32(std::string name, std::uint32_t value);
  static Arg i32(std::string name, std::int32_t value);
  static Arg u64(std::string name, std::uint64_t value);
  static Arg pointer(std::string name, const void* value);
  static Arg stream(std::string name, hipStream_t value);
  static Arg dim3(std::string name, std::uint32_t x, std::uint32_t y, std::uint32_t z);
  // Three 64-bit values: width, height, depth.
  static Arg extent(std::string name, std::uint64_t w, std::uint64_t h, std::uint64_t d);
};

// GPU work of a performed operation, carrying its correlation id.
struct GpuWork {
  enum class Kind { kKernel, kCopy } kind = Kind::kKernel;
  int device = 0;                               // the executing GPU
  hipStream_t stream = nullptr;                 // the queue of this stream on `device`
  std::uint64_t kernelId = 0;                   // kernels: 0 for a kernel never registered
  std::array<std::uint32_t, 3> grid{1, 1, 1};   // kernels: in work-groups
  std::array<std::uint32_t, 3> block{1, 1, 1};  // kernels: work-group size
  rocprofiler_memory_copy_operation_t direction = ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE;
  std::uint64_t bytes = 0;  // copies

  static GpuWork kernel(int device, std::uint64_t kernelId, std::array<std::uint32_t, 3> grid,
                        std::array<std::uint32_t, 3> block, hipStream_t stream = nullptr);
  static GpuWork copy(int device, rocprofiler_memory_copy_operation_t direction,
                      std::uint64_t bytes);
};

// Performs HIP runtime API operation `op` on the calling thread as the runtime would: enter
// callbacks, the GPU work in order, exit callbacks, whose payload carries `result` as the
// call's return value. Returns the call's correlation id, or 0 when no context traced it or
// its work.
std::uint64_t perform(std::uint32_t op, const std::vector<Arg>& args,
                      const std::vector<GpuWork>& work = {}, std::int32_t result = 0);
// The same, running `afterEnter` on the calling thread between the enter callbacks and the GPU
// work: a call under way while the test starts or stops a context. The exit callbacks go to
// the services that saw enter, the GPU work's records to those running when it is queued.
std::uint64_t perform(std::uint32_t op, const std::vector<Arg>& args,
                      const std::vector<GpuWork>& work, std::int32_t result,
                      const std::function<void()>& afterEnter);

// --- Counters (since the last reset) -------------------------------------------------------

// Calls of the SDK function named `function`, failed calls included.
std::uint64_t callCount(std::string_view function) noexcept;

struct Counters {
  std::uint64_t apiCallbacks = 0;         // HIP runtime API callbacks, both phases
  std::uint64_t dispatchCallbacks = 0;    // kernel-dispatch enqueue callbacks
  std::uint64_t codeObjectCallbacks = 0;  // code-object callbacks
  std::uint64_t bufferCallbacks = 0;      // calls of buffer callbacks
  std::uint64_t recordsDelivered = 0;     // records handed to buffer callbacks
  std::uint64_t recordsPending = 0;       // records waiting in buffers
  std::uint64_t recordsLost = 0;          // records never to be delivered
};
Counters counters() noexcept;

// Snapshots of the running services the SDK keeps (not reset): the current one and replaced
// ones that a HIP call under way may still read.
std::size_t liveSnapshots() noexcept;

}  // namespace rocprofsim
