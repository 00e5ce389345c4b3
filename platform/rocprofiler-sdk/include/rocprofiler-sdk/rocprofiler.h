// The rocprofiler-sdk API: contexts, services, buffers, agents, argument iteration and
// status texts. Including this header brings in the whole API.
//
// Every function answers a status, ROCPROFILER_STATUS_SUCCESS (0) on success, and is
// thread-safe. Tool callbacks are never called while the SDK holds a lock of its own, so a
// callback may call back into the SDK.
#pragma once

#include <rocprofiler-sdk/agent.h>
#include <rocprofiler-sdk/buffer_tracing.h>
#include <rocprofiler-sdk/callback_tracing.h>
#include <rocprofiler-sdk/fwd.h>
#include <rocprofiler-sdk/registration.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new, stopped context.
rocprofiler_status_t rocprofiler_create_context(rocprofiler_context_id_t* context_id);

// Sets *status to 1 when the context exists and its services are consistent, else 0.
rocprofiler_status_t rocprofiler_context_is_valid(rocprofiler_context_id_t context_id, int* status);

// Starting a running context succeeds and changes nothing.
rocprofiler_status_t rocprofiler_start_context(rocprofiler_context_id_t context_id);

// Stopping a context that is not running answers ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_STARTED.
rocprofiler_status_t rocprofiler_stop_context(rocprofiler_context_id_t context_id);

// Nanoseconds of CLOCK_MONOTONIC, the clock of every record's times.
rocprofiler_status_t rocprofiler_get_timestamp(rocprofiler_timestamp_t* ts);

// A text for the status that lives as long as the process; null for an unknown status.
const char* rocprofiler_get_status_string(rocprofiler_status_t status);

#ifdef __cplusplus
}  // extern "C"
#endif
