// The framework's profiler request vocabulary: its activity kinds and the experimental options
// of a trace request.
//
// Plain values: built by the caller, read by the trace preparation, safe to share between
// threads once built.
#pragma once

#include <string>
#include <vector>

namespace quill::profiler::impl {

// What the framework profiles: host-side work or device-side work.
enum class ActivityType {
  CPU = 0,
  XPU = 1,
};

struct ExperimentalConfig {
  ExperimentalConfig(bool verbose, std::vector<std::string> metrics, bool metricsPerKernel,
                     bool syncEvents, bool adjustStep, bool noExternalCorrelation, bool allThreads,
                     bool overloadNames, bool gcInfo, std::string profilerConfig,
                     bool adjustTimestamps);

  bool verbose;
  // Hardware metrics to sample; empty samples none.
  std::vector<std::string> metrics;
  bool metricsPerKernel;
  bool syncEvents;
  bool adjustStep;
  bool noExternalCorrelation;
  bool allThreads;
  bool overloadNames;
  bool gcInfo;
  // KEY=VALUE text handed to the profiler library with the request.
  std::string profilerConfig;
  bool adjustTimestamps;
};

}  // namespace quill::profiler::impl
