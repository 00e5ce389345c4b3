/*
 * Turns the framework's activity kinds and per-kind filter names into one set of profiler-library
 * activity types and asks the library's profiler to prepare a synchronous trace of them. The CPU
 * and default GPU sets and the filter table are function-local statics built once, on first call.
 * libraryTypes takes the union of whatever each requested kind selects. prepareTrace checks that
 * the library has a profiler, initialises it, then passes the types together with the
 * configuration text.
 */
#include "quill/profiler/tessel.h"

#include <string_view>
#include <vector>

#include "libtessel/ActivityType.h"
#include "libtessel/libtessel.h"

namespace quill::profiler::impl::tessel {
namespace {

using LibraryType = libtessel::ActivityType;
using LibraryTypes = std::set<LibraryType>;

// Built once on first call; later calls return the same set.
const LibraryTypes& cpuTypes() {
  static const LibraryTypes types = {LibraryType::CPU_OP, LibraryType::USER_ANNOTATION,
                                     LibraryType::EXTERNAL_CORRELATION,
                                     LibraryType::CPU_INSTANT_EVENT};
  return types;
}

const LibraryTypes& defaultGpuTypes() {
  static const LibraryTypes types = {LibraryType::GPU_USER_ANNOTATION,
                                     LibraryType::GPU_MEMCPY,
                                     LibraryType::GPU_MEMSET,
                                     LibraryType::CONCURRENT_KERNEL,
                                     LibraryType::CUDA_RUNTIME,
                                     LibraryType::CUDA_DRIVER,
                                     LibraryType::OVERHEAD,
                                     LibraryType::XPU_RUNTIME,
                                     LibraryType::XPU_DRIVER,
                                     LibraryType::XPU_SYNC};
  return types;
}

struct GpuFilter {
  std::string_view name;
  LibraryTypes types;
};

// The GPU filter names the framework knows.
const std::vector<GpuFilter>& gpuFilters() {
  static const std::vector<GpuFilter> table = {
      {"XPU_SYNC", {LibraryType::XPU_SYNC}},
      {"GpuTime", {LibraryType::XPU_SCOPE_PROFILER, LibraryType::CONCURRENT_KERNEL}},
  };
  return table;
}

// Every name is checked against every table row, and the set merges overlaps. For example,
// {"GpuTime", "bogus"} gives {XPU_SCOPE_PROFILER, CONCURRENT_KERNEL}. An empty name set gives an
// empty result, not the defaults.
LibraryTypes gpuTypes(const std::unordered_set<std::string>& filterNames) {
  LibraryTypes types;
  for (const std::string& name : filterNames) {
    for (const GpuFilter& filter : gpuFilters()) {
      if (name == filter.name) {
        types.insert(filter.types.begin(), filter.types.end());
      }
    }
  }
  return types;
}

LibraryTypes libraryTypes(const std::set<ActivityType>& kinds, const ActivityFilters& filters) {
  LibraryTypes types;
  if (kinds.contains(ActivityType::CPU)) {
    types.insert(cpuTypes().begin(), cpuTypes().end());
  }
  if (kinds.contains(ActivityType::XPU)) {
    const auto filter = filters.find(ActivityType::XPU);
    // A present but empty XPU entry selects no GPU types; only a missing entry falls back to the
    // defaults. For example, kinds {CPU, XPU} with filter {"XPU_SYNC"} give the four CPU types
    // plus XPU_SYNC.
    const LibraryTypes gpu = filter == filters.end() ? defaultGpuTypes() : gpuTypes(filter->second);
    types.insert(gpu.begin(), gpu.end());
  }
  return types;
}

}  // namespace

void prepareTrace(const std::set<ActivityType>& kinds, const ExperimentalConfig& config,
                  const std::string& /*traceId*/, const ActivityFilters& filters,
                  const std::unordered_map<std::string, std::string>& /*metadata*/) {
  libtessel::LibtesselApi& api = libtessel::api();
  // A null profiler means the library is not started, so nothing is initialised or prepared.
  if (api.activityProfiler() == nullptr) {
    return;
  }
  // Initialisation has to come first so that the profiler used on the next line has been set up.
  api.initProfilerIfRegistered();
  api.activityProfiler()->prepareTrace(libraryTypes(kinds, filters), config.profilerConfig);
}

}  // namespace quill::profiler::impl::tessel
