// The data of one trace: the CPU spans handed over during the capture window (then the child
// sessions' buffers) and the GPU activity objects made while GPU records were processed.
//
// Filled by the profiler core under its mutex, then handed as a whole to
// ActivityLogger::finalizeTrace, which owns it from then on. Written activities point into
// these objects, so they live as long as the buffers. Not thread-safe.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/ITraceActivity.h"

namespace libtessel {

struct ActivityBuffers {
  std::list<std::unique_ptr<CpuTraceBuffer>> cpuBuffers;
  std::vector<std::unique_ptr<const ITraceActivity>> gpuActivities;
};

}  // namespace libtessel
