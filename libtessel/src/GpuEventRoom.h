// Room reserved up front for one trace's GPU records, in the trace's activity lists.
//
// Reserving the config's row limit keeps the lists from moving while millions of activities
// arrive, and room never written costs no memory. The limit itself can be as large as 2^31 - 1,
// though, so the room is capped: a machine need not grant 16 GiB of address space per list at
// once, and beyond the cap a list simply grows. Pure function; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "libtessel/Config.h"

namespace libtessel::internal {

// 64 MiB of pointers: above the default row limit of 5,000,000.
inline constexpr size_t kMaxGpuEventRoom = size_t{1} << 23;

inline size_t gpuEventRoom(const Config& config) {
  return std::min(static_cast<size_t>(std::max(config.maxGpuEvents(), int32_t{0})),
                  kMaxGpuEventRoom);
}

}  // namespace libtessel::internal
