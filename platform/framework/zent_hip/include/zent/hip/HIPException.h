// The framework's check of HIP statuses: a failed status becomes a zent::Error.
//
// Used by the device calls and the device guard. Thread-safe.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

namespace zent::cuda {

// Made just before a checked call, so the check can report what the call left behind. This
// runtime keeps no device-side log, so it holds nothing yet.
class CUDAErrorLogCapture {};

// Returns for status 0. Otherwise clears the calling thread's pending HIP error and throws
// zent::Error "HIP error: <error string>", located at the given function, file and line.
// include_device_assertions asks for device-side assertion reports, which this runtime has
// none of.
void zent_cuda_check_implementation(std::int32_t err, const char* filename,
                                    const char* function_name, int line_number,
                                    bool include_device_assertions,
                                    const CUDAErrorLogCapture& log_capture);

}  // namespace zent::cuda

// Checks the HIP status of EXPR, located at the call.
#define ZENT_HIP_CHECK(EXPR)                                                                 \
  do {                                                                                       \
    const ::zent::cuda::CUDAErrorLogCapture zent_log_capture;                                \
    const auto zent_hip_status = EXPR;                                                       \
    ::zent::cuda::zent_cuda_check_implementation(static_cast<std::int32_t>(zent_hip_status), \
                                                 __FILE__, __func__, __LINE__, true,         \
                                                 zent_log_capture);                          \
  } while (false)
