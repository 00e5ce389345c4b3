// Storage of the ROCm tracer's rows: each thread carves its rows out of its own 64 KiB
// blocks, so storing a row takes no lock and no heap allocation.
//
// The tracer's callbacks make rows with makeRow on whatever thread they run; the rows may be
// destroyed on any thread, at any later time (a trace activity owns its row). A block is
// freed once its thread has moved on from it and every row carved from it is destroyed, so a
// row lives exactly as long as its owner keeps it. After a thread's thread-local state is
// gone (callbacks during thread exit) rows come from a shared block under a mutex.
// Thread-safe. Freed blocks are kept in a bounded cache for reuse.
#pragma once

#include <cstddef>
#include <new>

namespace libtessel::detail {

// Room for `bytes` (a multiple of 8, at most a few hundred) from the calling thread's block.
void* allocateRowStorage(size_t bytes);
// Gives back the `bytes` of one row made from allocateRowStorage, its destructor already run.
void releaseRowStorage(const void* row, size_t bytes) noexcept;

// Blocks allocated and not given back to the heap, cached ones included; blocks in the cache
// (for tests and benchmarks).
size_t liveRowBlocks() noexcept;
size_t cachedRowBlocks();
inline constexpr size_t kRowBlockBytes = size_t{1} << 16;

// A row of type T in block storage; destroy it with RocprofLogger::destroyRow.
template <typename T>
T* makeRow() {
  T* row = new (allocateRowStorage(sizeof(T))) T();
  row->inBlock = true;
  return row;
}

}  // namespace libtessel::detail
