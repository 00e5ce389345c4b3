// Whether a GPU can be used at all in this process.
//
// The GPU tracer asks before it enables GPU tracing. The answer comes from one HIP device-count
// query on the first call, made once under a once-flag whatever thread calls first, and is
// fixed for the life of the process. Never throws: a failed query answers false.
#pragma once

namespace libtessel {

// True when the HIP runtime reports at least one device.
bool isAMDGpuAvailable();
// This build drives only AMD GPUs: always false.
bool isCUDAGpuAvailable();
bool isGpuAvailable();

}  // namespace libtessel
