// Storage of the ROCm tracer's rows and row-list chunks: 64 KiB blocks carved in order out of
// 2 MiB regions, shared by all threads.
//
// Rows: each thread carves its rows out of a block of its own (CarvedStorage.h), so storing a
// row takes no lock and no heap allocation; a thread takes its next block from the shared
// regions under a short lock, so many threads do not map regions of their own. Regions are
// mapped kRowRegionsPerMapping at a time, by one thread while the others wait for them: every
// mmap and munmap takes the system's address-space lock for writing, which holds up the page
// faults of every thread. Threads are dealt out over kRowRegionStripes regions carved at once:
// the page faults of one region wait on one page-table lock, so threads that fault in fresh
// blocks together do it in different regions. The tracer's callbacks make rows
// with makeRow on whatever thread they run; the rows may be destroyed on any thread, at any
// later time (a trace activity owns its row). A row block goes back to the regions once its
// thread has moved on from it and every row carved from it is destroyed; up to kKeptRowBlocks
// emptied ones are kept for the next rows instead. After a thread's thread-local state is gone
// (callbacks during thread exit) rows come from a shared block under a mutex.
//
// Regions: a region goes back to the system once all 32 of its blocks have been carved and
// every one has been given back; a region blocks are being carved from (one per stripe) stays
// mapped, and so do the mapped regions not carved from yet (address space only: their pages
// take no memory until written). A block given back is not carved again before its region is
// mapped anew.
//
// Thread-safe. A forked child gives no block or row back: the memory goes with the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace libtessel::detail {

inline constexpr size_t kRowBlockBytes = size_t{1} << 16;
inline constexpr size_t kRowRegionBytes = size_t{2} << 20;
inline constexpr size_t kKeptRowBlocks = 32;
inline constexpr size_t kRowRegionStripes = 8;
// 32 MiB of address space per mmap.
inline constexpr size_t kRowRegionsPerMapping = 16;

// One kRowBlockBytes block aligned to its size, from the shared regions. Throws
// std::bad_alloc when the system grants no memory.
void* takeRowBlock();
// Gives back a block of takeRowBlock.
void giveBackRowBlock(void* block) noexcept;
// Regions mapped and not given back; blocks taken and not given back, row blocks and list
// chunks (for tests and benchmarks).
size_t mappedRowRegions() noexcept;
size_t rowBlocksOut() noexcept;

// Room for `bytes` (a multiple of 8, at most a few hundred) from the calling thread's block.
void* allocateRowStorage(size_t bytes);
// Gives back the `bytes` of one row made from allocateRowStorage, its destructor already run.
void releaseRowStorage(const void* row, size_t bytes) noexcept;

// Row blocks taken and not given back to the regions, kept ones included; kept blocks (for
// tests and benchmarks).
size_t liveRowBlocks() noexcept;
size_t cachedRowBlocks();
// The lock of the kept row blocks, for tests that hold it.
std::mutex& keptRowBlocksLockForTesting();

// A row of type T in block storage; destroy it with RocprofLogger::destroyRow.
template <typename T>
T* makeRow() {
  T* row = new (allocateRowStorage(sizeof(T))) T();
  row->inBlock = true;
  return row;
}

}  // namespace libtessel::detail
