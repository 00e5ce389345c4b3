// The kinds of record a trace can hold, with their fixed names.
//
// Requests select kinds (ACTIVITY_TYPES, the caller's set, or the default selection), child
// profilers advertise them, activities report them and the trace writer prints them by name.
// Everything here is immutable and safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace libtessel {

enum class ActivityType : int32_t {
  CPU_OP = 0,
  USER_ANNOTATION,
  GPU_USER_ANNOTATION,
  GPU_MEMCPY,
  GPU_MEMSET,
  CONCURRENT_KERNEL,
  EXTERNAL_CORRELATION,
  CUDA_RUNTIME,
  CUDA_DRIVER,
  CPU_INSTANT_EVENT,
  PYTHON_FUNCTION,
  OVERHEAD,
  ZORVA_RUNTIME,
  ZORVA_CCP_EVENTS,
  ZORVA_INSIGHT,
  CUDA_SYNC,
  CUDA_EVENT,
  ZORVA_COUNTERS,
  TARN_RUNTIME,
  CUDA_PROFILER_RANGE,
  HPU_OP,
  XPU_RUNTIME,
  XPU_DRIVER,
  COLLECTIVE_COMM,
  PRIVATEUSE1_RUNTIME,
  PRIVATEUSE1_DRIVER,
  XPU_SCOPE_PROFILER,
  XPU_SYNC,
  HARDWARE_COUNTERS,
  ENUM_COUNT,  // counts the kinds; not a kind itself
};

inline constexpr size_t kActivityTypeCount = static_cast<size_t>(ActivityType::ENUM_COUNT);
inline constexpr size_t kDefaultActivityTypeCount = 18;

struct ActivityTypeName {
  const char* name;
  ActivityType type;
};

// One row per kind in value order (row index == value), then ENUM_COUNT.
inline constexpr std::array<ActivityTypeName, kActivityTypeCount + 1> _activityTypeNames{{
    {"cpu_op", ActivityType::CPU_OP},
    {"user_annotation", ActivityType::USER_ANNOTATION},
    {"gpu_user_annotation", ActivityType::GPU_USER_ANNOTATION},
    {"gpu_memcpy", ActivityType::GPU_MEMCPY},
    {"gpu_memset", ActivityType::GPU_MEMSET},
    {"kernel", ActivityType::CONCURRENT_KERNEL},
    {"external_correlation", ActivityType::EXTERNAL_CORRELATION},
    {"cuda_runtime", ActivityType::CUDA_RUNTIME},
    {"cuda_driver", ActivityType::CUDA_DRIVER},
    {"cpu_instant_event", ActivityType::CPU_INSTANT_EVENT},
    {"python_function", ActivityType::PYTHON_FUNCTION},
    {"overhead", ActivityType::OVERHEAD},
    {"zorva_runtime", ActivityType::ZORVA_RUNTIME},
    {"zorva_ccp_events", ActivityType::ZORVA_CCP_EVENTS},
    {"zorva_insight", ActivityType::ZORVA_INSIGHT},
    {"cuda_sync", ActivityType::CUDA_SYNC},
    {"cuda_event", ActivityType::CUDA_EVENT},
    {"zorva_counters", ActivityType::ZORVA_COUNTERS},
    {"tarn_runtime", ActivityType::TARN_RUNTIME},
    {"cuda_profiler_range", ActivityType::CUDA_PROFILER_RANGE},
    {"hpu_op", ActivityType::HPU_OP},
    {"xpu_runtime", ActivityType::XPU_RUNTIME},
    {"xpu_driver", ActivityType::XPU_DRIVER},
    {"collective_comm", ActivityType::COLLECTIVE_COMM},
    {"privateuse1_runtime", ActivityType::PRIVATEUSE1_RUNTIME},
    {"privateuse1_driver", ActivityType::PRIVATEUSE1_DRIVER},
    {"xpu_scope_profiler", ActivityType::XPU_SCOPE_PROFILER},
    {"xpu_sync", ActivityType::XPU_SYNC},
    {"hardware_counters", ActivityType::HARDWARE_COUNTERS},
    {"ENUM_COUNT", ActivityType::ENUM_COUNT},
}};

// Text for a value outside the table; a child profiler may report any value.
inline constexpr const char* kUnknownActivityTypeName = "unknown_activity_type";

// The kind's table name, valid for the life of the process.
inline const char* toString(ActivityType t) {
  const auto index = static_cast<uint32_t>(t);
  return index < _activityTypeNames.size() ? _activityTypeNames[index].name
                                           : kUnknownActivityTypeName;
}

// Every kind, values 0 to 28 in order (ENUM_COUNT excluded).
std::array<ActivityType, kActivityTypeCount> activityTypes();

// The default selection: the first 18 kinds, "cpu_op" to "zorva_counters".
std::array<ActivityType, kDefaultActivityTypeCount> defaultActivityTypes();

// The kind whose name equals `name` exactly (case-sensitive, no trimming). Throws
// std::invalid_argument "Invalid activity type: <name>" when none does.
ActivityType toActivityType(const std::string& name);

}  // namespace libtessel
