/*
 * Maps each SDK function and each event to one slot of the per-thread counters. Functions take the
 * first kFns slots in the order of Fn, and events follow them. Names resolve both ways through one
 * table kept in that same order.
 */
#include "Counters.h"

#include <sim/per_thread_counters.h>

#include <array>

namespace rocprofsim::detail {
namespace {

constexpr std::size_t kFns = static_cast<std::size_t>(Fn::kCount);
// With the 22 functions and 6 events of the enums this is 28 slots; kRecordsLost, the sixth event
// (index 5), lands in slot 22 + 5 = 27.
constexpr std::size_t kSlots = kFns + static_cast<std::size_t>(Event::kCount);

// The entries must stay in the order of Fn: functionName indexes this table by the enum's value,
// and functionByName turns the index of a match back into the enum.
constexpr std::array<std::string_view, kFns> kNames = {
    "rocprofiler_is_initialized",
    "rocprofiler_force_configure",
    "rocprofiler_create_context",
    "rocprofiler_configure_callback_tracing_service",
    "rocprofiler_create_buffer",
    "rocprofiler_configure_buffer_tracing_service",
    "rocprofiler_context_is_valid",
    "rocprofiler_start_context",
    "rocprofiler_stop_context",
    "rocprofiler_flush_buffer",
    "rocprofiler_query_available_agents",
    "rocprofiler_iterate_callback_tracing_kind_operation_args",
    "rocprofiler_get_status_string",
    "rocprofiler_get_timestamp",
    "rocprofiler_iterate_callback_tracing_kinds",
    "rocprofiler_iterate_callback_tracing_kind_operations",
    "rocprofiler_query_callback_tracing_kind_name",
    "rocprofiler_query_callback_tracing_kind_operation_name",
    "rocprofiler_iterate_buffer_tracing_kinds",
    "rocprofiler_iterate_buffer_tracing_kind_operations",
    "rocprofiler_query_buffer_tracing_kind_name",
    "rocprofiler_query_buffer_tracing_kind_operation_name",
};

struct CountersTag;
using Slots = hipsim::PerThreadCounters<CountersTag, kSlots>;

// Events sit after every function slot, so the two kinds never share a counter.
std::size_t slotOf(Event event) { return kFns + static_cast<std::size_t>(event); }

}  // namespace

std::string_view functionName(Fn fn) noexcept { return kNames[static_cast<std::size_t>(fn)]; }

std::optional<Fn> functionByName(std::string_view name) noexcept {
  // A linear scan; the first equal entry wins, and a name absent from the table gives nullopt.
  for (std::size_t i = 0; i < kFns; ++i) {
    if (kNames[i] == name) {
      return static_cast<Fn>(i);
    }
  }
  return std::nullopt;
}

void count(Fn fn) noexcept { Slots::add(static_cast<std::size_t>(fn)); }
void count(Event event, std::uint64_t n) noexcept { Slots::add(slotOf(event), n); }
std::uint64_t total(Fn fn) noexcept { return Slots::total(static_cast<std::size_t>(fn)); }
std::uint64_t total(Event event) noexcept { return Slots::total(slotOf(event)); }

void resetCounters() noexcept { Slots::reset(); }

}  // namespace rocprofsim::detail
