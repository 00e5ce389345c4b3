// The tracer's row storage: blocks that rows are carved from, the chunked row lists and the
// set of pending dispatches.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "RocprofLogger.h"
#include "RocprofPendingDispatches.h"
#include "RocprofRowBlocks.h"
#include "RocprofRowList.h"
#include "support/AddressSpaceCap.h"
#include "support/FreshProcess.h"

namespace {

using libtessel::detail::makeRow;
using libtessel::detail::PendingDispatches;
using libtessel::detail::RowList;

size_t blocksInUse() {
  return libtessel::detail::liveRowBlocks() - libtessel::detail::cachedRowBlocks();
}

// Rows made on a thread outlive it, are freed on another, and give their blocks back only
// when the last of them is gone (ASan reports a row read after its block was freed).
TEST(RocprofRowBlocksTest, RowsOutliveTheirThreadAndFreeTheirBlocksLast) {
  const size_t before = blocksInUse();
  constexpr size_t kRows = 3000;  // spans several blocks
  std::vector<rocprofBase*> rows;
  std::thread([&rows] {
    for (size_t i = 0; i < kRows; ++i) {
      auto* row = makeRow<rocprofAsyncRow>();
      row->id = i;
      row->kernelName = "kernel";
      rows.push_back(row);
    }
  }).join();
  EXPECT_GE(blocksInUse(), before + 3);
  // Keep the first and the last row; free the rest in reverse order.
  for (size_t i = kRows - 2; i > 0; --i) {
    RocprofLogger::destroyRow(rows[i]);
  }
  EXPECT_EQ(blocksInUse(), before + 2);
  EXPECT_EQ(rows.front()->id, 0u);
  EXPECT_EQ(static_cast<const rocprofAsyncRow*>(rows.back())->kernelName, "kernel");
  RocprofLogger::destroyRow(rows.front());
  RocprofLogger::destroyRow(rows.back());
  EXPECT_EQ(blocksInUse(), before);
}

// Whether the 2 MiB region holding `block` is mapped.
bool regionMapped(const void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  void* region = reinterpret_cast<void*>(address & ~(libtessel::detail::kRowRegionBytes - 1));
  return msync(region, libtessel::detail::kRowRegionBytes, MS_ASYNC) == 0;
}

bool startsRegion(const void* block) {
  return reinterpret_cast<uintptr_t>(block) % libtessel::detail::kRowRegionBytes == 0;
}

// A region goes back to the system once all its blocks were carved and given back, in any
// order and from any thread; the region being carved stays mapped.
TEST(RocprofRowRegionsTest, RegionGoesBackOnceAllItsBlocksAreBack) {
  using libtessel::detail::giveBackRowBlock;
  using libtessel::detail::takeRowBlock;
  constexpr size_t kBlocksPerRegion =
      libtessel::detail::kRowRegionBytes / libtessel::detail::kRowBlockBytes;
  // Blocks of the region being carved now, until the next one starts.
  std::vector<void*> earlier;
  void* first = takeRowBlock();
  while (!startsRegion(first)) {
    earlier.push_back(first);
    first = takeRowBlock();
  }
  std::vector<void*> region{first};
  for (size_t i = 1; i < kBlocksPerRegion; ++i) {
    region.push_back(takeRowBlock());
  }
  void* next = takeRowBlock();  // starts the next region
  ASSERT_TRUE(startsRegion(next));
  for (void* block : earlier) {
    giveBackRowBlock(block);
  }
  std::thread([&region] {
    for (size_t i = 0; i + 1 < region.size(); ++i) {
      giveBackRowBlock(region[i]);
    }
  }).join();
  EXPECT_TRUE(regionMapped(first));
  giveBackRowBlock(region.back());
  EXPECT_FALSE(regionMapped(first));
  // The region being carved stays for the next blocks, also once all of them came back; it
  // goes when the next region takes its place.
  giveBackRowBlock(next);
  EXPECT_TRUE(regionMapped(next));
  std::vector<void*> rest;
  for (size_t i = 1; i < kBlocksPerRegion; ++i) {
    rest.push_back(takeRowBlock());
  }
  for (void* block : rest) {
    giveBackRowBlock(block);
  }
  EXPECT_TRUE(regionMapped(next));
  void* last = takeRowBlock();
  EXPECT_FALSE(regionMapped(next));
  EXPECT_TRUE(regionMapped(last));
  giveBackRowBlock(last);
}

// With little address space left, regions are mapped one at a time instead of many at once:
// rows go on being stored while one more region fits.
TEST(RocprofRowRegionsTest, MapsOneRegionWhenNoMoreFit) {
  using libtessel::detail::giveBackRowBlock;
  using libtessel::detail::kRowRegionBytes;
  using libtessel::detail::mappedRowRegions;
  using libtessel::detail::takeRowBlock;
  if (libtessel::test::kSanitized) {
    GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
  }
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  // This process's first block maps regions for the reserve; carving all of them empties it.
  std::vector<void*> blocks{takeRowBlock()};
  ASSERT_TRUE(startsRegion(blocks.front()));
  const size_t mapped = mappedRowRegions();
  while (blocks.size() < mapped * (kRowRegionBytes / libtessel::detail::kRowBlockBytes)) {
    blocks.push_back(takeRowBlock());
  }
  ASSERT_EQ(mappedRowRegions(), mapped);
  {
    libtessel::test::AddressSpaceCap cap(3 * kRowRegionBytes);
    ASSERT_TRUE(cap.capped());
    void* block = nullptr;
    EXPECT_NO_THROW(block = takeRowBlock());
    EXPECT_TRUE(startsRegion(block));
    EXPECT_EQ(mappedRowRegions(), mapped + 1);
    blocks.push_back(block);
  }
  for (void* block : blocks) {
    giveBackRowBlock(block);
  }
}

// Threads take their row blocks and list chunks from the shared regions: 32 threads carve from
// one region per stripe, and map regions once for all of them, not one each.
TEST(RocprofRowRegionsTest, ThreadsShareRegions) {
  const size_t before = libtessel::detail::mappedRowRegions();
  std::vector<RowList> lists(32);
  std::vector<std::thread> threads;
  for (RowList& list : lists) {
    threads.emplace_back([&list] { list.push_back(makeRow<rocprofRow>()); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(libtessel::detail::mappedRowRegions(),
            before + libtessel::detail::kRowRegionsPerMapping);
  for (RowList& list : lists) {
    for (const rocprofBase* row : list) {
      RocprofLogger::destroyRow(row);
    }
  }
}

TEST(RocprofRowListTest, KeepsOrderAcrossChunksAndSplices) {
  std::vector<rocprofRow> storage(30000);  // a chunk holds about 8 k rows
  RowList first;
  RowList second;
  for (size_t i = 0; i < storage.size(); ++i) {
    storage[i].id = i;
    (i < 10000 ? first : second).push_back(&storage[i]);
  }
  first.splice(second);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(first.size(), storage.size());
  std::vector<uint64_t> ids;
  for (const rocprofBase* row : first) {
    ids.push_back(row->id);
  }
  std::vector<uint64_t> expected(storage.size());
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids, expected);

  std::vector<rocprofBase*> out{&storage[0]};
  first.moveTo(out);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(out.size(), storage.size() + 1);
  EXPECT_EQ(out.back()->id, storage.size() - 1);
}

// Ids come and go in any order, their records naming the enqueuing thread or not; removing
// an absent id changes nothing.
TEST(RocprofPendingDispatchesTest, CountsExactlyTheIdsStillPending) {
  PendingDispatches pending;
  std::vector<uint64_t> ids(20000);
  std::iota(ids.begin(), ids.end(), 1);
  ids.push_back(0);
  ids.push_back(std::numeric_limits<uint64_t>::max());
  const auto threadOf = [](uint64_t id) { return id % 5; };
  for (const uint64_t id : ids) {
    pending.insert(threadOf(id), id);
    pending.insert(threadOf(id), id);
  }
  EXPECT_EQ(pending.size(), ids.size());

  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(7));
  const size_t half = ids.size() / 2;
  for (size_t i = 0; i < half; ++i) {
    pending.erase(threadOf(ids[i]), ids[i]);
    pending.erase(threadOf(ids[i]), ids[i]);
  }
  pending.erase(1, 123456789);
  EXPECT_EQ(pending.size(), ids.size() - half);
  // Every id still pending is found, none removed comes back.
  for (size_t i = half; i < ids.size(); ++i) {
    pending.erase(threadOf(ids[i]) + 1, ids[i]);  // a record naming another thread
    ASSERT_EQ(pending.size(), ids.size() - i - 1) << "id " << ids[i];
  }

  pending.insert(0, 5);
  pending.clear();
  EXPECT_EQ(pending.size(), 0u);
}

// A delivery removes its records' ids together: runs of one thread, an absent id in the
// middle of a run, a record naming another thread than its enqueue, an id given twice.
TEST(RocprofPendingDispatchesTest, RemovesABatchOfIds) {
  PendingDispatches pending;
  for (uint64_t id = 1; id <= 12; ++id) {
    pending.insert(id <= 6 ? 1 : 2, id);
  }
  const std::vector<PendingDispatches::Dispatch> batch = {{1, 1}, {1, 2}, {1, 99}, {1, 3}, {2, 7},
                                                          {2, 8}, {1, 9}, {1, 1},  {2, 10}};
  pending.erase(batch.data(), batch.size());
  EXPECT_EQ(pending.size(), 5u);
  for (const uint64_t id : {4, 5, 6, 11, 12}) {
    const size_t before = pending.size();
    pending.erase(id <= 6 ? 1 : 2, id);
    EXPECT_EQ(pending.size(), before - 1) << "id " << id;
  }
}

}  // namespace
