// The SDK's C functions: registration, contexts, services, buffers, agents, argument
// iteration, timestamps and status texts. Each counts itself and may meet an injected
// failure before doing anything.
#include <rocprofiler-sdk/rocprofiler.h>

#include <time.h>

#include <exception>
#include <vector>

#include "Agents.h"
#include "BufferStore.h"
#include "HipTracer.h"
#include "Sdk.h"

using rocprofsim::detail::Fn;
using rocprofsim::detail::Sdk;

// Calls begin for the given function and, whenever that status is not success, returns it from the
// enclosing API function at once, so no argument check or real work runs; the if-with-initializer
// keeps injected local to the check, so each function can use the macro without name clashes.
#define SIM_BEGIN(fn)                                                  \
  if (const rocprofiler_status_t injected = Sdk::instance().begin(fn); \
      injected != ROCPROFILER_STATUS_SUCCESS) {                        \
    return injected;                                                   \
  }

extern "C" {

// Reports 1 or 0 from the Sdk's configured state; even a null status first passes through begin,
// so an injected failure wins over the invalid-argument result.
rocprofiler_status_t rocprofiler_is_initialized(int* status) {
  SIM_BEGIN(Fn::kIsInitialized);
  if (status == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  *status = Sdk::instance().configured() ? 1 : 0;
  return ROCPROFILER_STATUS_SUCCESS;
}

// Only the begin step is added here; every check of configure_func and the resulting status belong
// to Sdk::forceConfigure.
rocprofiler_status_t rocprofiler_force_configure(rocprofiler_configure_func_t configure_func) {
  SIM_BEGIN(Fn::kForceConfigure);
  return Sdk::instance().forceConfigure(configure_func);
}

rocprofiler_status_t rocprofiler_create_context(rocprofiler_context_id_t* context_id) {
  SIM_BEGIN(Fn::kCreateContext);
  return Sdk::instance().createContext(context_id);
}

rocprofiler_status_t rocprofiler_context_is_valid(rocprofiler_context_id_t context_id,
                                                  int* status) {
  SIM_BEGIN(Fn::kContextIsValid);
  return Sdk::instance().contextIsValid(context_id, status);
}

// Checking the context, kind and operations list and storing the callback with its argument happen
// in Sdk::configureCallbackService; this wrapper passes all six arguments through unchanged.
rocprofiler_status_t rocprofiler_configure_callback_tracing_service(
    rocprofiler_context_id_t context_id, rocprofiler_callback_tracing_kind_t kind,
    const rocprofiler_tracing_operation_t* operations, size_t operations_count,
    rocprofiler_callback_tracing_cb_t callback, void* callback_args) {
  SIM_BEGIN(Fn::kConfigureCallbackTracingService);
  return Sdk::instance().configureCallbackService(context_id, kind, operations, operations_count,
                                                  callback, callback_args);
}

rocprofiler_status_t rocprofiler_create_buffer(rocprofiler_context_id_t context, size_t size,
                                               size_t watermark, rocprofiler_buffer_policy_t policy,
                                               rocprofiler_buffer_tracing_cb_t callback,
                                               void* callback_data,
                                               rocprofiler_buffer_id_t* buffer_id) {
  SIM_BEGIN(Fn::kCreateBuffer);
  return Sdk::instance().createBuffer(context, size, watermark, policy, callback, callback_data,
                                      buffer_id);
}

rocprofiler_status_t rocprofiler_configure_buffer_tracing_service(
    rocprofiler_context_id_t context_id, rocprofiler_buffer_tracing_kind_t kind,
    const rocprofiler_tracing_operation_t* operations, size_t operations_count,
    rocprofiler_buffer_id_t buffer_id) {
  SIM_BEGIN(Fn::kConfigureBufferTracingService);
  return Sdk::instance().configureBufferService(context_id, kind, operations, operations_count,
                                                buffer_id);
}

rocprofiler_status_t rocprofiler_start_context(rocprofiler_context_id_t context_id) {
  SIM_BEGIN(Fn::kStartContext);
  return Sdk::instance().startContext(context_id);
}

rocprofiler_status_t rocprofiler_stop_context(rocprofiler_context_id_t context_id) {
  SIM_BEGIN(Fn::kStopContext);
  return Sdk::instance().stopContext(context_id);
}

// Unlike the other buffer calls, this bypasses Sdk and hands the raw handle straight to the
// BufferStore singleton, whose status is returned as is.
rocprofiler_status_t rocprofiler_flush_buffer(rocprofiler_buffer_id_t buffer_id) {
  SIM_BEGIN(Fn::kFlushBuffer);
  return rocprofsim::detail::BufferStore::instance().flush(buffer_id.handle);
}

rocprofiler_status_t rocprofiler_query_available_agents(rocprofiler_agent_version_t version,
                                                        rocprofiler_query_available_agents_cb_t cb,
                                                        size_t agent_size, void* user_data) {
  SIM_BEGIN(Fn::kQueryAvailableAgents);
  // The null-callback check comes before the ABI check, so a null cb with a wrong version still
  // yields invalid-argument.
  if (cb == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  // Only version 0 with the exact struct size is accepted; a caller built against a struct of
  // another size gets incompatible-ABI instead of a mismatched layout.
  if (version != ROCPROFILER_AGENT_INFO_VERSION_0 || agent_size != sizeof(rocprofiler_agent_v0_t)) {
    return ROCPROFILER_STATUS_ERROR_INCOMPATIBLE_ABI;
  }
  // The agents are copied into this local vector and the pointer array points into it, so both
  // stay valid only until this function returns; the callback must not keep them.
  const std::vector<rocprofiler_agent_v0_t> agents = rocprofsim::detail::currentAgents();
  std::vector<const void*> pointers;
  for (const rocprofiler_agent_v0_t& agent : agents) {
    pointers.push_back(&agent);
  }
  // An error thrown by the callback ends the query with a status; it never crosses the API.
  try {
    // The callback's own return becomes the API's status, and the version it is told comes from
    // reportedAgentVersion rather than from the caller's version argument.
    return cb(rocprofsim::detail::reportedAgentVersion(), pointers.data(), pointers.size(),
              user_data);
  } catch (...) {
    return ROCPROFILER_STATUS_ERROR;
  }
}

// The maximum dereference count is accepted for the API's signature but never passed on;
// iterateArguments gets only the record, callback and user data.
rocprofiler_status_t rocprofiler_iterate_callback_tracing_kind_operation_args(
    rocprofiler_callback_tracing_record_t record,
    rocprofiler_callback_tracing_operation_args_cb_t callback, int32_t /*max_dereference_count*/,
    void* user_data) {
  SIM_BEGIN(Fn::kIterateOperationArgs);
  return rocprofsim::detail::iterateArguments(record, callback, user_data);
}

rocprofiler_status_t rocprofiler_get_timestamp(rocprofiler_timestamp_t* ts) {
  SIM_BEGIN(Fn::kGetTimestamp);
  if (ts == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  timespec now{};
  // The monotonic clock is used, so stamps never jump with wall-clock changes; seconds are scaled
  // to nanoseconds and added, e.g. 2 s and 500 ns give 2000000500.
  clock_gettime(CLOCK_MONOTONIC, &now);
  *ts = static_cast<rocprofiler_timestamp_t>(now.tv_sec) * 1000000000u +
        static_cast<rocprofiler_timestamp_t>(now.tv_nsec);
  return ROCPROFILER_STATUS_SUCCESS;
}

// Returning a pointer rather than a status, this calls begin itself and maps an injected failure,
// or the nullStatusStrings switch, to nullptr.
const char* rocprofiler_get_status_string(rocprofiler_status_t status) {
  if (Sdk::instance().begin(Fn::kGetStatusString) != ROCPROFILER_STATUS_SUCCESS ||
      Sdk::instance().nullStatusStrings()) {
    return nullptr;
  }
  // Each string is a literal with static storage, so the caller never frees it;
  // ROCPROFILER_STATUS_LAST and any value outside the enumeration reach the final nullptr.
  switch (status) {
    case ROCPROFILER_STATUS_SUCCESS:
      return "Success";
    case ROCPROFILER_STATUS_ERROR:
      return "General error";
    case ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_STARTED:
      return "Context is not started";
    case ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND:
      return "Context not found";
    case ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND:
      return "Buffer not found";
    case ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND:
      return "Tracing kind not found";
    case ROCPROFILER_STATUS_ERROR_OPERATION_NOT_FOUND:
      return "Tracing operation not found";
    case ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT:
      return "Invalid argument";
    case ROCPROFILER_STATUS_ERROR_CONFIGURATION_LOCKED:
      return "Configuration is locked";
    case ROCPROFILER_STATUS_ERROR_SERVICE_ALREADY_CONFIGURED:
      return "Service already configured for this context";
    case ROCPROFILER_STATUS_ERROR_INCOMPATIBLE_ABI:
      return "Incompatible record version or size";
    case ROCPROFILER_STATUS_ERROR_NOT_AVAILABLE:
      return "Not available";
    case ROCPROFILER_STATUS_ERROR_KIND_NOT_SUPPORTED:
      return "Tracing kind not supported";
    case ROCPROFILER_STATUS_LAST:
      break;
  }
  return nullptr;
}

}  // extern "C"
