// Callback tracing: records handed to a tool's callback on the thread that does the work
// (HIP runtime API calls, code-object loads, kernel-dispatch enqueues), their payloads,
// and the services that ask for them.
//
// Included through <rocprofiler-sdk/rocprofiler.h>. A record and its payload live only for
// the duration of the callback.
#pragma once

#include <rocprofiler-sdk/agent.h>
#include <rocprofiler-sdk/fwd.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rocprofiler_callback_tracing_record_t {
  rocprofiler_context_id_t context_id;
  rocprofiler_thread_id_t thread_id;
  rocprofiler_correlation_id_t correlation_id;
  rocprofiler_callback_tracing_kind_t kind;
  rocprofiler_tracing_operation_t operation;
  rocprofiler_callback_phase_t phase;
  void* payload;
} rocprofiler_callback_tracing_record_t;

// The arguments of a HIP runtime API call. Opaque here: tools read them with
// rocprofiler_iterate_callback_tracing_kind_operation_args.
typedef struct rocprofiler_hip_api_args_t {
  const void* call;
} rocprofiler_hip_api_args_t;

// The return value of a HIP runtime API call: set in the exit phase, 0 in the enter phase.
typedef union rocprofiler_hip_api_retval_t {
  int int_retval;
  int hipError_t_retval;  // a hipError_t
  const char* const_charp_retval;
  uint64_t uint64_t_retval;
} rocprofiler_hip_api_retval_t;

// Payload of ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API.
typedef struct rocprofiler_callback_tracing_hip_api_data_t {
  uint64_t size;
  rocprofiler_hip_api_args_t args;
  rocprofiler_hip_api_retval_t retval;
} rocprofiler_callback_tracing_hip_api_data_t;

// Where and how a kernel runs; shared by dispatch callbacks and dispatch buffer records.
typedef struct rocprofiler_kernel_dispatch_info_t {
  uint64_t size;
  rocprofiler_agent_id_t agent_id;
  rocprofiler_queue_id_t queue_id;
  uint64_t kernel_id;
  uint64_t dispatch_id;
  uint32_t private_segment_size;
  uint32_t group_segment_size;
  rocprofiler_dim3_t workgroup_size;
  // In work-items, not work-groups.
  rocprofiler_dim3_t grid_size;
} rocprofiler_kernel_dispatch_info_t;

// Payload of ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH; the times are 0 at enqueue.
typedef struct rocprofiler_callback_tracing_kernel_dispatch_data_t {
  uint64_t size;
  rocprofiler_timestamp_t start_timestamp;
  rocprofiler_timestamp_t end_timestamp;
  rocprofiler_kernel_dispatch_info_t dispatch_info;
} rocprofiler_callback_tracing_kernel_dispatch_data_t;

// Payload of ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER.
typedef struct rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t {
  uint64_t size;
  uint64_t kernel_id;
  uint64_t code_object_id;
  const char* kernel_name;
  uint64_t kernel_object;
  uint32_t kernarg_segment_size;
  uint32_t kernarg_segment_alignment;
  uint32_t group_segment_size;
  uint32_t private_segment_size;
} rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t;

// Payload of ROCPROFILER_CODE_OBJECT_LOAD.
typedef struct rocprofiler_callback_tracing_code_object_load_data_t {
  uint64_t size;
  uint64_t code_object_id;
  rocprofiler_agent_id_t agent_id;
  const char* uri;
} rocprofiler_callback_tracing_code_object_load_data_t;

// `user_data` belongs to this callback for one operation: what the enter phase writes
// there, the exit phase of the same operation reads.
typedef void (*rocprofiler_callback_tracing_cb_t)(rocprofiler_callback_tracing_record_t record,
                                                  rocprofiler_user_data_t* user_data,
                                                  void* callback_data);

// Asks for `kind` records of the listed operations (all of them when `operations_count` is
// 0) in `context_id`. A kind may be configured once per context.
rocprofiler_status_t rocprofiler_configure_callback_tracing_service(
    rocprofiler_context_id_t context_id, rocprofiler_callback_tracing_kind_t kind,
    const rocprofiler_tracing_operation_t* operations, size_t operations_count,
    rocprofiler_callback_tracing_cb_t callback, void* callback_args);

// One argument of a traced call. `arg_value_addr` points to the argument's value (for a
// pointer argument, to the pointer itself); `arg_value_str` is the SDK's text of it. Both
// stay valid only while the callback runs. A non-zero answer ends the iteration.
typedef int (*rocprofiler_callback_tracing_operation_args_cb_t)(
    rocprofiler_callback_tracing_kind_t kind, rocprofiler_tracing_operation_t operation,
    uint32_t arg_num, const void* const arg_value_addr, int32_t indirection_count,
    const char* arg_type, const char* arg_name, const char* arg_value_str,
    int32_t dereference_count, void* data);

// Offers each argument of the traced call that `record` describes, in declaration order.
// Only valid for a record received by a callback, while that callback runs.
rocprofiler_status_t rocprofiler_iterate_callback_tracing_kind_operation_args(
    rocprofiler_callback_tracing_record_t record,
    rocprofiler_callback_tracing_operation_args_cb_t callback, int32_t max_dereference_count,
    void* user_data);

// Name tables. The iteration callbacks answer 0 to continue.
typedef int (*rocprofiler_callback_tracing_kind_cb_t)(rocprofiler_callback_tracing_kind_t kind,
                                                      void* data);
typedef int (*rocprofiler_callback_tracing_kind_operation_cb_t)(
    rocprofiler_callback_tracing_kind_t kind, rocprofiler_tracing_operation_t operation,
    void* data);

rocprofiler_status_t rocprofiler_iterate_callback_tracing_kinds(
    rocprofiler_callback_tracing_kind_cb_t callback, void* data);
rocprofiler_status_t rocprofiler_iterate_callback_tracing_kind_operations(
    rocprofiler_callback_tracing_kind_t kind,
    rocprofiler_callback_tracing_kind_operation_cb_t callback, void* data);
// The name lives as long as the process.
rocprofiler_status_t rocprofiler_query_callback_tracing_kind_name(
    rocprofiler_callback_tracing_kind_t kind, const char** name, uint64_t* name_len);
rocprofiler_status_t rocprofiler_query_callback_tracing_kind_operation_name(
    rocprofiler_callback_tracing_kind_t kind, rocprofiler_tracing_operation_t operation,
    const char** name, uint64_t* name_len);

#ifdef __cplusplus
}  // extern "C"
#endif
