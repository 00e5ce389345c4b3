// Names of the tracing kinds and operations the simulated SDK knows, and how many
// operations each kind has.
//
// Used by the name queries of the API and by service configuration (operation checks).
// Constant tables; thread-safe.
#pragma once

#include <rocprofiler-sdk/fwd.h>

#include <cstddef>
#include <string_view>

namespace rocprofsim::detail {

// Empty for a kind outside the enumeration.
std::string_view callbackKindName(int kind) noexcept;
std::string_view bufferKindName(int kind) noexcept;

// Operations of a kind are numbered 1 to count - 1; a count of 0 means none.
std::size_t callbackOperationCount(int kind) noexcept;
std::size_t bufferOperationCount(int kind) noexcept;

// Empty for an operation the kind does not have (the HIP table's removed names included).
std::string_view callbackOperationName(int kind, int op) noexcept;
std::string_view bufferOperationName(int kind, int op) noexcept;

}  // namespace rocprofsim::detail
