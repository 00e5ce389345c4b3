// Tool registration: how a tool hands its initializer and finalizer to the SDK.
//
// The SDK configures a tool once per process: when asked through
// rocprofiler_force_configure, or (when discovery is enabled) at the start of the runtime
// by looking up the tool's exported rocprofiler_configure. It then calls the tool's
// initialize once, and its finalize at process exit or when the tool asks for it through
// the finalizer it was given.
#pragma once

#include <rocprofiler-sdk/fwd.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ends the tool identified by the client id now: its finalize runs once.
typedef void (*rocprofiler_client_finalize_t)(rocprofiler_client_id_t client_id);

// Answers 0 when the tool is ready; any other value leaves it without a working setup.
typedef int (*rocprofiler_tool_initialize_t)(rocprofiler_client_finalize_t finalize_func,
                                             void* tool_data);
typedef void (*rocprofiler_tool_finalize_t)(void* tool_data);

typedef struct rocprofiler_tool_configure_result_t {
  size_t size;  // sizeof(rocprofiler_tool_configure_result_t)
  rocprofiler_tool_initialize_t initialize;
  rocprofiler_tool_finalize_t finalize;
  void* tool_data;
} rocprofiler_tool_configure_result_t;

#ifdef __cplusplus
static_assert(sizeof(rocprofiler_tool_configure_result_t) == 32, "configure result layout");
#endif

// The tool's entry. `version` is major * 10000 + minor * 100 + patch. A tool that answers
// null declines. The tool may set client_id->name; the record must outlive the process's use.
typedef rocprofiler_tool_configure_result_t* (*rocprofiler_configure_func_t)(
    uint32_t version, const char* runtime_version, uint32_t priority,
    rocprofiler_client_id_t* client_id);

// Exported by a tool under this plain name; the SDK finds it by that name.
rocprofiler_tool_configure_result_t* rocprofiler_configure(uint32_t version,
                                                           const char* runtime_version,
                                                           uint32_t priority,
                                                           rocprofiler_client_id_t* client_id)
    __attribute__((visibility("default")));

// Sets *status to 1 once the SDK has been configured (a tool configured or declined), else 0.
rocprofiler_status_t rocprofiler_is_initialized(int* status);

// Configures the SDK now with `configure_func` as the only tool and initializes the tool.
// Fails with ROCPROFILER_STATUS_ERROR_CONFIGURATION_LOCKED once the SDK is configured.
rocprofiler_status_t rocprofiler_force_configure(rocprofiler_configure_func_t configure_func);

#ifdef __cplusplus
}  // extern "C"
#endif
