/*
 * Turns a failed HIP status into a thrown Error; a successful status simply returns.
 */
#include "zent/hip/HIPException.h"

#include "zent/util/Exception.h"

namespace zent::cuda {

void zent_cuda_check_implementation(std::int32_t err, const char* filename,
                                    const char* function_name, int line_number,
                                    bool /*include_device_assertions*/,
                                    const CUDAErrorLogCapture& /*log_capture*/) {
  if (err == hipSuccess) {
    return;
  }
  // Clears the thread's pending error so a later unrelated call does not report this failure as
  // its own.
  static_cast<void>(hipGetLastError());
  // The location arguments go to quillCheckFail, which ignores them.
  detail::quillCheckFail(function_name, filename, static_cast<std::uint32_t>(line_number),
                         str("HIP error: ", hipGetErrorString(static_cast<hipError_t>(err))));
}

}  // namespace zent::cuda
