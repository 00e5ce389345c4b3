#include "quill/cuda.h"

#include <hip/hip_runtime.h>

#include <algorithm>
#include <limits>

namespace quill::cuda {

std::int8_t device_count() {
  int count = 0;
  if (hipGetDeviceCount(&count) != hipSuccess) {
    // A failed query leaves a sticky error that would surface at the next unrelated call.
    static_cast<void>(hipGetLastError());
    return 0;
  }
  return static_cast<std::int8_t>(
      std::clamp(count, 0, int{std::numeric_limits<std::int8_t>::max()}));
}

bool is_available() { return device_count() > 0; }

}  // namespace quill::cuda
