// The framework's preparation of a synchronous trace in the profiler library.
//
// Called by the framework's profiler front end (and the tests that stand in for it) on the
// application's thread, after the library was started with libtessel_init. The library's
// calls made here bind to the program's copies of the library.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "quill/profiler/ExperimentalConfig.h"

namespace quill::profiler::impl::tessel {

// Filter names per framework kind; a kind without an entry takes its default selection.
using ActivityFilters = std::unordered_map<ActivityType, std::unordered_set<std::string>>;

// Initialises the library's profiler on first use (handing it the child profilers registered
// so far) and prepares a synchronous trace of the library activity types that the kinds and
// filters select, with the options' profiler configuration text. The CPU kind selects the CPU
// types; the XPU kind selects the default GPU types, or, with a filter entry, the types its
// known filter names stand for (unknown names select nothing). The trace is prepared even when
// nothing is selected. Does nothing while the library is not started.
void prepareTrace(const std::set<ActivityType>& kinds, const ExperimentalConfig& config,
                  const std::string& traceId, const ActivityFilters& filters,
                  const std::unordered_map<std::string, std::string>& metadata);

}  // namespace quill::profiler::impl::tessel
