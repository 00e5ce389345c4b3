#include "RocprofLogger.h"

#include <rocprofiler-sdk/registration.h>
#include <time.h>
#include <rocprofiler-sdk/cxx/name_info.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "ApproximateClock.h"
#include "Demangle.h"
#include "ForkGuard.h"
#include "Logger.h"
#include "RocprofRowBlocks.h"
#include "RocprofRuntimeRows.h"
#include "RocprofToolExit.h"
#include "libtessel/ThreadUtil.h"

namespace {

constexpr const char* kUnknownSdkError = "unknown rocprofiler-sdk error";
constexpr const char* kFlushCall = "rocprofiler_flush_buffer(globalContext.buffer)";
constexpr const char* kUnknownKernel = "<unknown kernel>";
constexpr size_t kBufferSizeBytes = 0x40000;
constexpr size_t kBufferWatermarkBytes = 0x20000;
constexpr rocprofiler_tracing_operation_t kKernelSymbolRegister =
    ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER;
constexpr rocprofiler_tracing_operation_t kDispatchEnqueue = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
constexpr auto kDispatchPollInterval = std::chrono::microseconds(50);
// GPU rows of one delivery stored under one lock.
constexpr size_t kRowsPerGroup = 64;

// HIP runtime calls the tracer leaves out: queries and bookkeeping that every program makes
// constantly and that carry no GPU work.
constexpr const char* kExcludedApis[] = {
    "hipGetDevice",
    "hipSetDevice",
    "hipGetLastError",
    "__hipPushCallConfiguration",
    "__hipPopCallConfiguration",
    "hipCtxSetCurrent",
    "hipGetDevicePropertiesR0600",
    "hipGetDeviceCount",
    "hipDeviceGetAttribute",
    "hipRuntimeGetVersion",
    "hipPeekAtLastError",
    "hipModuleGetFunction",
};

using CallbackNames = std::decay_t<decltype(rocprofiler::sdk::get_callback_tracing_names())>;
using BufferNames = std::decay_t<decltype(rocprofiler::sdk::get_buffer_tracing_names())>;

// The process-wide tool context. Name tables and agents are written once by toolInit before
// the main context can deliver anything, then only read; kernelNames is guarded. The handles
// and the rules of the tool's finalisation are RocprofToolExit's.
struct GlobalContext {
  rocprofiler_tool_configure_result_t configureResult{sizeof(rocprofiler_tool_configure_result_t),
                                                      &RocprofLogger::toolInit,
                                                      &RocprofLogger::toolFinalize, nullptr};
  libtessel::detail::ToolHandles handles;
  std::unordered_map<uint64_t, std::string> kernelNames;  // guarded by kernelNamesMutex
  std::mutex kernelNamesMutex;
  CallbackNames callbackNames;
  BufferNames bufferNames;
  std::unordered_map<uint64_t, rocprofiler_agent_v0_t> agentMap;  // by agent handle
};

GlobalContext& getGlobalContext() {
  static GlobalContext* context = new GlobalContext();
  return *context;
}

using libtessel::detail::HandlesLock;
using libtessel::detail::InCallback;

// A table entry's text may be a C string (possibly null) or a string view.
template <typename Text>
std::string toString(const Text& text) {
  if constexpr (std::is_convertible_v<Text, const char*>) {
    const char* s = text;
    return s == nullptr ? std::string() : std::string(s);
  } else {
    return std::string(std::string_view(text));
  }
}

// HIP runtime API operation numbers by name, from the SDK's name table.
class RocprofApiIdList : public ApiIdList {
 public:
  explicit RocprofApiIdList(const CallbackNames& names) {
    const auto& operations = names.at(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API).operations;
    for (size_t op = 0; op < operations.size(); ++op) {
      std::string name = toString(operations[op]);
      // An unnamed slot is a gap in the table, not an operation.
      if (!name.empty()) {
        nameToId_.emplace(std::move(name), op);
      }
    }
  }

  uint32_t mapName(const std::string& name) override {
    const auto it = nameToId_.find(name);
    return it == nameToId_.end() ? 0 : static_cast<uint32_t>(it->second);
  }

  // Every known operation that is not excluded, in the map's order.
  std::vector<rocprofiler_tracing_operation_t> tracedOperations() const {
    std::vector<rocprofiler_tracing_operation_t> ops;
    for (const auto& [name, id] : nameToId_) {
      if (contains(static_cast<uint32_t>(id))) {
        ops.push_back(static_cast<rocprofiler_tracing_operation_t>(id));
      }
    }
    return ops;
  }

 private:
  std::unordered_map<std::string, uint64_t> nameToId_;
};

const char* statusText(rocprofiler_status_t status) {
  const char* text = rocprofiler_get_status_string(status);
  return text == nullptr ? kUnknownSdkError : text;
}

std::string callFailedText(const char* call, rocprofiler_status_t status) {
  return fmt::format("function {} failed with error {} ({})", call, statusText(status),
                     static_cast<int>(status));
}

void warnCallFailed(const char* call, rocprofiler_status_t status) {
  LOG(WARNING) << callFailedText(call, status);
}

// Inside toolInit: a failing call ends initialisation.
void checkInit(rocprofiler_status_t status, const char* call) {
  if (status != ROCPROFILER_STATUS_SUCCESS) {
    throw std::runtime_error(
        fmt::format("{} failed: {} ({})", call, statusText(status), static_cast<int>(status)));
  }
}

// What the agent query hands back. The version error is kept here as well as answered to the
// SDK, so initialisation fails whatever the SDK makes of the callback's status.
struct AgentQuery {
  std::vector<rocprofiler_agent_v0_t> agents;
  bool unexpectedVersion = false;
  bool outOfMemory = false;
};

rocprofiler_status_t iterateAgents(rocprofiler_agent_version_t version, const void** agents,
                                   size_t count, void* data) {
  auto* query = static_cast<AgentQuery*>(data);
  if (version != ROCPROFILER_AGENT_INFO_VERSION_0) {
    query->unexpectedVersion = true;
    return ROCPROFILER_STATUS_ERROR;
  }
  try {
    for (size_t i = 0; i < count; ++i) {
      query->agents.push_back(*static_cast<const rocprofiler_agent_v0_t*>(agents[i]));
    }
  } catch (const std::bad_alloc&) {
    // Carried out by the query, not thrown through the SDK's frames.
    query->outOfMemory = true;
    return ROCPROFILER_STATUS_ERROR;
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

void readAgents(GlobalContext& context) {
  AgentQuery query;
  const rocprofiler_status_t status = rocprofiler_query_available_agents(
      ROCPROFILER_AGENT_INFO_VERSION_0, &iterateAgents, sizeof(rocprofiler_agent_t), &query);
  if (query.unexpectedVersion) {
    throw std::runtime_error("unexpected rocprofiler agent version");
  }
  if (query.outOfMemory) {
    throw std::bad_alloc();
  }
  if (status != ROCPROFILER_STATUS_SUCCESS) {
    warnCallFailed(
        "rocprofiler_query_available_agents( ROCPROFILER_AGENT_INFO_VERSION_0, iterate_cb, "
        "sizeof(rocprofiler_agent_t), &agents)",
        status);
  }
  for (const rocprofiler_agent_v0_t& agent : query.agents) {
    context.agentMap.emplace(agent.id.handle, agent);
  }
}

void startUtilityContext(rocprofiler_context_id_t& utility) {
  checkInit(rocprofiler_create_context(&utility),
            "rocprofiler_create_context(&globalContext.utilityContext)");
  const rocprofiler_tracing_operation_t codeObjectOps[] = {kKernelSymbolRegister};
  checkInit(rocprofiler_configure_callback_tracing_service(
                utility, ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT, codeObjectOps, 1,
                &RocprofLogger::code_object_callback, nullptr),
            "rocprofiler_configure_callback_tracing_service( globalContext.utilityContext, "
            "ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT, code_object_ops.data(), "
            "code_object_ops.size(), RocprofLogger::code_object_callback, nullptr)");
  int isValid = 0;
  checkInit(rocprofiler_context_is_valid(utility, &isValid),
            "rocprofiler_context_is_valid(globalContext.utilityContext, &isValid)");
  checkInit(rocprofiler_start_context(utility),
            "rocprofiler_start_context(globalContext.utilityContext)");
}

void createMainContext(rocprofiler_context_id_t& mainContext, rocprofiler_buffer_id_t& buffer,
                       const std::vector<rocprofiler_tracing_operation_t>& apis) {
  checkInit(rocprofiler_create_context(&mainContext),
            "rocprofiler_create_context(&globalContext.context)");
  checkInit(rocprofiler_configure_callback_tracing_service(
                mainContext, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, apis.data(), apis.size(),
                &RocprofLogger::api_callback, nullptr),
            "rocprofiler_configure_callback_tracing_service( globalContext.context, "
            "ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, apis.data(), apis.size(), "
            "api_callback, nullptr)");
  const rocprofiler_tracing_operation_t dispatchOps[] = {kDispatchEnqueue};
  checkInit(rocprofiler_configure_callback_tracing_service(
                mainContext, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, dispatchOps, 1,
                &RocprofLogger::dispatch_callback, nullptr),
            "rocprofiler_configure_callback_tracing_service( globalContext.context, "
            "ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, dispatch_ops.data(), "
            "dispatch_ops.size(), dispatch_callback, nullptr)");
  checkInit(rocprofiler_create_buffer(mainContext, kBufferSizeBytes, kBufferWatermarkBytes,
                                      ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                                      &RocprofLogger::buffer_callback, nullptr, &buffer),
            "rocprofiler_create_buffer( globalContext.context, buffer_size_bytes, "
            "buffer_watermark_bytes, ROCPROFILER_BUFFER_POLICY_LOSSLESS, "
            "RocprofLogger::buffer_callback, nullptr, &globalContext.buffer)");
  checkInit(rocprofiler_configure_buffer_tracing_service(
                mainContext, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, buffer),
            "rocprofiler_configure_buffer_tracing_service( globalContext.context, "
            "ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, globalContext.buffer)");
  checkInit(rocprofiler_configure_buffer_tracing_service(
                mainContext, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, nullptr, 0, buffer),
            "rocprofiler_configure_buffer_tracing_service( globalContext.context, "
            "ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, nullptr, 0, globalContext.buffer)");
  int isValid = 0;
  checkInit(rocprofiler_context_is_valid(mainContext, &isValid),
            "rocprofiler_context_is_valid(globalContext.context, &isValid)");
}

// The calling thread's external-id stacks and current buffer. SDK callbacks can still arrive
// while the thread exits, after this is gone: the flag, set first, tells them.
thread_local bool threadStateDestroyed = false;

struct ThreadState {
  ~ThreadState() { threadStateDestroyed = true; }

  std::array<std::vector<uint64_t>, RocLogger::kCorrelationDomainCount> externalIds;
  std::shared_ptr<ThreadTraceBuffer> buffer;
  // The thread's rows of the global list not yet moved into it.
  std::shared_ptr<ThreadTraceBuffer> globalBuffer;
};

ThreadState& threadState() {
  static thread_local ThreadState state;
  return state;
}

// Pairs the call's id with the tops of the caller's external-id stacks.
void storePairs(CorrelationLists& lists, uint64_t id, const ThreadState& state) {
  try {
    for (size_t d = 0; d < RocLogger::kCorrelationDomainCount; ++d) {
      if (!state.externalIds[d].empty()) {
        lists[d].emplace_back(id, state.externalIds[d].back());
      }
    }
  } catch (...) {
    // The row stays, without its link to the CPU operation that made it. Nothing may leave:
    // storeRows would take the stored row for one still to drop.
  }
}

// The GPU index of an agent; -1 for one the SDK did not report.
int32_t deviceOf(const GlobalContext& context, rocprofiler_agent_id_t agent) {
  const auto it = context.agentMap.find(agent.handle);
  return it == context.agentMap.end() ? -1 : it->second.logical_node_type_id;
}

// A copy belongs to the GPU that takes part in it: the destination when it is a GPU (to the
// device, between devices), else the source (back to the host); -1 when neither agent is one.
int32_t copyDeviceOf(const GlobalContext& context,
                     const rocprofiler_buffer_tracing_memory_copy_record_t& r) {
  for (const rocprofiler_agent_id_t agent : {r.dst_agent_id, r.src_agent_id}) {
    const auto it = context.agentMap.find(agent.handle);
    if (it != context.agentMap.end() && it->second.type == ROCPROFILER_AGENT_TYPE_GPU) {
      return it->second.logical_node_type_id;
    }
  }
  return -1;
}

std::string_view kernelNameOf(GlobalContext& context, uint64_t kernelId) {
  std::lock_guard<std::mutex> guard(context.kernelNamesMutex);
  const auto it = context.kernelNames.find(kernelId);
  // Names are never changed or erased, so the view stays valid.
  return it == context.kernelNames.end() ? std::string_view(kUnknownKernel)
                                         : std::string_view(it->second);
}

// The lookups of one delivery: the records of a batch mostly share their agent and kernel.
// A kernel's name never changes once stored, so a found one is kept; an unknown one is asked
// again, as it may be registered meanwhile.
class BatchLookups {
 public:
  explicit BatchLookups(GlobalContext& context) : context_(context) {}

  int32_t device(rocprofiler_agent_id_t agent) {
    if (!haveAgent_ || agent.handle != agent_) {
      agent_ = agent.handle;
      device_ = deviceOf(context_, agent);
      haveAgent_ = true;
    }
    return device_;
  }

  std::string_view kernelName(uint64_t kernelId) {
    if (haveKernel_ && kernelId == kernelId_) {
      return kernelName_;
    }
    const std::string_view name = kernelNameOf(context_, kernelId);
    if (name.data() != kUnknownKernel) {
      kernelId_ = kernelId;
      kernelName_ = name;
      haveKernel_ = true;
    }
    return name;
  }

 private:
  GlobalContext& context_;
  bool haveAgent_ = false;
  uint64_t agent_ = 0;
  int32_t device_ = -1;
  bool haveKernel_ = false;
  uint64_t kernelId_ = 0;
  std::string_view kernelName_;
};

rocprofAsyncRow* makeDispatchRow(BatchLookups& lookups,
                                 const rocprofiler_buffer_tracing_kernel_dispatch_record_t& r) {
  const rocprofiler_kernel_dispatch_info_t& info = r.dispatch_info;
  // Looked up before the row exists: with no call between making the row and filling it,
  // the compiler drops the zeroing of the fields filled here.
  const int32_t device = lookups.device(info.agent_id);
  const std::string_view kernelName = lookups.kernelName(info.kernel_id);
  auto* row = libtessel::detail::makeRow<rocprofAsyncRow>();
  row->id = r.correlation_id.internal;
  row->begin = r.start_timestamp;
  row->end = r.end_timestamp;
  row->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
  row->cid = static_cast<uint32_t>(r.operation);
  row->copyKind = row->cid;
  row->device = device;
  row->queue = info.queue_id.handle;
  row->kernelName = kernelName;
  row->gridX = libtessel::detail::divideRoundingUp(info.grid_size.x, info.workgroup_size.x, 0);
  row->gridY = libtessel::detail::divideRoundingUp(info.grid_size.y, info.workgroup_size.y, 0);
  row->gridZ = libtessel::detail::divideRoundingUp(info.grid_size.z, info.workgroup_size.z, 0);
  row->workgroupX = info.workgroup_size.x;
  row->workgroupY = info.workgroup_size.y;
  row->workgroupZ = info.workgroup_size.z;
  return row;
}

rocprofAsyncRow* makeCopyRecordRow(const GlobalContext& context,
                                   const rocprofiler_buffer_tracing_memory_copy_record_t& r) {
  const int32_t device = copyDeviceOf(context, r);
  auto* row = libtessel::detail::makeRow<rocprofAsyncRow>();
  row->id = r.correlation_id.internal;
  row->begin = r.start_timestamp;
  row->end = r.end_timestamp;
  row->domain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
  row->cid = static_cast<uint32_t>(r.operation);
  row->copyKind = row->cid;
  row->device = device;
  // A copy whose call began before the trace has no call row to give its count.
  row->bytes = r.bytes;
  return row;
}

void sleepRestarting(std::chrono::microseconds duration) {
  timespec request{
      0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count())};
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
    request = remaining;
  }
}

template <typename Names>
std::string operationName(const Names& names, size_t kind, int op) {
  if (kind >= names.size()) {
    throw std::out_of_range(
        fmt::format("tracing kind {} is outside the table of {} kinds", kind, names.size()));
  }
  const auto& entry = names.at(kind);
  if (op >= 0 && static_cast<size_t>(op) < entry.operations.size()) {
    return toString(entry.operations[static_cast<size_t>(op)]);
  }
  return fmt::format("<unknown {} operation:{}>", toString(entry.name), op);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) rocprofiler_tool_configure_result_t*
rocprofiler_configure(uint32_t /*version*/, const char* /*runtimeVersion*/, uint32_t /*priority*/,
                      rocprofiler_client_id_t* clientId) {
  try {
    GlobalContext& context = getGlobalContext();
    if (clientId != nullptr) {
      clientId->name = "tessel";
    }
    return &context.configureResult;
  } catch (const std::bad_alloc&) {
    // No memory for the tool context: the tool declines, the SDK goes on without it.
    return nullptr;
  }
}

void RocprofLogger::ensureRegistered() {
  int status = 0;
  rocprofiler_is_initialized(&status);
  VLOG(0) << "rocprofiler_is_initialized returned " << status;
  if (status != 0) {
    libtessel::detail::toolConfigured();
    return;
  }
  VLOG(0) << "Forcing rocprofiler-sdk tool registration";
  const rocprofiler_status_t result = rocprofiler_force_configure(&rocprofiler_configure);
  if (result != ROCPROFILER_STATUS_SUCCESS) {
    warnCallFailed("rocprofiler_force_configure(&rocprofiler_configure)", result);
  } else {
    VLOG(0) << "rocprofiler-sdk tool registration completed successfully";
    libtessel::detail::toolConfigured();
  }
}

// The SDK calls this: nothing may leave it, whatever fails, the failure's report included.
int RocprofLogger::toolInit(rocprofiler_client_finalize_t /*finalizer*/, void* /*toolData*/) try {
  GlobalContext& context = getGlobalContext();
  // Built aside and published whole: a thread starting a trace meanwhile finds no context
  // rather than a half-configured one.
  rocprofiler_context_id_t utility{0};
  rocprofiler_context_id_t mainContext{0};
  rocprofiler_buffer_id_t buffer{0};
  try {
    context.callbackNames = rocprofiler::sdk::get_callback_tracing_names();
    context.bufferNames = rocprofiler::sdk::get_buffer_tracing_names();
    readAgents(context);
    startUtilityContext(utility);
    RocprofApiIdList filter(context.callbackNames);
    for (const char* name : kExcludedApis) {
      filter.add(name);
    }
    createMainContext(mainContext, buffer, filter.tracedOperations());
  } catch (const std::exception& e) {
    // Stopped before the report, which may itself find no memory.
    const rocprofiler_status_t status =
        utility.handle != 0 ? rocprofiler_stop_context(utility) : ROCPROFILER_STATUS_SUCCESS;
    LOG(ERROR) << "RocprofLogger initialization failed: " << e.what();
    if (status != ROCPROFILER_STATUS_SUCCESS) {
      warnCallFailed("rocprofiler_stop_context(globalContext.utilityContext)", status);
    }
    return -1;
  }
  HandlesLock guard(context.handles);
  context.handles.utilityContext.store(utility.handle);
  context.handles.context.store(mainContext.handle);
  context.handles.buffer.store(buffer.handle);
  return 0;
} catch (...) {
  return -1;
}

void RocprofLogger::toolFinalize(void* /*toolData*/) {
  libtessel::detail::finalizeTool(getGlobalContext().handles);
}

void RocprofLogger::code_object_callback(rocprofiler_callback_tracing_record_t record,
                                         rocprofiler_user_data_t* /*userData*/, void* /*data*/) {
  if (libtessel::inForkedChild() || record.kind != ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT ||
      record.operation != kKernelSymbolRegister ||
      record.phase != ROCPROFILER_CALLBACK_PHASE_LOAD || record.payload == nullptr) {
    return;
  }
  const InCallback inCallback;
  const auto* symbol =
      static_cast<const rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t*>(
          record.payload);
  try {
    std::string name = libtessel::demangle(symbol->kernel_name);
    GlobalContext& context = getGlobalContext();
    std::lock_guard<std::mutex> guard(context.kernelNamesMutex);
    context.kernelNames.emplace(symbol->kernel_id, std::move(name));
  } catch (...) {
    // Out of memory: the kernel stays unnamed, the runtime's load goes on.
  }
}

RocprofLogger* RocprofLogger::singleton() {
  static RocprofLogger* instance = new RocprofLogger();
  return instance;
}

namespace {

template <typename T>
void destroyAs(const rocprofBase* base) {
  const auto* row = static_cast<const T*>(base);
  if (!row->inBlock) {
    delete row;
    return;
  }
  row->~T();
  libtessel::detail::releaseRowStorage(row, sizeof(T));
}

}  // namespace

void RocprofLogger::destroyRow(const rocprofBase* row) {
  if (row == nullptr) {
    return;
  }
  switch (row->type) {
    case rocprofRow::kType:
      destroyAs<rocprofRow>(row);
      break;
    case rocprofKernelRow::kType:
      destroyAs<rocprofKernelRow>(row);
      break;
    case rocprofCopyRow::kType:
      destroyAs<rocprofCopyRow>(row);
      break;
    case rocprofMallocRow::kType:
      destroyAs<rocprofMallocRow>(row);
      break;
    case rocprofAsyncRow::kType:
      destroyAs<rocprofAsyncRow>(row);
      break;
    case rocprofMemsetRow::kType:
      destroyAs<rocprofMemsetRow>(row);
      break;
    default:
      destroyAs<rocprofBase>(row);
      break;
  }
}

void RocprofLogger::setMaxEvents(uint32_t maxEvents) {
  // Slots reserved under the old limit must not outlast it: a new generation first, so that a
  // thread storing now into a buffer not yet visited takes a new buffer (registered, after
  // this returns) instead of a spare slot. The old buffers stay registered for the merge.
  std::lock_guard<std::mutex> registryGuard(threadBuffersMutex_);
  std::lock_guard<std::mutex> guard(rowsMutex_);
  maxEvents_.store(maxEvents, std::memory_order_relaxed);
  bufferGeneration_.fetch_add(1, std::memory_order_acq_rel);
  returnSpareSlots();
}

void RocprofLogger::returnSpareSlots() {
  std::array<uint64_t, 2> slots{};    // per-thread, global
  std::array<uint64_t, 2> counted{};  // per-thread, global
  for (const auto& buffer : threadBuffers_) {
    std::lock_guard<std::mutex> bufferGuard(buffer->mutex);
    slots[buffer->global ? 1 : 0] += std::exchange(buffer->spareSlots, 0);
    counted[buffer->global ? 1 : 0] += std::exchange(buffer->spareCounted, 0);
  }
  // Shared counts first: a thread that then finds no spare slot counted finds room there.
  for (const bool global : {false, true}) {
    sharedCount(global).fetch_sub(slots[global ? 1 : 0]);
    spareCount(global).fetch_sub(counted[global ? 1 : 0]);
  }
}

void RocprofLogger::setPerThreadBuffers(bool enabled) {
  perThreadBuffers_.store(enabled, std::memory_order_relaxed);
}

void RocprofLogger::setDispatchRecordWait(std::chrono::milliseconds wait) {
  if (wait > kMaxDispatchRecordWait) {
    LOG(WARNING) << "Dispatch record wait of " << wait.count() << " ms is above the cap of "
                 << kMaxDispatchRecordWait.count() << " ms; waiting "
                 << kMaxDispatchRecordWait.count() << " ms";
    wait = kMaxDispatchRecordWait;
  }
  dispatchRecordWait_.store(wait, std::memory_order_relaxed);
}

ThreadTraceBuffer* RocprofLogger::getThreadBuffer() { return threadBuffer(false); }

ThreadTraceBuffer* RocprofLogger::threadBuffer(bool global) {
  ThreadState& state = threadState();
  std::shared_ptr<ThreadTraceBuffer>& buffer = global ? state.globalBuffer : state.buffer;
  if (buffer != nullptr &&
      buffer->generation == bufferGeneration_.load(std::memory_order_acquire)) {
    return buffer.get();
  }
  std::lock_guard<std::mutex> guard(threadBuffersMutex_);
  const uint64_t generation = bufferGeneration_.load(std::memory_order_relaxed);
  if (buffer == nullptr || buffer->generation != generation) {
    // Current only once registered: a buffer no merge or clear visits would lose its rows.
    auto fresh = std::make_shared<ThreadTraceBuffer>(generation, global);
    threadBuffers_.push_back(fresh);
    buffer = std::move(fresh);
  }
  return buffer.get();
}

bool RocprofLogger::insert_row_to_buffer(rocprofBase* row) {
  return storeRows(&row, 1, false) == 1;
}

void RocprofLogger::refuseRow(rocprofBase* row, ThreadTraceBuffer* buffer) {
  destroyRow(row);
  if (buffer != nullptr) {
    ++buffer->refused;
  } else {
    refusedRows_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!stopped_.load(std::memory_order_relaxed)) {
    stopped_.store(true, std::memory_order_relaxed);
  }
}

bool RocprofLogger::refuseUnmade() {
  if (!stopped_.load(std::memory_order_relaxed) || threadStateDestroyed) {
    return false;
  }
  const bool global = !perThreadBuffers_.load(std::memory_order_relaxed);
  const std::shared_ptr<ThreadTraceBuffer>& own =
      global ? threadState().globalBuffer : threadState().buffer;
  if (own == nullptr) {
    return false;
  }
  RowLimitWarnings warnings;
  {
    // Under the buffer's mutex, so that a clear that resets the counts comes after the refusal.
    std::lock_guard<std::mutex> guard(own->mutex);
    const uint32_t limit = maxEvents_.load(std::memory_order_relaxed);
    uint64_t n = sharedCount(global).load();
    if (own->generation != bufferGeneration_.load(std::memory_order_acquire) ||
        own->spareSlots > 0 || n < limit || spareCount(global).load() != 0) {
      return false;
    }
    n = sharedCount(global).load();
    if (n < limit) {
      return false;
    }
    warnings.add(global, n, limit);
    refuseRow(nullptr, own.get());
  }
  warnRowLimit(warnings);
  return true;
}

uint64_t RocprofLogger::refusedRows() {
  std::lock_guard<std::mutex> registry(threadBuffersMutex_);
  uint64_t refused = refusedRows_.load(std::memory_order_relaxed);
  for (const auto& buffer : threadBuffers_) {
    std::lock_guard<std::mutex> guard(buffer->mutex);
    refused += buffer->refused;
  }
  return refused;
}

void RocprofLogger::dropRow(rocprofBase* row) {
  destroyRow(row);
  droppedRows_.fetch_add(1, std::memory_order_relaxed);
}

size_t RocprofLogger::storeRows(rocprofBase* const* rows, size_t count, bool withPairs) {
  // Read before storing: once the row is in a list, a clear may destroy it.
  const uint64_t id = rows[0]->id;
  const bool global = !perThreadBuffers_.load(std::memory_order_relaxed);
  size_t next = 0;  // rows before it are stored, refused or dropped
  size_t stored = 0;
  RowLimitWarnings warnings;
  try {
    if (!threadStateDestroyed) {
      ThreadState& state = threadState();
      const std::shared_ptr<ThreadTraceBuffer>& own = global ? state.globalBuffer : state.buffer;
      while (next < count) {
        ThreadTraceBuffer* buffer = own != nullptr ? own.get() : threadBuffer(global);
        std::unique_lock<std::mutex> guard(buffer->mutex);
        // A clear resets the counts after it emptied this buffer: never store into a stale one.
        if (buffer->generation != bufferGeneration_.load(std::memory_order_acquire)) {
          guard.unlock();
          threadBuffer(global);
          continue;
        }
        for (; next < count; ++next) {
          uint64_t n = 0;
          Slot slot = Slot::kTaken;
          if (buffer->spareSlots > 0) {
            useSpareSlot(*buffer);
          } else {
            slot = takeSlot(*buffer, n);
          }
          if (slot == Slot::kSearch) {
            // Other buffers are locked under the registry only, never inside this one's mutex.
            guard.unlock();
            std::lock_guard<std::mutex> registry(threadBuffersMutex_);
            slot = takeSlotOfOthers(*buffer, n);
            guard.lock();
            if (buffer->generation != bufferGeneration_.load(std::memory_order_acquire)) {
              // Merged or cleared meanwhile: the slot goes back for a buffer that can use it.
              if (slot == Slot::kTaken) {
                sharedCount(global).fetch_sub(1);
              }
              slot = Slot::kRetry;
            }
          }
          if (slot == Slot::kRetry) {
            break;
          }
          if (slot == Slot::kFull) {
            warnings.add(global, n, maxEvents_.load(std::memory_order_relaxed));
            refuseRow(rows[next], buffer);
            continue;
          }
          try {
            buffer->rows.push_back(rows[next]);
          } catch (const std::bad_alloc&) {
            // Its slot stays taken until the next clear: the limit errs on the safe side.
            dropRow(rows[next]);
            continue;
          }
          ++stored;
          if (withPairs && !global) {
            storePairs(buffer->externalCorrelations, id, state);
          }
        }
        if (next < count) {
          guard.unlock();
          std::this_thread::yield();
        }
      }
    } else {
      // A thread whose state is gone has no buffer: its rows go to rows_ under its mode's
      // limit. The registry keeps a clear from resetting the count between reserving and
      // storing.
      std::lock_guard<std::mutex> registry(threadBuffersMutex_);
      std::lock_guard<std::mutex> guard(rowsMutex_);
      std::atomic<uint64_t>& shared = sharedCount(global);
      const uint32_t limit = maxEvents_.load(std::memory_order_relaxed);
      for (; next < count; ++next) {
        uint64_t n = shared.load(std::memory_order_relaxed);
        while (n < limit && !shared.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        }
        if (n >= limit && !takeSpareSlot(nullptr, global)) {
          warnings.add(global, n, limit);
          refuseRow(rows[next], nullptr);
          continue;
        }
        try {
          rows_.push_back(rows[next]);
        } catch (const std::bad_alloc&) {
          // Its slot stays taken until the next clear, as in a buffer.
          dropRow(rows[next]);
          continue;
        }
        ++stored;
        if (!global) {
          ++unmergedThreadRows_;
        }
      }
    }
    // Per-thread mode stored the pairs with the row.
    if (global && withPairs && stored == 1 && !threadStateDestroyed) {
      const ThreadState& state = threadState();
      // The lock only for a call made under an external id: most calls have none.
      if (std::any_of(state.externalIds.begin(), state.externalIds.end(),
                      [](const auto& ids) { return !ids.empty(); })) {
        std::lock_guard<std::mutex> guard(correlationMutex_);
        storePairs(externalCorrelations_, id, state);
      }
    }
  } catch (...) {
    // No memory for the thread's new buffer, or a failing lock: the rows not yet handled are
    // dropped, and the callback that brought them goes on.
    for (; next < count; ++next) {
      dropRow(rows[next]);
    }
  }
  warnRowLimit(warnings);
  return stored;
}

void RocprofLogger::warnRowLimit(const RowLimitWarnings& warnings) noexcept {
  // At exit the refusals are only counted: the record's observers may be what ends the process.
  if (libtessel::detail::exitBegun()) {
    return;
  }
  const uint64_t n = warnings.n;
  const uint32_t limit = warnings.limit;
  try {
    for (uint64_t i = 0; i < warnings.owed; ++i) {
      // The global and the per-thread site count their occurrences apart.
      if (warnings.global) {
        LOG_FIRST_N(WARNING, 10) << "Exceeded max GPU buffer count (" << n << " >= " << limit
                                 << ") - terminating tracing";
      } else {
        LOG_FIRST_N(WARNING, 10) << "Exceeded max GPU buffer count (" << n << " >= " << limit
                                 << ") - terminating tracing";
      }
    }
  } catch (...) {
    // No memory for a record: the refusals still count, only their warnings are lost.
  }
}

void RocprofLogger::useSpareSlot(ThreadTraceBuffer& buffer) {
  if (--buffer.spareSlots == 0 && buffer.spareCounted > 0) {
    spareCount(buffer.global).fetch_sub(std::exchange(buffer.spareCounted, 0));
  }
}

RocprofLogger::Slot RocprofLogger::takeSlot(ThreadTraceBuffer& buffer, uint64_t& n) {
  std::atomic<uint64_t>& shared = sharedCount(buffer.global);
  std::atomic<uint64_t>& spare = spareCount(buffer.global);
  const uint32_t limit = maxEvents_.load(std::memory_order_relaxed);
  for (;;) {
    n = shared.load();
    if (n < limit) {
      // Counted before the run exists: a thread that finds the shared count used up by this
      // run then finds these slots counted as spare.
      constexpr uint64_t kCounted = kSlotsPerReservation - 1;
      spare.fetch_add(kCounted);
      while (n < limit) {
        const uint64_t run = std::min<uint64_t>(kSlotsPerReservation, limit - n);
        if (shared.compare_exchange_weak(n, n + run)) {
          buffer.spareSlots = run - 1;
          buffer.spareCounted = run - 1;
          if (run - 1 < kCounted) {
            spare.fetch_sub(kCounted - (run - 1));
          }
          return Slot::kTaken;
        }
      }
      spare.fetch_sub(kCounted);
    }
    // Some buffer may hold a spare slot: search them, under the registry.
    if (spare.load() != 0) {
      return Slot::kSearch;
    }
    // None does, and the shared count (read again: slots handed back reach it before they
    // leave the spare count) has none: refused without a lock.
    n = shared.load();
    if (n >= limit) {
      return Slot::kFull;
    }
  }
}

RocprofLogger::Slot RocprofLogger::takeSlotOfOthers(const ThreadTraceBuffer& buffer, uint64_t& n) {
  // Spare slots handed back since the shared count was read are there now, and no longer in
  // any buffer.
  n = sharedCount(buffer.global).load();
  if (n < maxEvents_.load(std::memory_order_relaxed)) {
    return Slot::kRetry;
  }
  return takeSpareSlot(&buffer, buffer.global) ? Slot::kTaken : Slot::kFull;
}

bool RocprofLogger::takeSpareSlot(const ThreadTraceBuffer* except, bool global) {
  for (const auto& other : threadBuffers_) {
    if (other.get() == except || other->global != global) {
      continue;
    }
    std::lock_guard<std::mutex> otherGuard(other->mutex);
    if (other->spareSlots > 0) {
      useSpareSlot(*other);
      return true;
    }
  }
  return false;
}

void RocprofLogger::mergeThreadBuffers() {
  std::lock_guard<std::mutex> registryGuard(threadBuffersMutex_);
  if (threadBuffers_.empty()) {
    std::lock_guard<std::mutex> rowsGuard(rowsMutex_);
    joinThreadRows(0);
    return;
  }
  bufferGeneration_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> rowsGuard(rowsMutex_);
  std::lock_guard<std::mutex> correlationGuard(correlationMutex_);
  // Spare slots go back before the rows move: the buffers are never written again.
  returnSpareSlots();
  uint64_t joined = 0;  // per-thread rows that join the global list and its count
  uint64_t refused = 0;
  for (const auto& buffer : threadBuffers_) {
    std::lock_guard<std::mutex> bufferGuard(buffer->mutex);
    if (!buffer->global) {
      joined += buffer->rows.size();
    }
    refused += std::exchange(buffer->refused, 0);
    rows_.splice(buffer->rows);
    for (size_t d = 0; d < RocLogger::kCorrelationDomainCount; ++d) {
      auto& pairs = buffer->externalCorrelations[d];
      externalCorrelations_[d].insert(externalCorrelations_[d].end(), pairs.begin(), pairs.end());
      pairs.clear();
    }
  }
  joinThreadRows(joined);
  refusedRows_.fetch_add(refused, std::memory_order_relaxed);
  threadBuffers_.clear();
}

void RocprofLogger::joinThreadRows(uint64_t merged) {
  const uint64_t joined = merged + std::exchange(unmergedThreadRows_, 0);
  pendingThreadRows_.fetch_sub(joined);
  globalRowCount_.fetch_add(joined);
}

void RocprofLogger::clearLogs() {
  // Lists are moved out under the locks in constant time and their rows destroyed after.
  libtessel::detail::RowList dropped;
  {
    std::lock_guard<std::mutex> registryGuard(threadBuffersMutex_);
    bufferGeneration_.fetch_add(1, std::memory_order_acq_rel);
    for (const auto& buffer : threadBuffers_) {
      std::lock_guard<std::mutex> bufferGuard(buffer->mutex);
      dropped.splice(buffer->rows);
      buffer->spareSlots = 0;
      buffer->spareCounted = 0;
      for (auto& pairs : buffer->externalCorrelations) {
        pairs.clear();
      }
    }
    threadBuffers_.clear();
    // Still under the registry: no thread can store into a new buffer, nor refuse a row, before
    // the counts are 0. Every refusal into a visited buffer came before.
    pendingThreadRows_.store(0);
    for (auto& spare : spareSlots_) {
      spare.store(0);
    }
    refusedRows_.store(0, std::memory_order_relaxed);
    stopped_.store(false, std::memory_order_relaxed);
    droppedRows_.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(rowsMutex_);
    dropped.splice(rows_);
    unmergedThreadRows_ = 0;
    globalRowCount_.store(0);
  }
  {
    std::lock_guard<std::mutex> guard(correlationMutex_);
    for (auto& pairs : externalCorrelations_) {
      pairs.clear();
    }
  }
  for (const rocprofBase* row : dropped) {
    destroyRow(row);
  }
}

void RocprofLogger::pushCorrelationID(uint64_t id, RocLogger::CorrelationDomain domain) {
  const auto d = static_cast<size_t>(domain);
  if (threadStateDestroyed || d >= RocLogger::kCorrelationDomainCount) {
    return;
  }
  threadState().externalIds[d].push_back(id);
}

void RocprofLogger::popCorrelationID(RocLogger::CorrelationDomain domain) {
  const auto d = static_cast<size_t>(domain);
  if (threadStateDestroyed || d >= RocLogger::kCorrelationDomainCount) {
    return;
  }
  auto& stack = threadState().externalIds[d];
  if (stack.empty()) {
    RocprofLogger* self = singleton();
    if (self->externalCorrelationEnabled_.load(std::memory_order_relaxed)) {
      self->reportUnbalancedPop();
    }
    return;
  }
  stack.pop_back();
}

void RocprofLogger::reportUnbalancedPop() {
  // Counted only while the record could be made, as a rate-limited site is.
  if (!libtessel::detail::severityOn(libtessel::LoggerOutputType::ERROR)) {
    return;
  }
  const auto occurrence = unbalancedPops_.occur();
  if (occurrence.shown) {
    LOG(ERROR) << "Attempt to popCorrelationID from an empty external Ids stack";
  } else {
    reportLeftOutPops(occurrence.leftOut);
  }
}

void RocprofLogger::reportLeftOutPops(uint64_t leftOut) {
  if (leftOut > 0) {
    LOG(ERROR) << leftOut
               << " more attempt(s) to popCorrelationID from an empty external Ids stack since "
                  "the last report";
  }
}

void RocprofLogger::api_callback(rocprofiler_callback_tracing_record_t record,
                                 rocprofiler_user_data_t* userData, void* /*data*/) {
  // A thread's last calls, made once its state is gone (a thread_local's destructor), are kept
  // too: storeRows holds them to their mode's limit, as it does the GPU rows delivered there.
  if (libtessel::inForkedChild() || record.kind != ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API) {
    return;
  }
  if (record.phase == ROCPROFILER_CALLBACK_PHASE_ENTER) {
    userData->value = clock_calibration::readCounter();
    return;
  }
  const uint64_t end = clock_calibration::readCounter();
  const InCallback inCallback;
  RocprofLogger* self = singleton();
  rocprofRow* row = nullptr;
  try {
    // At the limit a call pays for no row, nor for reading its arguments.
    if (self->refuseUnmade()) {
      return;
    }
    const int32_t pid = libtessel::processId();
    const int32_t tid = libtessel::systemThreadId();
    row = libtessel::detail::makeRuntimeRow(record);
    row->id = record.correlation_id.internal;
    row->begin = userData->value;
    row->end = end;
    row->cid = static_cast<uint32_t>(record.operation);
    row->pid = pid;
    row->tid = tid;
  } catch (...) {
    // Out of memory, a failing lock or an argument the SDK could not read: the row is lost, the
    // application's call goes on.
    self->droppedRows_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rocprofBase* const made = row;
  self->storeRows(&made, 1, true);
}

void RocprofLogger::dispatch_callback(rocprofiler_callback_tracing_record_t record,
                                      rocprofiler_user_data_t* /*userData*/, void* /*data*/) {
  if (libtessel::inForkedChild() || record.kind != ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH ||
      record.operation != kDispatchEnqueue || record.phase != ROCPROFILER_CALLBACK_PHASE_ENTER ||
      record.payload == nullptr) {
    return;
  }
  const InCallback inCallback;
  const auto* payload =
      static_cast<const rocprofiler_callback_tracing_kernel_dispatch_data_t*>(record.payload);
  try {
    singleton()->pendingDispatchIds_.insert(record.thread_id, payload->dispatch_info.dispatch_id);
  } catch (...) {
    // Out of memory: the stop does not wait for this dispatch's record.
  }
}

void RocprofLogger::buffer_callback(rocprofiler_context_id_t /*context*/,
                                    rocprofiler_buffer_id_t /*buffer*/,
                                    rocprofiler_record_header_t** headers, size_t count,
                                    void* /*data*/, uint64_t /*dropCount*/) {
  if (libtessel::inForkedChild()) {
    return;
  }
  const InCallback inCallback;
  GlobalContext& context = getGlobalContext();
  RocprofLogger* self = singleton();
  BatchLookups lookups(context);
  // Rows are stored in groups, one lock per group; a dispatch stops being pending only once
  // its row is stored, so a stop that sees none pending finds every row.
  std::array<rocprofBase*, kRowsPerGroup> group;
  std::array<libtessel::detail::PendingDispatches::Dispatch, kRowsPerGroup> dispatchIds;
  size_t rows = 0;
  size_t dispatches = 0;
  const auto storeGroup = [&] {
    if (rows > 0) {
      self->storeRows(group.data(), rows, false);
    }
    try {
      self->pendingDispatchIds_.erase(dispatchIds.data(), dispatches);
    } catch (...) {
      // A failing lock: the stop waits for these dispatches until its deadline.
    }
    rows = 0;
    dispatches = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const rocprofiler_record_header_t* header = headers[i];
    if (header == nullptr || header->category != ROCPROFILER_BUFFER_CATEGORY_TRACING ||
        header->payload == nullptr) {
      continue;
    }
    try {
      if (header->kind == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH) {
        const auto& record =
            *static_cast<const rocprofiler_buffer_tracing_kernel_dispatch_record_t*>(
                header->payload);
        // No longer pending even when its row cannot be made: the stop need not wait for it.
        dispatchIds[dispatches++] = {record.thread_id, record.dispatch_info.dispatch_id};
        if (!self->refuseUnmade()) {
          group[rows++] = makeDispatchRow(lookups, record);
        }
      } else if (header->kind == ROCPROFILER_BUFFER_TRACING_MEMORY_COPY) {
        const auto& record =
            *static_cast<const rocprofiler_buffer_tracing_memory_copy_record_t*>(header->payload);
        if (!self->refuseUnmade()) {
          group[rows++] = makeCopyRecordRow(context, record);
        }
      }
    } catch (...) {
      // Out of memory or a failing lock: this record is lost, the delivery goes on.
      self->droppedRows_.fetch_add(1, std::memory_order_relaxed);
    }
    if (rows == kRowsPerGroup || dispatches == kRowsPerGroup) {
      storeGroup();
    }
  }
  storeGroup();
}

void RocprofLogger::startLogging() {
  ensureRegistered();
  GlobalContext& context = getGlobalContext();
  rocprofiler_status_t status = ROCPROFILER_STATUS_SUCCESS;
  {
    // Once finalisation has begun, the handles are as good as forgotten.
    std::optional<HandlesLock> guard;
    if (!libtessel::detail::exitBegun()) {
      guard.emplace(context.handles);
    }
    const uint64_t mainContext = guard ? context.handles.context.load() : 0;
    if (mainContext == 0) {
      LOG(ERROR) << "Rocprofiler-SDK context is null. Cannot start logging.";
      return;
    }
    externalCorrelationEnabled_.store(true, std::memory_order_relaxed);
    pendingDispatchIds_.clear();
    status = rocprofiler_start_context(rocprofiler_context_id_t{mainContext});
  }
  if (status != ROCPROFILER_STATUS_SUCCESS) {
    warnCallFailed("rocprofiler_start_context(globalContext.context)", status);
  }
}

void RocprofLogger::flushRecords() {
  if (const rocprofiler_status_t flushed = tryFlushRecords();
      flushed != ROCPROFILER_STATUS_SUCCESS) {
    warnCallFailed(kFlushCall, flushed);
  }
}

rocprofiler_status_t RocprofLogger::tryFlushRecords() {
  if (libtessel::detail::exitBegun()) {
    return ROCPROFILER_STATUS_SUCCESS;
  }
  GlobalContext& context = getGlobalContext();
  HandlesLock guard(context.handles);
  // Without a buffer (none made, or the SDK finalised the tool and flushed it) there is
  // nothing to deliver.
  const uint64_t buffer = context.handles.buffer.load();
  if (buffer == 0) {
    return ROCPROFILER_STATUS_SUCCESS;
  }
  return rocprofiler_flush_buffer(rocprofiler_buffer_id_t{buffer});
}

void RocprofLogger::stopLogging() {
  reportLeftOutPops(unbalancedPops_.takeLeftOut());
  if (libtessel::detail::exitBegun()) {
    return;
  }
  GlobalContext& context = getGlobalContext();
  rocprofiler_status_t status = ROCPROFILER_STATUS_SUCCESS;
  {
    HandlesLock guard(context.handles);
    const uint64_t mainContext = context.handles.context.load();
    if (mainContext == 0) {
      return;
    }
    externalCorrelationEnabled_.store(false, std::memory_order_relaxed);
    status = rocprofiler_stop_context(rocprofiler_context_id_t{mainContext});
  }
  // A context that was not running is no failure here.
  if (status != ROCPROFILER_STATUS_SUCCESS &&
      status != ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_STARTED) {
    LOG(WARNING) << fmt::format("rocprofiler_stop_context failed: {} ({})", statusText(status),
                                static_cast<int>(status));
  }
  // A flush that keeps failing fails every 50 us of the wait: one WARNING for the stop, with
  // the count and the last status.
  uint64_t failedFlushes = 0;
  rocprofiler_status_t lastFailure = ROCPROFILER_STATUS_SUCCESS;
  const auto flush = [&] {
    if (const rocprofiler_status_t flushed = tryFlushRecords();
        flushed != ROCPROFILER_STATUS_SUCCESS) {
      ++failedFlushes;
      lastFailure = flushed;
    }
  };
  const auto warnFailedFlushes = [&] {
    if (failedFlushes == 0) {
      return;
    }
    LOG(WARNING) << callFailedText(kFlushCall, lastFailure)
                 << (failedFlushes > 1 ? fmt::format(" ({} times in this stop)", failedFlushes)
                                       : std::string());
  };
  flush();
  // Read once: the stop waits as long as its warning says.
  const std::chrono::milliseconds wait = dispatchRecordWait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  size_t pending = 0;
  for (;;) {
    pending = pendingDispatchIds_.size();
    if (pending == 0) {
      warnFailedFlushes();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    sleepRestarting(kDispatchPollInterval);
    flush();
  }
  warnFailedFlushes();
  if (wait.count() > 0) {
    LOG_FIRST_N(WARNING, 10) << "Stopped waiting for " << pending
                             << " kernel dispatch record(s) after " << wait.count()
                             << " ms; their GPU events are missing from this trace. Kernels still "
                             << "running when profiling stopped cannot be recorded; for kernels "
                             << "that had finished, raise ROCPROF_DISPATCH_RECORD_WAIT_MSECS.";
  }
}

std::string RocprofLogger::opString(rocprofiler_callback_tracing_kind_t kind, int op) {
  return operationName(getGlobalContext().callbackNames, static_cast<size_t>(kind), op);
}

std::string RocprofLogger::opString(rocprofiler_buffer_tracing_kind_t kind, int op) {
  return operationName(getGlobalContext().bufferNames, static_cast<size_t>(kind), op);
}

bool RocprofLogger::isMemsetOrCopyApi(uint32_t op) {
  return (op >= 259 && op <= 299) || (op >= 390 && op <= 410) || (op >= 478 && op <= 483);
}
