// The framework's GPU queries, asked by test programs before they run GPU tests.
//
// Both ask the HIP runtime at every call; safe from any thread.
#pragma once

#include <cstdint>

namespace quill::cuda {

// True when the runtime works and finds at least one GPU.
bool is_available();

// The number of GPUs; 0 when the runtime finds none or fails. A count beyond the signed 8-bit
// range is capped there.
std::int8_t device_count();

}  // namespace quill::cuda
