// A tool that asks for the services the GPU tracer configures and does nothing with them: the
// benchmarks' baseline for what the simulated SDK costs a call once a tool is present.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

namespace tessel_bench {

inline void noCallback(rocprofiler_callback_tracing_record_t, rocprofiler_user_data_t*, void*) {}

inline void noRecords(rocprofiler_context_id_t, rocprofiler_buffer_id_t,
                      rocprofiler_record_header_t**, size_t, void*, uint64_t) {}

// A context, not yet started, with the HIP API, dispatch and record services; `apiCallback`
// takes the HIP API records.
inline rocprofiler_context_id_t configureIdleTool(rocprofiler_callback_tracing_cb_t apiCallback) {
  rocprofiler_context_id_t context{};
  rocprofiler_buffer_id_t buffer{};
  rocprofiler_create_context(&context);
  rocprofiler_configure_callback_tracing_service(
      context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, apiCallback, nullptr);
  rocprofiler_configure_callback_tracing_service(
      context, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, nullptr, 0, noCallback, nullptr);
  rocprofiler_create_buffer(context, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                            noRecords, nullptr, &buffer);
  rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH,
                                               nullptr, 0, buffer);
  rocprofiler_configure_buffer_tracing_service(context, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY,
                                               nullptr, 0, buffer);
  return context;
}

}  // namespace tessel_bench
