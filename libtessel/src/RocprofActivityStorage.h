// Storage of the GPU trace activities that post-processing makes, one per kept tracer row.
//
// A trace makes millions of them at once and frees them all together when it goes, so they are
// carved in order out of 2 MiB slabs mapped from the system, apart from the heap: a slab goes
// back as a whole once its last activity is gone (a few are kept for the next trace), so the
// activities leave no holes in the heap between the tracer's row blocks, and a trace kept in
// memory keeps exactly the slabs its activities use.
//
// Each thread carves from a slab of its own; activities may be destroyed on any thread, at any
// later time. Thread-safe.
#pragma once

#include <cstddef>

namespace libtessel::detail {

// Room for `bytes` (a multiple of 8, at most a few hundred) from the calling thread's slab.
// Throws std::bad_alloc when the system grants no memory.
void* allocateActivityStorage(size_t bytes);
// Gives back the `bytes` of one activity made from allocateActivityStorage, destructor run.
void releaseActivityStorage(const void* activity, size_t bytes) noexcept;
// Lets the calling thread's slab go once its activities are gone, instead of keeping it for
// the thread's next activities: post-processing calls it when it has made a trace's last one.
void retireActivityStorage() noexcept;

// Slabs mapped, kept ones included, and the most kept (for tests and benchmarks).
size_t mappedActivitySlabs() noexcept;
inline constexpr size_t kKeptActivitySlabs = 4;
inline constexpr size_t kActivitySlabBytes = size_t{2} << 20;

}  // namespace libtessel::detail
