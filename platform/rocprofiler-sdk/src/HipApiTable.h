// The simulated SDK's table of HIP runtime API operations: number to name and back.
//
// Used by the name queries, the control's hipOperation and the argument iteration. The
// table is a constant built at compile time; every call is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rocprofsim::detail {

// The name of operation `op`; empty for 0 and for numbers beyond the table.
std::string_view hipOperationName(std::uint32_t op) noexcept;

// The number of a name; nullopt when the table lacks it.
std::optional<std::uint32_t> hipOperationNumber(std::string_view name) noexcept;

}  // namespace rocprofsim::detail
