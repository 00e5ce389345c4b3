/*
 * Stores each experimental trace option in its member of the same name. It is a plain memberwise
 * constructor, with no checks or defaults.
 */
#include "quill/profiler/ExperimentalConfig.h"

#include <utility>

namespace quill::profiler::impl {

// The vector and string arrive by value and are moved into place, so a caller passing temporaries
// pays for no copies. In each initialiser, the name inside the parentheses is the parameter.
ExperimentalConfig::ExperimentalConfig(bool verbose, std::vector<std::string> metrics,
                                       bool metricsPerKernel, bool syncEvents, bool adjustStep,
                                       bool noExternalCorrelation, bool allThreads,
                                       bool overloadNames, bool gcInfo, std::string profilerConfig,
                                       bool adjustTimestamps)
    : verbose(verbose),
      metrics(std::move(metrics)),
      metricsPerKernel(metricsPerKernel),
      syncEvents(syncEvents),
      adjustStep(adjustStep),
      noExternalCorrelation(noExternalCorrelation),
      allThreads(allThreads),
      overloadNames(overloadNames),
      gcInfo(gcInfo),
      profilerConfig(std::move(profilerConfig)),
      adjustTimestamps(adjustTimestamps) {}

}  // namespace quill::profiler::impl
