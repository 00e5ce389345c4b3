// The CPU activities of one span, as the framework hands them to the profiler.
//
// Created by the framework, taken over by the profiler core through transferCpuTrace, kept with
// the trace's buffers and passed on to the writer; destroying it destroys its activities.
// Child-profiler sessions may return one too. Travels as a std::unique_ptr; not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "libtessel/GenericTraceActivity.h"
#include "libtessel/TraceSpan.h"

namespace libtessel {

struct CpuTraceBuffer {
  TraceSpan span;
  int32_t gpuOpCount{0};  // GPU operations the framework counted for the span
  std::deque<std::unique_ptr<GenericTraceActivity>> activities;
};

}  // namespace libtessel
