// Basic types of the rocprofiler-sdk API: statuses, handles, user data, enumerations of the
// tracing kinds, phases and operations.
//
// Included through <rocprofiler-sdk/rocprofiler.h>; plain C declarations, no state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Tools receive the version as one number, major * 10000 + minor * 100 + patch, so 1, 5 and 0 give
// 10500.
#define ROCPROFILER_VERSION_MAJOR 1
#define ROCPROFILER_VERSION_MINOR 5
#define ROCPROFILER_VERSION_PATCH 0

// Tools compare answers with these numbers, so each value is fixed; ROCPROFILER_STATUS_LAST only
// counts the values and is no status of its own.
typedef enum rocprofiler_status_t {
  ROCPROFILER_STATUS_SUCCESS = 0,
  ROCPROFILER_STATUS_ERROR = 1,
  // Stopping a context that is not running.
  ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_STARTED = 2,
  ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND = 3,
  ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND = 4,
  ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND = 5,
  ROCPROFILER_STATUS_ERROR_OPERATION_NOT_FOUND = 6,
  ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT = 7,
  // rocprofiler_force_configure answers this once the SDK has been configured.
  ROCPROFILER_STATUS_ERROR_CONFIGURATION_LOCKED = 8,
  ROCPROFILER_STATUS_ERROR_SERVICE_ALREADY_CONFIGURED = 9,
  // rocprofiler_query_available_agents answers this when agent_size does not match the record of
  // the requested version.
  ROCPROFILER_STATUS_ERROR_INCOMPATIBLE_ABI = 10,
  ROCPROFILER_STATUS_ERROR_NOT_AVAILABLE = 11,
  ROCPROFILER_STATUS_ERROR_KIND_NOT_SUPPORTED = 12,
  ROCPROFILER_STATUS_LAST
} rocprofiler_status_t;

typedef uint64_t rocprofiler_timestamp_t;
typedef uint64_t rocprofiler_thread_id_t;
// One integer type serves the operations of every kind, and the same number means a different
// operation under each kind, so it is read together with the record's kind. The name tables use it
// as an index into a kind's operations.
typedef int32_t rocprofiler_tracing_operation_t;

// Each handle is its own struct around a 64-bit value, so passing a context, buffer, agent or
// queue handle where another is expected is a compile error.
typedef struct rocprofiler_context_id_t {
  uint64_t handle;
} rocprofiler_context_id_t;

typedef struct rocprofiler_buffer_id_t {
  uint64_t handle;
} rocprofiler_buffer_id_t;

typedef struct rocprofiler_agent_id_t {
  uint64_t handle;
} rocprofiler_agent_id_t;

typedef struct rocprofiler_queue_id_t {
  uint64_t handle;
} rocprofiler_queue_id_t;

// The tool may set name while its rocprofiler_configure runs.
typedef struct rocprofiler_client_id_t {
  const char* name;
  uint32_t handle;
} rocprofiler_client_id_t;

// The tool owns one slot per traced operation and stores either a number or a pointer in it; it
// reads back the member it wrote.
typedef union rocprofiler_user_data_t {
  uint64_t value;
  void* ptr;
} rocprofiler_user_data_t;

typedef struct rocprofiler_dim3_t {
  uint32_t x;
  uint32_t y;
  uint32_t z;
} rocprofiler_dim3_t;

typedef struct rocprofiler_correlation_id_t {
  uint64_t internal;
  rocprofiler_user_data_t external;
} rocprofiler_correlation_id_t;

// Values differ from the buffer kinds of the same name: kernel dispatch is 12 here and 11 there,
// and memory copy is 13 here and 10 there. A kind of one family cannot simply be cast to the
// other.
typedef enum rocprofiler_callback_tracing_kind_t {
  ROCPROFILER_CALLBACK_TRACING_NONE = 0,
  ROCPROFILER_CALLBACK_TRACING_HSA_CORE_API,
  ROCPROFILER_CALLBACK_TRACING_HSA_AMD_EXT_API,
  ROCPROFILER_CALLBACK_TRACING_HSA_IMAGE_EXT_API,
  ROCPROFILER_CALLBACK_TRACING_HSA_FINALIZE_EXT_API,
  ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,  // 5
  ROCPROFILER_CALLBACK_TRACING_HIP_COMPILER_API,
  ROCPROFILER_CALLBACK_TRACING_MARKER_CORE_API,
  ROCPROFILER_CALLBACK_TRACING_MARKER_CONTROL_API,
  ROCPROFILER_CALLBACK_TRACING_MARKER_NAME_API,
  ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT,  // 10
  ROCPROFILER_CALLBACK_TRACING_SCRATCH_MEMORY,
  ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH,  // 12
  ROCPROFILER_CALLBACK_TRACING_MEMORY_COPY,
  ROCPROFILER_CALLBACK_TRACING_RCCL_API,
  ROCPROFILER_CALLBACK_TRACING_LAST
} rocprofiler_callback_tracing_kind_t;

typedef enum rocprofiler_buffer_tracing_kind_t {
  ROCPROFILER_BUFFER_TRACING_NONE = 0,
  ROCPROFILER_BUFFER_TRACING_HSA_CORE_API,
  ROCPROFILER_BUFFER_TRACING_HSA_AMD_EXT_API,
  ROCPROFILER_BUFFER_TRACING_HSA_IMAGE_EXT_API,
  ROCPROFILER_BUFFER_TRACING_HSA_FINALIZE_EXT_API,
  ROCPROFILER_BUFFER_TRACING_HIP_RUNTIME_API,
  ROCPROFILER_BUFFER_TRACING_HIP_COMPILER_API,
  ROCPROFILER_BUFFER_TRACING_MARKER_CORE_API,
  ROCPROFILER_BUFFER_TRACING_MARKER_CONTROL_API,
  ROCPROFILER_BUFFER_TRACING_MARKER_NAME_API,
  ROCPROFILER_BUFFER_TRACING_MEMORY_COPY,      // 10
  ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH,  // 11
  ROCPROFILER_BUFFER_TRACING_PAGE_MIGRATION,
  ROCPROFILER_BUFFER_TRACING_SCRATCH_MEMORY,
  ROCPROFILER_BUFFER_TRACING_CORRELATION_ID_RETIREMENT,
  ROCPROFILER_BUFFER_TRACING_RCCL_API,
  ROCPROFILER_BUFFER_TRACING_LAST
} rocprofiler_buffer_tracing_kind_t;

// LOAD and UNLOAD are the phases of code-object records.
typedef enum rocprofiler_callback_phase_t {
  ROCPROFILER_CALLBACK_PHASE_NONE = 0,
  ROCPROFILER_CALLBACK_PHASE_ENTER = 1,
  // LOAD equals ENTER (1) and UNLOAD equals EXIT (2), so a switch on a phase may use only one name
  // of each pair as a case.
  ROCPROFILER_CALLBACK_PHASE_LOAD = ROCPROFILER_CALLBACK_PHASE_ENTER,
  ROCPROFILER_CALLBACK_PHASE_EXIT = 2,
  ROCPROFILER_CALLBACK_PHASE_UNLOAD = ROCPROFILER_CALLBACK_PHASE_EXIT,
  ROCPROFILER_CALLBACK_PHASE_LAST
} rocprofiler_callback_phase_t;

// These are the operations of the code-object kind. LOAD records carry the code-object load
// payload, and DEVICE_KERNEL_SYMBOL_REGISTER records carry the kernel-symbol payload.
typedef enum rocprofiler_code_object_operation_t {
  ROCPROFILER_CODE_OBJECT_NONE = 0,
  ROCPROFILER_CODE_OBJECT_LOAD = 1,
  ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER = 2,
  ROCPROFILER_CODE_OBJECT_HOST_KERNEL_SYMBOL_REGISTER = 3,
  ROCPROFILER_CODE_OBJECT_LAST
} rocprofiler_code_object_operation_t;

typedef enum rocprofiler_kernel_dispatch_operation_t {
  ROCPROFILER_KERNEL_DISPATCH_NONE = 0,
  ROCPROFILER_KERNEL_DISPATCH_ENQUEUE = 1,
  ROCPROFILER_KERNEL_DISPATCH_COMPLETE = 2,
  ROCPROFILER_KERNEL_DISPATCH_LAST
} rocprofiler_kernel_dispatch_operation_t;

// A memory-copy buffer record holds this direction in its operation field.
typedef enum rocprofiler_memory_copy_operation_t {
  ROCPROFILER_MEMORY_COPY_NONE = 0,
  ROCPROFILER_MEMORY_COPY_HOST_TO_HOST = 1,
  ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE = 2,
  ROCPROFILER_MEMORY_COPY_DEVICE_TO_HOST = 3,
  ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE = 4,
  ROCPROFILER_MEMORY_COPY_LAST
} rocprofiler_memory_copy_operation_t;

// A record header stores this in its category field; the header's kind is a buffer tracing kind
// only under TRACING.
typedef enum rocprofiler_buffer_category_t {
  ROCPROFILER_BUFFER_CATEGORY_NONE = 0,
  ROCPROFILER_BUFFER_CATEGORY_TRACING = 1,
  ROCPROFILER_BUFFER_CATEGORY_PC_SAMPLING = 2,
  ROCPROFILER_BUFFER_CATEGORY_COUNTERS = 3,
  ROCPROFILER_BUFFER_CATEGORY_LAST
} rocprofiler_buffer_category_t;

typedef enum rocprofiler_buffer_policy_t {
  ROCPROFILER_BUFFER_POLICY_NONE = 0,
  // Records beyond the buffer's size are dropped.
  ROCPROFILER_BUFFER_POLICY_DISCARD = 1,
  // No record is dropped.
  ROCPROFILER_BUFFER_POLICY_LOSSLESS = 2,
  ROCPROFILER_BUFFER_POLICY_LAST
} rocprofiler_buffer_policy_t;

#ifdef __cplusplus
}  // extern "C"
#endif
