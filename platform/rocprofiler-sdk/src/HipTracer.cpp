/*
 * Turns the simulated runtime's HIP calls into SDK callbacks and buffer records. enter() pins the
 * current service snapshot, assigns a correlation id and gives the ENTER callbacks; exit() gives
 * EXIT to the services of that same pinned snapshot and then unpins it, with CallState carrying
 * both in the call's scratch space between them. kernel() and copy() build dispatch callbacks and
 * buffer records for GPU work, stamping a simulated start and end. Each end is kept per thread so
 * that synchronize() can wait until the latest one has passed.
 */
#include "HipTracer.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "Agents.h"
#include "BufferStore.h"
#include "Counters.h"

namespace rocprofsim::detail {
namespace {

// When GPU work starts after the call that queued it, and how long it runs.
constexpr std::uint64_t kQueueDelayNs = 500;
constexpr std::uint64_t kKernelBaseNs = 1000;
constexpr std::uint64_t kCopyBaseNs = 400;
// Simulated copy speed: 16 bytes per nanosecond.
constexpr std::uint64_t kCopyBytesPerNs = 16;
// Up to this many API services use the inline array; more get a heap array, which exit frees.
constexpr std::size_t kInlineUserData = 4;

// What a call keeps between enter and exit, inside the call's scratch space.
struct CallState {
  const Snapshot* snapshot;       // the services that saw enter; null when none did
  rocprofiler_user_data_t* data;  // one per HIP API service of that snapshot
  rocprofiler_user_data_t inlineData[kInlineUserData];
};
// enter constructs CallState in the call's scratch bytes with placement new, so it must fit there.
static_assert(sizeof(CallState) <= sizeof(hipsim::ApiCall::scratch));

CallState& stateOf(hipsim::ApiCall& call) {
  // The object was made by placement new in raw storage, so the pointer is laundered before use.
  return *std::launder(reinterpret_cast<CallState*>(call.scratch));
}

rocprofiler_thread_id_t threadId() {
  // The gettid syscall runs once per thread; the result is cached thread-local.
  thread_local const auto id = static_cast<rocprofiler_thread_id_t>(syscall(SYS_gettid));
  return id;
}

std::uint64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in nanoseconds: seconds times 10^9 plus the nanosecond part.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The payload is built once per phase and shared by every matching service. state.data[i] belongs
// to services[i], so a service gets the same user-data slot on enter and on exit.
void deliverApi(hipsim::ApiCall& call, CallState& state, rocprofiler_callback_phase_t phase) {
  // The arguments are the call, whose arguments the iteration offers.
  rocprofiler_callback_tracing_hip_api_data_t payload{};
  payload.size = sizeof(payload);
  payload.args.call = &call;
  if (phase == ROCPROFILER_CALLBACK_PHASE_EXIT) {
    // A return value exists only once the call has run, so it is set only for EXIT.
    payload.retval.hipError_t_retval = call.result;
  }
  const auto& services = state.snapshot->api;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const Snapshot::Callback& service = services[i];
    if (!service.operations.contains(static_cast<rocprofiler_tracing_operation_t>(call.op))) {
      continue;
    }
    rocprofiler_callback_tracing_record_t record{};
    record.context_id = service.context;
    record.thread_id = threadId();
    record.correlation_id.internal = call.correlationId;
    record.kind = ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API;
    record.operation = static_cast<rocprofiler_tracing_operation_t>(call.op);
    record.phase = phase;
    record.payload = &payload;
    count(Event::kApiCallbacks);
    service.callback(record, &state.data[i], service.data);
  }
}

// Multiplied in 64 bits and clamped: 65536 groups of 65536 items give 2^32, which becomes
// UINT32_MAX.
std::uint32_t workItems(std::uint32_t groups, std::uint32_t size) {
  const std::uint64_t items = std::uint64_t{groups} * size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(items, UINT32_MAX));
}

// The fields every buffer record of GPU work starts with; the work starts after the call
// that queued it and runs for `duration` nanoseconds.
template <typename R>
R gpuRecord(rocprofiler_buffer_tracing_kind_t kind, rocprofiler_tracing_operation_t op,
            const hipsim::ApiCall& call, std::uint64_t duration) {
  R record{};
  record.size = sizeof(record);
  record.kind = kind;
  record.operation = op;
  record.thread_id = threadId();
  record.correlation_id.internal = call.correlationId;
  // Work starts 500 ns after the record is built, so it always begins after the queuing call.
  record.start_timestamp = now() + kQueueDelayNs;
  record.end_timestamp = record.start_timestamp + duration;
  return record;
}

template <typename T>
T read(const void* value) {
  // memcpy reads the value without requiring the pointer to be aligned for T.
  T out{};
  std::memcpy(&out, value, sizeof(out));
  return out;
}

// "{a, b, c}" for three values of type T.
template <typename T>
std::string triple(const void* value) {
  const auto v = read<std::array<T, 3>>(value);
  return "{" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) +
         "}";
}

// The text of an argument's value as the SDK shows it.
std::string formatArgument(const hipsim::ApiArg& arg) {
  // A preformatted text takes precedence over the format.
  if (arg.text != nullptr) {
    return arg.text;
  }
  switch (arg.format) {
    case hipsim::ArgFormat::kPointer: {
      char text[24];
      // 24 bytes hold "0x", up to 16 hex digits and the terminator.
      std::snprintf(text, sizeof(text), "0x%" PRIxPTR, read<std::uintptr_t>(arg.value));
      return text;
    }
    case hipsim::ArgFormat::kInt32:
      return std::to_string(read<std::int32_t>(arg.value));
    case hipsim::ArgFormat::kUint32:
      return std::to_string(read<std::uint32_t>(arg.value));
    case hipsim::ArgFormat::kUint64:
      return std::to_string(read<std::uint64_t>(arg.value));
    case hipsim::ArgFormat::kDim3:
      return triple<std::uint32_t>(arg.value);
    case hipsim::ArgFormat::kExtent:
      return triple<std::uint64_t>(arg.value);
    case hipsim::ArgFormat::kCopyKind: {
      static constexpr const char* kKinds[] = {"hipMemcpyHostToHost", "hipMemcpyHostToDevice",
                                               "hipMemcpyDeviceToHost", "hipMemcpyDeviceToDevice",
                                               "hipMemcpyDefault"};
      const auto kind = read<std::int32_t>(arg.value);
      // Only 0 to 4 have names, in this order; any other kind, such as 7, prints as its number,
      // "7".
      return kind >= 0 && kind < 5 ? kKinds[kind] : std::to_string(kind);
    }
  }
  return {};
}

// Installed when the library loads, before any program code can make a HIP call.
const bool kInstalled = (hipsim::setTraceHook(&HipTracer::instance()), true);

}  // namespace

HipTracer& HipTracer::instance() {
  // Leaked on purpose: calls made during exit still reach it.
  static HipTracer* tracer = new HipTracer;
  return *tracer;
}

void HipTracer::enter(hipsim::ApiCall& call) {
  Sdk& sdk = Sdk::instance();
  if (call.application && sdk.discoveryArmed()) {
    sdk.discover();
  }
  // Built before any early return, so exit always finds a CallState, and a null snapshot tells it
  // to do nothing.
  CallState& state = *new (call.scratch) CallState{};
  const unsigned holds = sdk.holds();
  if ((holds & Sdk::kAssignsIds) == 0) {
    return;
  }
  // Ids are needed but no API service is held: the id is assigned without pinning a snapshot.
  if ((holds & Sdk::kApi) == 0) {
    call.correlationId = nextCorrelation_.fetch_add(1, std::memory_order_relaxed) + 1;
    return;
  }
  SnapshotStore& snapshots = sdk.snapshots();
  const Snapshot& snapshot = *snapshots.pin();
  // holds() is a quick check read before pinning; the pinned snapshot decides.
  if (!snapshot.assignsIds) {
    snapshots.unpin();
    return;
  }
  call.correlationId = nextCorrelation_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t services = snapshot.api.size();
  // Ids are assigned but there is no one to call: the pin is dropped now, and exit sees a null
  // snapshot.
  if (services == 0) {
    snapshots.unpin();
    return;
  }
  // Stays pinned until exit.
  state.snapshot = &snapshot;
  state.data =
      services <= kInlineUserData ? state.inlineData : new rocprofiler_user_data_t[services]{};
  deliverApi(call, state, ROCPROFILER_CALLBACK_PHASE_ENTER);
}

void HipTracer::exit(hipsim::ApiCall& call) {
  CallState& state = stateOf(call);
  if (state.snapshot == nullptr) {
    return;
  }
  // The services that saw enter see exit, whatever started or stopped meanwhile.
  deliverApi(call, state, ROCPROFILER_CALLBACK_PHASE_EXIT);
  // Only a heap array from enter is freed; the inline one lives in the scratch space.
  if (state.data != state.inlineData) {
    delete[] state.data;
  }
  Sdk::instance().snapshots().unpin();
}

void HipTracer::kernel(hipsim::ApiCall& call, const hipsim::GpuKernel& work) {
  Sdk& sdk = Sdk::instance();
  // A quick bit test keeps calls without dispatch or kernel-record services from pinning a
  // snapshot.
  if ((sdk.holds() & (Sdk::kDispatch | Sdk::kKernelRecords)) == 0) {
    return;
  }
  // The pin is released when it goes out of scope, after every record below has been built.
  const SnapshotPin pin(sdk.snapshots());
  const Snapshot& snapshot = *pin;
  if (snapshot.dispatch.empty() && snapshot.kernelRecords.empty()) {
    return;
  }
  rocprofiler_kernel_dispatch_info_t info{};
  info.size = sizeof(info);
  info.agent_id.handle = agentHandle(work.device);
  info.queue_id.handle = work.queue;
  info.kernel_id = work.kernelId;
  info.dispatch_id = nextDispatchId();
  info.group_segment_size = work.sharedMemBytes;
  info.workgroup_size = {work.block.x, work.block.y, work.block.z};
  // Grid size counts work items, groups times block size per dimension: grid 64 with block 256
  // gives 16384.
  info.grid_size = {workItems(work.grid.x, work.block.x), workItems(work.grid.y, work.block.y),
                    workItems(work.grid.z, work.block.z)};

  const rocprofiler_tracing_operation_t op = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
  for (const Snapshot::Callback& service : snapshot.dispatch) {
    if (!service.operations.contains(op)) {
      continue;
    }
    // Each service gets a fresh payload and user data; a dispatch has only this ENTER phase.
    rocprofiler_callback_tracing_kernel_dispatch_data_t payload{sizeof(payload), 0, 0, info};
    rocprofiler_callback_tracing_record_t record{};
    record.context_id = service.context;
    record.thread_id = threadId();
    record.correlation_id.internal = call.correlationId;
    record.kind = ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH;
    record.operation = op;
    record.phase = ROCPROFILER_CALLBACK_PHASE_ENTER;
    record.payload = &payload;
    rocprofiler_user_data_t userData{};
    count(Event::kDispatchCallbacks);
    service.callback(record, &userData, service.data);
  }

  // The duration grows by one ns per 64 items: 16384 items run 1000 + 256 = 1256 ns.
  const std::uint64_t items = std::uint64_t{info.grid_size.x} * info.grid_size.y * info.grid_size.z;
  for (const Snapshot::Sink& sink : snapshot.kernelRecords) {
    if (!sink.operations.contains(op)) {
      continue;
    }
    // Each sink gets its own record with its own timestamps, since now() is read again for each
    // one.
    auto record = gpuRecord<rocprofiler_buffer_tracing_kernel_dispatch_record_t>(
        ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, op, call, kKernelBaseNs + items / 64);
    record.dispatch_info = info;
    // Record the end so that synchronize() waits until this simulated work has finished.
    workEndsAt(record.end_timestamp);
    BufferStore::instance().add(sink.buffer, std::make_unique<Record>(record));
  }
}

void HipTracer::copy(hipsim::ApiCall& call, const hipsim::GpuCopy& work) {
  Sdk& sdk = Sdk::instance();
  if ((sdk.holds() & Sdk::kCopyRecords) == 0) {
    return;
  }
  const SnapshotPin pin(sdk.snapshots());
  const Snapshot& snapshot = *pin;
  if (snapshot.copyRecords.empty()) {
    return;
  }
  // A negative device means host memory; agentHandle(-1) gives the CPU agent.
  const bool fromDevice = work.srcDevice >= 0;
  const bool toDevice = work.dstDevice >= 0;
  const rocprofiler_tracing_operation_t op =
      fromDevice ? (toDevice ? ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE
                             : ROCPROFILER_MEMORY_COPY_DEVICE_TO_HOST)
                 : (toDevice ? ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE
                             : ROCPROFILER_MEMORY_COPY_HOST_TO_HOST);
  for (const Snapshot::Sink& sink : snapshot.copyRecords) {
    if (!sink.operations.contains(op)) {
      continue;
    }
    // A copy of 1048576 bytes runs 400 + 1048576 / 16 = 65936 ns.
    auto record = gpuRecord<rocprofiler_buffer_tracing_memory_copy_record_t>(
        ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, op, call,
        kCopyBaseNs + work.bytes / kCopyBytesPerNs);
    record.src_agent_id.handle = agentHandle(work.srcDevice);
    record.dst_agent_id.handle = agentHandle(work.dstDevice);
    record.bytes = work.bytes;
    workEndsAt(record.end_timestamp);
    BufferStore::instance().add(sink.buffer, std::make_unique<Record>(record));
  }
}

// Each thread takes a block of kDispatchIdsPerThread ids at a time, so the shared counter is
// touched once per block. Ids are unique across threads but are not in order of dispatch time.
std::uint64_t HipTracer::nextDispatchId() {
  struct Range {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
  };
  thread_local Range range;
  if (range.next == range.end) {
    // fetch_add returns the old value; the block covers old+1 up to, but not including,
    // old+1+kDispatchIdsPerThread.
    range.next = nextDispatch_.fetch_add(kDispatchIdsPerThread, std::memory_order_relaxed) + 1;
    range.end = range.next + kDispatchIdsPerThread;
  }
  return range.next++;
}

void HipTracer::workEndsAt(std::uint64_t end) {
  // A thread claims its own slot on its first record; threads beyond kWorkEndSlots all share the
  // overflow slot at index kWorkEndSlots.
  thread_local WorkEnd* slot = nullptr;
  if (slot == nullptr) {
    const std::size_t index = workEndSlotsTaken_.fetch_add(1, std::memory_order_relaxed);
    slot = &workEnds_[std::min(index, kWorkEndSlots)];
  }
  // Only the overflow slot is written by several threads; a slot of one thread sees no race.
  std::uint64_t seen = slot->value.load(std::memory_order_relaxed);
  // Raises the slot only when end is later; the loop ends when the stored value is already at
  // least end.
  while (seen < end && !slot->value.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
  }
}

void HipTracer::synchronize() {
  // Reads the overflow slot plus every claimed slot, then takes the maximum of their ends.
  std::uint64_t end = workEnds_[kWorkEndSlots].value.load(std::memory_order_relaxed);
  const std::size_t used =
      std::min(workEndSlotsTaken_.load(std::memory_order_relaxed), kWorkEndSlots);
  for (std::size_t i = 0; i < used; ++i) {
    end = std::max(end, workEnds_[i].value.load(std::memory_order_relaxed));
  }
  // Simulated work lasts microseconds, shorter than a sleep's latency: yield until it ends.
  while (now() < end) {
    std::this_thread::yield();
  }
}

void HipTracer::kernelRegistered(std::uint64_t kernelId, const char* name) {
  Sdk& sdk = Sdk::instance();
  if ((sdk.holds() & Sdk::kCodeObject) == 0) {
    return;
  }
  const SnapshotPin pin(sdk.snapshots());
  for (const Snapshot::Callback& service : pin->codeObject) {
    reportKernel(service, kernelId, name);
  }
}

void reportKernel(const Snapshot::Callback& target, std::uint64_t kernelId, const char* name) {
  const rocprofiler_tracing_operation_t op = ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER;
  if (!target.operations.contains(op)) {
    return;
  }
  rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t payload{};
  payload.size = sizeof(payload);
  payload.kernel_id = kernelId;
  // The code object id is always 1, and kernel_object is derived from the id: kernel 5 gives
  // 0x1005.
  payload.code_object_id = 1;
  payload.kernel_name = name;
  payload.kernel_object = 0x1000 + kernelId;
  rocprofiler_callback_tracing_record_t record{};
  record.context_id = target.context;
  record.thread_id = threadId();
  record.kind = ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT;
  record.operation = op;
  record.phase = ROCPROFILER_CALLBACK_PHASE_LOAD;
  record.payload = &payload;
  rocprofiler_user_data_t userData{};
  count(Event::kCodeObjectCallbacks);
  // Registration reports a single LOAD phase with fresh user data.
  target.callback(record, &userData, target.data);
}

rocprofiler_status_t iterateArguments(const rocprofiler_callback_tracing_record_t& record,
                                      rocprofiler_callback_tracing_operation_args_cb_t callback,
                                      void* data) {
  if (callback == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  if (record.kind != ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API) {
    return ROCPROFILER_STATUS_ERROR_KIND_NOT_SUPPORTED;
  }
  const auto* payload =
      static_cast<const rocprofiler_callback_tracing_hip_api_data_t*>(record.payload);
  // The size check accepts only a payload laid out as deliverApi builds it.
  if (payload == nullptr || payload->size != sizeof(*payload)) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  const auto& call = *static_cast<const hipsim::ApiCall*>(payload->args.call);
  for (std::size_t i = 0; i < call.argCount; ++i) {
    const hipsim::ApiArg& arg = call.args[i];
    // On the heap and freed right after the callback: the text lives only that long.
    const std::string formatted = formatArgument(arg);
    // A copy of the text with its terminator, handed to the callback as a C string.
    auto text = std::make_unique<char[]>(formatted.size() + 1);
    std::memcpy(text.get(), formatted.c_str(), formatted.size() + 1);
    // Indirection counts the '*' characters of the type: "void**" gives 2.
    const auto indirection =
        static_cast<std::int32_t>(std::count(arg.type, arg.type + std::strlen(arg.type), '*'));
    if (callback(record.kind, record.operation, static_cast<std::uint32_t>(i), arg.value,
                 indirection, arg.type, arg.name, text.get(), 0, data) != 0) {
      // A nonzero return from the callback stops the iteration; the function still reports
      // success.
      break;
    }
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

}  // namespace rocprofsim::detail
