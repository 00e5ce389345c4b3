/*
 * Keeps the simulated SDK's state behind one mutex: contexts and their services, the configured
 * tool, injected failures and name overrides. After each change to contexts or services it
 * rebuilds an immutable Snapshot, which tracers read without locking, plus a bit mask of that
 * snapshot's non-empty lists. A tool is configured at most once, either through forceConfigure or
 * by discover finding an exported configure function; whatever the tool creates while configuring
 * belongs to it and survives reset. Each API entry calls begin first. The tool's configure,
 * initialize and finalize run with the mutex released, since they may call back into these
 * methods.
 */
#include "Sdk.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Agents.h"
#include "BufferStore.h"
#include "HipTracer.h"
#include "Names.h"

namespace rocprofsim::detail {
namespace {

// Packs the version as major * 10000 + minor * 100 + patch; for example, 1.2.3 becomes 10203.
constexpr std::uint32_t kVersion =
    ROCPROFILER_VERSION_MAJOR * 10000 + ROCPROFILER_VERSION_MINOR * 100 + ROCPROFILER_VERSION_PATCH;
constexpr const char* kRuntimeVersion = "1.5.0";

// Set on the thread running the tool's configure and initialize: what it creates belongs to
// the tool.
thread_local bool tInsideTool = false;

// What the child's fork handler resets. Set before the handler is registered, so that it never
// waits for instance(): a fork while a parent thread is still constructing the SDK would
// otherwise leave the child waiting for that construction for good.
Sdk* gForkSdk = nullptr;
BufferStore* gForkStore = nullptr;

// Discovery is armed only when the variable is exactly "1"; any other value leaves it off.
bool discoveryFromEnvironment() {
  const char* text = std::getenv("SIM_ROCPROFILER_DISCOVER");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

// Handed to the tool's initialize. finalizeTool runs the tool's finalize at most once, whether
// this call or the exit handler comes first.
void finalizeFromClient(rocprofiler_client_id_t) { Sdk::instance().finalizeTool(); }

// An empty list leaves `out` unchanged; otherwise `out` becomes a bitmap of `known` entries. Each
// op must lie between 1 and known - 1, and duplicates are harmless: with known 3, ops {2, 2} give
// {false, false, true}. For a kind with no operations, known is 0, so any list fails with
// OPERATION_NOT_FOUND.
rocprofiler_status_t readOperations(const rocprofiler_tracing_operation_t* ops, std::size_t count,
                                    std::size_t known, OperationSet* out) {
  if (count == 0) {
    return ROCPROFILER_STATUS_SUCCESS;
  }
  if (ops == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  out->all = false;
  out->listed.assign(known, false);
  for (std::size_t i = 0; i < count; ++i) {
    if (ops[i] <= 0 || static_cast<std::size_t>(ops[i]) >= known) {
      return ROCPROFILER_STATUS_ERROR_OPERATION_NOT_FOUND;
    }
    out->listed[static_cast<std::size_t>(ops[i])] = true;
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

}  // namespace

Sdk& Sdk::instance() {
  // Allocated and never deleted, so the instance is never destroyed and stays usable from the exit
  // and fork handlers.
  static Sdk* sdk = new Sdk;
  return *sdk;
}

Sdk::Sdk() : callbackKindCount_(ROCPROFILER_CALLBACK_TRACING_LAST) {
  // Created first, so its exit handler (stopping the delivery thread) runs after the tool's.
  gForkStore = &BufferStore::instance();
  discoveryArmed_.store(discoveryFromEnvironment(), std::memory_order_relaxed);
  // A snapshot is published during construction, before this instance reaches any caller. gForkSdk
  // is set only after that, and before the fork handlers are registered.
  publishLocked();
  gForkSdk = this;
  // Before a fork, only the buffer store prepares. In the child, the SDK's mutex is rebuilt before
  // the store resets itself. Nothing runs in the parent after the fork.
  pthread_atfork([] { gForkStore->beforeFork(); }, nullptr,
                 [] {
                   gForkSdk->afterForkInChild();
                   gForkStore->afterForkInChild();
                 });
}

void Sdk::afterForkInChild() {
  // A parent thread may have held it at the fork; only the forking thread exists here.
  new (&mutex_) std::mutex();
}

// Without armed failures, only the call count is taken and no lock is used. An armed failure first
// lets `skip` calls through, then fails `remaining` times and removes itself. For example,
// failCall(fn, 3, s, 2) lets two calls pass, fails the third and fourth with s, and passes the
// fifth.
rocprofiler_status_t Sdk::begin(Fn fn) {
  count(fn);
  if (!failuresArmed_.load(std::memory_order_acquire)) {
    return ROCPROFILER_STATUS_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = failures_.find(fn);
  if (it == failures_.end()) {
    return ROCPROFILER_STATUS_SUCCESS;
  }
  Failure& failure = it->second;
  if (failure.skip > 0) {
    --failure.skip;
    return ROCPROFILER_STATUS_SUCCESS;
  }
  const rocprofiler_status_t status = failure.status;
  if (--failure.remaining == 0) {
    failures_.erase(it);
    failuresArmed_.store(!failures_.empty(), std::memory_order_release);
  }
  return status;
}

// nth counts from 1, and 0 is treated as 1. A times of 0 arms nothing. Arming a function again
// replaces its earlier failure.
void Sdk::failCall(Fn fn, unsigned nth, rocprofiler_status_t status, unsigned times) {
  if (times == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[fn] = Failure{nth > 0 ? nth - 1 : 0, times, status};
  failuresArmed_.store(true, std::memory_order_release);
}

// configured_ is set under the lock before the tool runs, so a second forceConfigure gets
// CONFIGURATION_LOCKED and discovery is disarmed. The tool itself runs after the lock is released.
rocprofiler_status_t Sdk::forceConfigure(rocprofiler_configure_func_t configure) {
  if (configure == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (configured_) {
      return ROCPROFILER_STATUS_ERROR_CONFIGURATION_LOCKED;
    }
    configured_ = true;
    discoveryArmed_.store(false, std::memory_order_relaxed);
  }
  configureTool(configure);
  return ROCPROFILER_STATUS_SUCCESS;
}

bool Sdk::configured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

// Does nothing unless discovery is armed and no tool is configured. The first attempt marks the
// SDK configured and disarms discovery whether or not a tool is found, so discovery happens at
// most once.
void Sdk::discover() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (configured_ || !discoveryArmed_.load(std::memory_order_relaxed)) {
      return;
    }
    configured_ = true;
    discoveryArmed_.store(false, std::memory_order_relaxed);
  }
  // Only a tool the program exports is found; without one the SDK runs with no tool. A call
  // racing with this one on another thread goes on untraced meanwhile.
  void* symbol = dlsym(RTLD_DEFAULT, "rocprofiler_configure");
  if (symbol != nullptr) {
    configureTool(reinterpret_cast<rocprofiler_configure_func_t>(symbol));
  }
}

// The environment variable keeps discovery armed even when on is false. Once a tool is configured,
// discovery stays disarmed.
void Sdk::enableDiscovery(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  discoveryArmed_.store((on || discoveryFromEnvironment()) && !configured_,
                        std::memory_order_relaxed);
}

// The client id is static, so the pointer handed to the tool stays valid. tInsideTool covers
// configure and initialize, which marks the contexts and buffers made then as the tool's. A null
// result or a nonzero initialize leaves the tool uninitialised: no exit handler is registered, and
// finalizeTool calls nothing.
void Sdk::configureTool(rocprofiler_configure_func_t configure) {
  static rocprofiler_client_id_t client{nullptr, 1};
  tInsideTool = true;
  rocprofiler_tool_configure_result_t* result = configure(kVersion, kRuntimeVersion, 0, &client);
  const int initialized = result != nullptr && result->initialize != nullptr
                              ? result->initialize(&finalizeFromClient, result->tool_data)
                              : 0;
  tInsideTool = false;
  std::lock_guard<std::mutex> lock(mutex_);
  tool_ = result;
  toolInitialized_ = result != nullptr && initialized == 0;
  if (toolInitialized_) {
    registerExitHandler();
  }
}

void Sdk::registerExitHandler() {
  // Registered after the tool initialised, so the tool's own static objects made until then
  // are destroyed after its finalize has run.
  if (!exitHandlerRegistered_) {
    exitHandlerRegistered_ = true;
    std::atexit([] { Sdk::instance().finalizeTool(); });
  }
}

// The exchange lets only the first caller through, whether that is the exit handler or the tool's
// own finalize request. tool_ is read under the lock, and finalize is called after the lock is
// released.
void Sdk::finalizeTool() {
  if (toolFinalized_.exchange(true)) {
    return;
  }
  rocprofiler_tool_configure_result_t* tool = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (toolInitialized_) {
      tool = tool_;
    }
  }
  if (tool != nullptr && tool->finalize != nullptr) {
    tool->finalize(tool->tool_data);
  }
}

rocprofiler_status_t Sdk::createContext(rocprofiler_context_id_t* id) {
  if (id == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles are handed out in sequence from nextContext_. tInsideTool marks contexts made inside
  // the tool, so reset keeps them.
  const std::uint64_t handle = nextContext_++;
  contexts_[handle].tool = tInsideTool;
  id->handle = handle;
  return ROCPROFILER_STATUS_SUCCESS;
}

rocprofiler_status_t Sdk::contextIsValid(rocprofiler_context_id_t id, int* status) {
  if (status == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool known = contexts_.count(id.handle) != 0;
  *status = known ? 1 : 0;
  return known ? ROCPROFILER_STATUS_SUCCESS : ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
}

rocprofiler_status_t Sdk::configureCallbackService(rocprofiler_context_id_t id,
                                                   rocprofiler_callback_tracing_kind_t kind,
                                                   const rocprofiler_tracing_operation_t* ops,
                                                   std::size_t count,
                                                   rocprofiler_callback_tracing_cb_t callback,
                                                   void* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = contexts_.find(id.handle);
  if (it == contexts_.end()) {
    return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
  }
  // The checks run in a fixed order: context, kind, callback, duplicate, then operations. The
  // first failing check decides the status, and nothing is stored unless all of them pass.
  if (kind <= ROCPROFILER_CALLBACK_TRACING_NONE || kind >= ROCPROFILER_CALLBACK_TRACING_LAST) {
    return ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND;
  }
  if (callback == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  if (it->second.callbacks.count(kind) != 0) {
    return ROCPROFILER_STATUS_ERROR_SERVICE_ALREADY_CONFIGURED;
  }
  Snapshot::Callback service{id, callback, data, {}};
  if (const auto status =
          readOperations(ops, count, callbackOperationCount(kind), &service.operations);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  it->second.callbacks.emplace(kind, std::move(service));
  // The snapshot is republished even for a stopped context, because a configured HIP or dispatch
  // service sets assignsIds whether or not its context has started.
  publishLocked();
  return ROCPROFILER_STATUS_SUCCESS;
}

rocprofiler_status_t Sdk::createBuffer(rocprofiler_context_id_t id, std::size_t size,
                                       std::size_t watermark, rocprofiler_buffer_policy_t policy,
                                       rocprofiler_buffer_tracing_cb_t callback, void* data,
                                       rocprofiler_buffer_id_t* buffer) {
  // The lock is held across the context check and the creation, so reset cannot erase the context
  // in between.
  std::lock_guard<std::mutex> lock(mutex_);
  if (contexts_.count(id.handle) == 0) {
    return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
  }
  return BufferStore::instance().create(id, size, watermark, policy, callback, data, tInsideTool,
                                        buffer);
}

rocprofiler_status_t Sdk::configureBufferService(rocprofiler_context_id_t id,
                                                 rocprofiler_buffer_tracing_kind_t kind,
                                                 const rocprofiler_tracing_operation_t* ops,
                                                 std::size_t count,
                                                 rocprofiler_buffer_id_t buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = contexts_.find(id.handle);
  if (it == contexts_.end()) {
    return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
  }
  if (kind <= ROCPROFILER_BUFFER_TRACING_NONE || kind >= ROCPROFILER_BUFFER_TRACING_LAST) {
    return ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND;
  }
  // The buffer must have been created for this same context, not merely exist.
  if (!BufferStore::instance().belongsTo(buffer.handle, id.handle)) {
    return ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND;
  }
  if (it->second.buffers.count(kind) != 0) {
    return ROCPROFILER_STATUS_ERROR_SERVICE_ALREADY_CONFIGURED;
  }
  Snapshot::Sink sink{id, buffer.handle, {}};
  if (const auto status = readOperations(ops, count, bufferOperationCount(kind), &sink.operations);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  it->second.buffers.emplace(kind, std::move(sink));
  publishLocked();
  return ROCPROFILER_STATUS_SUCCESS;
}

rocprofiler_status_t Sdk::startContext(rocprofiler_context_id_t id) {
  std::optional<Snapshot::Callback> codeObjects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = contexts_.find(id.handle);
    if (it == contexts_.end()) {
      return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
    }
    Context& context = it->second;
    // Starting an already started context succeeds without reporting kernels again.
    if (context.started) {
      return ROCPROFILER_STATUS_SUCCESS;
    }
    context.started = true;
    publishLocked();
    const auto service = context.callbacks.find(ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT);
    if (service != context.callbacks.end()) {
      // The code-object service is copied under the lock and reported after the lock is released,
      // because reporting calls the tool's callback, which may call into the SDK.
      codeObjects = service->second;
    }
  }
  // As a runtime does for the code objects it loaded before the context started.
  if (codeObjects) {
    reportLoadedKernels(*codeObjects);
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

void Sdk::reportLoadedKernels(const Snapshot::Callback& target) {
  // The const_cast only carries the target through the void* parameter; the callback casts it back
  // to const.
  hipsim::forEachKernel(
      [](std::uint64_t kernelId, const char* name, void* data) {
        reportKernel(*static_cast<const Snapshot::Callback*>(data), kernelId, name);
      },
      const_cast<Snapshot::Callback*>(&target));
}

rocprofiler_status_t Sdk::stopContext(rocprofiler_context_id_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = contexts_.find(id.handle);
  if (it == contexts_.end()) {
    return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND;
  }
  if (!it->second.started) {
    // Unlike starting, stopping a context that is not running is an error.
    return ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_STARTED;
  }
  it->second.started = false;
  publishLocked();
  return ROCPROFILER_STATUS_SUCCESS;
}

// Must be called with mutex_ held. Builds a whole new snapshot from every context, but only
// started contexts contribute service lists. Callback kinds other than HIP, dispatch and code
// object, and buffer kinds other than kernel dispatch and memory copy, reach no list.
void Sdk::publishLocked() {
  auto next = std::make_unique<Snapshot>();
  for (const auto& [handle, context] : contexts_) {
    for (const auto& [kind, service] : context.callbacks) {
      const bool hip = kind == ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API;
      const bool dispatch = kind == ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH;
      // assignsIds is set before the started check, so a configured service of these kinds sets it
      // even while its context is stopped.
      next->assignsIds = next->assignsIds || hip || dispatch;
      if (!context.started) {
        continue;
      }
      if (hip) {
        next->api.push_back(service);
      } else if (dispatch) {
        next->dispatch.push_back(service);
      } else if (kind == ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT) {
        next->codeObject.push_back(service);
      }
    }
    for (const auto& [kind, sink] : context.buffers) {
      const bool kernels = kind == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
      const bool copies = kind == ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
      next->assignsIds = next->assignsIds || kernels || copies;
      if (!context.started) {
        continue;
      }
      if (kernels) {
        next->kernelRecords.push_back(sink);
      } else if (copies) {
        next->copyRecords.push_back(sink);
      }
    }
  }
  // One bit for each non-empty list. For example, a started context with only a HIP API callback
  // gives kAssignsIds | kApi.
  const unsigned holds = (next->assignsIds ? kAssignsIds : 0u) | (next->api.empty() ? 0u : kApi) |
                         (next->dispatch.empty() ? 0u : kDispatch) |
                         (next->kernelRecords.empty() ? 0u : kKernelRecords) |
                         (next->copyRecords.empty() ? 0u : kCopyRecords) |
                         (next->codeObject.empty() ? 0u : kCodeObject);
  snapshots_.publish(std::move(next));
  holds_.store(holds, std::memory_order_release);
}

std::size_t Sdk::liveSnapshots() {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshots_.live();
}

void Sdk::removeOperationName(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  removedNames_.emplace(name);
}

// Names are compared by text on every name query, and removed names stay removed until reset.
bool Sdk::operationNameRemoved(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return removedNames_.find(name) != removedNames_.end();
}

void Sdk::setCallbackKindCount(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is not range-checked. A count of 0 or 1 leaves no callback kind listed, and a count
  // above LAST changes nothing, since the enumeration bound still applies.
  callbackKindCount_ = count;
}

std::size_t Sdk::callbackKindCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbackKindCount_;
}

void Sdk::reset() {
  // First, and without mutex_: it waits for deliveries whose callbacks may call back in.
  BufferStore::instance().reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = contexts_.begin(); it != contexts_.end();) {
      // Contexts created inside the tool survive with their services; all others are erased.
      it = it->second.tool ? std::next(it) : contexts_.erase(it);
    }
    failures_.clear();
    failuresArmed_.store(false, std::memory_order_release);
    removedNames_.clear();
    callbackKindCount_ = ROCPROFILER_CALLBACK_TRACING_LAST;
    nullStatusStrings_.store(false, std::memory_order_relaxed);
    // configured_ stays set, so a configured tool remains in place. Discovery re-arms only when no
    // tool was ever configured and the variable asks for it.
    discoveryArmed_.store(discoveryFromEnvironment() && !configured_, std::memory_order_relaxed);
    publishLocked();
  }
  resetAgents();
  resetCounters();
}

}  // namespace rocprofsim::detail
