/*
 * Tests the row scan that post-processes tracer rows: lists of API-call rows and GPU rows are
 * built with the RowList helpers and fed to detail::RowScan through add, in one batch or several.
 * finishCopies then marks the GPU rows of copy and memset calls with their kind, direction, byte
 * count and whether the work came in parts; copiesWithoutWork counts copy calls that no GPU row
 * carried out; resolveStreams, called after finishCopies, replaces the stream of selected GPU rows
 * with a number per device. The last test checks that getTimeOffset moves monotonic times onto the
 * wall clock.
 */
#include "RocprofActivityApi.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "ApproximateClock.h"
#include "RocmRows.h"

namespace libtessel::test {
namespace {

// The four fields of a GPU row that the copy marking sets, so a whole list can be compared in one
// EXPECT_EQ.
struct Classified {
  uint32_t internalKind;
  uint32_t copyKind;
  uint64_t bytes;
  bool multiPart;
};

// Call rows are skipped, so the expected vectors list only the GPU rows, in list order.
std::vector<Classified> classifiedGpuRows(const RowList& list) {
  std::vector<Classified> out;
  for (const rocprofBase* row : list.rows) {
    if (row->type == rocprofAsyncRow::kType) {
      const auto& gpu = *static_cast<const rocprofAsyncRow*>(row);
      out.push_back({gpu.internalKind, gpu.copyKind, gpu.bytes, gpu.multiPart});
    }
  }
  return out;
}

// operator== and PrintTo sit in the same namespace as Classified so EXPECT_EQ finds them by
// argument-dependent lookup and prints the fields on failure.
bool operator==(const Classified& a, const Classified& b) {
  return a.internalKind == b.internalKind && a.copyKind == b.copyKind && a.bytes == b.bytes &&
         a.multiPart == b.multiPart;
}

void PrintTo(const Classified& c, std::ostream* out) {
  *out << "{internalKind " << c.internalKind << ", copyKind " << c.copyKind << ", bytes " << c.bytes
       << ", multiPart " << c.multiPart << "}";
}

// Scans the list as one batch and marks its copy and memset work; returns the copy calls
// without work.
size_t markCopyWork(RowList& list) {
  // All rows go in as a single batch; the count is read after finishCopies, which is the order the
  // later tests also keep.
  detail::RowScan scan;
  scan.add(list.rows.begin(), list.rows.end());
  scan.finishCopies();
  return scan.copiesWithoutWork();
}

TEST(MarkCopyWorkTest, GroupsGpuWorkUnderItsCall) {
  struct Case {
    const char* name;
    void (*fill)(RowList&);
    std::vector<Classified> expected;  // the GPU rows, in order
  };
  const Case cases[] = {
      {"memcpy carried out by three dispatches",
       [](RowList& l) {
         // The three dispatches of id 1 become copy work (internalKind 2): the first takes the
         // call's 4096 bytes, the other two 0, and all three are marked multiPart.
         l.add(copyCall(1, 259, 1, 4096));
         l.add(gpuRecord(1));
         l.add(gpuRecord(1));
         l.add(gpuRecord(1));
       },
       {{2, 2, 4096, true}, {2, 2, 0, true}, {2, 2, 0, true}}},
      {"copy record keeps its own direction",
       [](RowList& l) {
         l.add(copyCall(2, 259, 1, 100));
         // The call alone would give copyKind 2, but a copy record keeps the 3 set on it; a single
         // row is not multiPart.
         auto& record = l.add(gpuRecord(2, kCopyRecord));
         record.copyKind = 3;
       },
       {{2, 3, 100, false}}},
      {"GPU work before its call is still found",
       [](RowList& l) {
         // The record comes before its call and is still marked, since the whole batch is scanned
         // before finishCopies.
         l.add(gpuRecord(3));
         l.add(copyCall(3, 277, 4, 8));
       },
       {{2, 2, 8, false}}},
      {"memset by two dispatches; a copy record of a memset id is left alone",
       [](RowList& l) {
         l.add(memsetCall(5, 64));
         l.add(gpuRecord(5));
         // The two dispatches of memset id 5 become memset work (internalKind 1, copyKind 1) with
         // the 64 bytes on the first; the copy record of that id keeps internalKind 0.
         l.add(gpuRecord(5, kCopyRecord));
         l.add(gpuRecord(5));
       },
       {{1, 1, 64, true}, {0, 2, 0, false}, {1, 1, 0, true}}},
      {"first call of an id counts",
       [](RowList& l) {
         l.add(copyCall(6, 259, 2, 10));
         // The second call of id 6 is ignored: bytes stay 10, and kind 2 with 259 gives copyKind 3
         // per the direction table below.
         l.add(copyCall(6, 259, 1, 20));
         l.add(gpuRecord(6));
       },
       {{2, 3, 10, false}}},
      {"rows already marked and rows of other ids are left alone",
       [](RowList& l) {
         l.add(copyCall(7, 259, 1, 10));
         auto& marked = l.add(gpuRecord(7));
         // A row whose internalKind is already set keeps its bytes at 0, and id 8 has no call, so
         // neither changes.
         marked.internalKind = 1;
         l.add(gpuRecord(8));
       },
       {{1, 1, 0, false}, {0, 1, 0, false}}},
      {"no copy or memset calls: nothing changes",
       [](RowList& l) {
         // A launch call is neither copy nor memset, so its dispatch keeps internalKind 0.
         l.add(launchCall(9, 0));
         l.add(gpuRecord(9));
       },
       {{0, 1, 0, false}}},
      {"copy record without its call keeps its own count",
       [](RowList& l) {
         l.add(copyCall(10, 259, 1, 64));
         // Record 11 has no call and keeps its own 512 bytes; call 10 has no work.
         l.add(gpuRecord(11, kCopyRecord)).bytes = 512;
       },
       {{0, 2, 512, false}}},
      {"a call without a count leaves its copy records theirs",
       [](RowList& l) {
         // A zero count does not overwrite the records' own 100 and 200; both are still marked as
         // one copy in parts.
         l.add(copyCall(12, 259, 1, 0));
         l.add(gpuRecord(12, kCopyRecord)).bytes = 100;
         l.add(gpuRecord(12, kCopyRecord)).bytes = 200;
       },
       {{2, 2, 100, true}, {2, 2, 200, true}}},
      {"a call's count replaces its copy records' own",
       [](RowList& l) {
         // A nonzero count goes to the first record only and the second drops to 0, so a sum over
         // rows stays 300.
         l.add(copyCall(13, 259, 1, 300));
         l.add(gpuRecord(13, kCopyRecord)).bytes = 100;
         l.add(gpuRecord(13, kCopyRecord)).bytes = 200;
       },
       {{2, 2, 300, true}, {2, 2, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowList list;
    c.fill(list);
    markCopyWork(list);
    EXPECT_EQ(classifiedGpuRows(list), c.expected);
  }
}

TEST(MarkCopyWorkTest, DirectionOfDispatchesFromCopyKindThenOperation) {
  // For 259 the direction follows the kind argument (0 to 1, 1 to 2, 2 to 3, 3 and 1024 to 4);
  // with kind 4 it follows the operation id, and with kind 5 and 268 it is 0.
  const struct {
    uint32_t kind;
    uint32_t cid;
    uint32_t copyKind;
  } cases[] = {
      {0, 259, 1}, {1, 259, 2}, {2, 259, 3}, {3, 259, 4}, {1024, 259, 4}, {4, 277, 2}, {4, 286, 2},
      {4, 269, 3}, {4, 276, 3}, {4, 270, 4}, {4, 283, 4}, {4, 280, 0},    {4, 281, 0}, {4, 392, 3},
      {4, 405, 3}, {4, 407, 3}, {4, 391, 2}, {4, 406, 2}, {4, 393, 0},    {5, 268, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " op " << c.cid);
    RowList list;
    list.add(copyCall(1, c.cid, c.kind, 1));
    list.add(gpuRecord(1));
    markCopyWork(list);
    EXPECT_EQ(static_cast<rocprofAsyncRow*>(list.rows[1])->copyKind, c.copyKind);
  }
}

// A call counts as missing only when it is a copy, has a nonzero count and no GPU row of its id is
// in the scan.
TEST(MarkCopyWorkTest, CountsCopyCallsNoGpuRowCarriesOut) {
  struct Case {
    const char* name;
    void (*fill)(RowList&);
    size_t missing;
  };
  const Case cases[] = {
      {"each copy carried out by a record, by dispatches or in parts",
       [](RowList& l) {
         l.add(copyCall(1, 259, 1, 4096));
         l.add(gpuRecord(1, kCopyRecord));
         l.add(copyCall(2, 259, 3, 4096));
         l.add(gpuRecord(2));
         l.add(gpuRecord(2));
         // The record of id 3 comes before its call and still covers it.
         l.add(gpuRecord(3, kCopyRecord));
         l.add(copyCall(3, 260, 1, 8));
       },
       0},
      {"copies without work; an empty copy and a memset need none",
       [](RowList& l) {
         l.add(copyCall(1, 259, 1, 4096));
         l.add(copyCall(2, 277, 4, 16));
         // Calls 1 and 2 have no work and count; the zero-byte copy, the memset and the stray
         // record 5 add nothing, giving 2.
         l.add(copyCall(3, 259, 1, 0));
         l.add(memsetCall(4, 64));
         l.add(gpuRecord(5, kCopyRecord));
       },
       2},
      {"a second call of an id does not count again",
       [](RowList& l) {
         // Only the first call of id 6 is counted, so two calls without work give 1, not 2.
         l.add(copyCall(6, 259, 1, 10));
         l.add(copyCall(6, 259, 1, 20));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowList list;
    c.fill(list);
    EXPECT_EQ(markCopyWork(list), c.missing);
  }
}

// GPU rows taken after their calls, in a later batch, join the groups of the first batch.
TEST(MarkCopyWorkTest, LaterBatchesCompleteTheirCalls) {
  // Call 2 has no work after the first batch, so the count is 1.
  RowList list;
  list.add(copyCall(1, 259, 1, 100));
  list.add(gpuRecord(1));
  list.add(copyCall(2, 259, 1, 50));
  detail::RowScan scan;
  scan.add(list.rows.begin(), list.rows.end());
  EXPECT_EQ(scan.copiesWithoutWork(), 1u);

  const size_t from = list.rows.size();
  list.add(gpuRecord(1));
  list.add(gpuRecord(2, kCopyRecord));
  // Only the rows added since the first batch go in; the scan keeps the groups of the first batch
  // and the count drops to 0.
  scan.add(list.rows.begin() + static_cast<std::ptrdiff_t>(from), list.rows.end());
  EXPECT_EQ(scan.copiesWithoutWork(), 0u);
  scan.finishCopies();
  // finishCopies runs once after both batches, so the second dispatch of id 1 joins its group: 100
  // bytes and multiPart on the first, 0 on the second, and id 2's single record keeps the call's
  // 50.
  const std::vector<Classified> expected = {{2, 2, 100, true}, {2, 2, 0, true}, {2, 2, 50, false}};
  EXPECT_EQ(classifiedGpuRows(list), expected);
}

// One bit per ActivityType value, shifted by the enumerator, selecting all three kinds of GPU work
// for resolveStreams.
constexpr uint32_t kAllGpuKinds = (1u << static_cast<uint32_t>(ActivityType::GPU_MEMCPY)) |
                                  (1u << static_cast<uint32_t>(ActivityType::GPU_MEMSET)) |
                                  (1u << static_cast<uint32_t>(ActivityType::CONCURRENT_KERNEL));

std::vector<uint64_t> gpuStreams(const RowList& list) {
  std::vector<uint64_t> out;
  for (const rocprofBase* row : list.rows) {
    if (row->type == rocprofAsyncRow::kType) {
      out.push_back(static_cast<const rocprofAsyncRow*>(row)->stream);
    }
  }
  return out;
}

TEST(ResolveStreamsTest, StreamsFromCallsThenQueuesNumberedPerDevice) {
  struct Case {
    const char* name;
    void (*fill)(RowList&);
    uint32_t mask;
    std::vector<uint64_t> expected;  // the GPU rows' streams, in order
  };
  const Case cases[] = {
      {"every call on the null stream: nothing is numbered",
       [](RowList& l) {
         // Every call has stream 0 and record 2 has no call, so both rows keep stream 0.
         l.add(launchCall(1, 0));
         l.add(gpuRecord(1, kDispatchRecord, 0, 3));
         l.add(gpuRecord(2, kDispatchRecord, 1, 4));
       },
       kAllGpuKinds,
       {0, 0}},
      {"streams numbered in order of appearance, again from 1 on each device",
       [](RowList& l) {
         // Device 0 sees 0x5000 then 0x6000 and numbers them 1 and 2; record 4 names device 1 in
         // its third argument and starts again at 1.
         l.add(launchCall(1, 0x5000));
         l.add(launchCall(2, 0x6000));
         l.add(launchCall(3, 0x5000));
         l.add(launchCall(4, 0x6000));
         l.add(gpuRecord(1, kDispatchRecord, 0, 10));
         l.add(gpuRecord(2, kDispatchRecord, 0, 11));
         l.add(gpuRecord(3, kDispatchRecord, 0, 10));
         l.add(gpuRecord(4, kDispatchRecord, 1, 12));
       },
       kAllGpuKinds,
       {1, 2, 1, 1}},
      {"more streams interleaved than the recent answers hold",
       [](RowList& l) {
         // Ten streams alternate between two devices, so each device numbers five streams 1 to 5;
         // the second round must reuse those same numbers, showing that answers are not lost when
         // more streams interleave than the recent answers hold.
         for (uint64_t round = 0; round < 2; ++round) {
           for (uint64_t s = 0; s < 10; ++s) {
             const uint64_t id = 1 + round * 10 + s;
             l.add(launchCall(id, 0x1000 + s));
             l.add(gpuRecord(id, kDispatchRecord, static_cast<int32_t>(s % 2), 20 + s));
           }
         }
       },
       kAllGpuKinds,
       {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {"a queue that served two streams is numbered by its own key",
       [](RowList& l) {
         // Calls 1 and 2 on streams 7 and 9 get 1 and 2; record 3 has no call and is numbered by
         // its queue key 3, giving 3 even though that queue served both streams.
         l.add(launchCall(1, 7));
         l.add(launchCall(2, 9));
         l.add(gpuRecord(1, kDispatchRecord, 0, 3));
         l.add(gpuRecord(2, kDispatchRecord, 0, 3));
         l.add(gpuRecord(3, kDispatchRecord, 0, 3));
       },
       kAllGpuKinds,
       {1, 2, 3}},
      {"work without a stream takes the one its queue served",
       [](RowList& l) {
         // Record 3 has no call and takes stream 0x7000, which queue 3 served, so it shares row 1
         // with record 1; the copy record with queue 0 and no call stays 0.
         l.add(copyCall(1, 260, 1, 8, 0x7000));
         l.add(memsetCall(2, 8, 0x8000));
         l.add(gpuRecord(1, kDispatchRecord, 0, 3));
         l.add(gpuRecord(3, kDispatchRecord, 0, 3));
         l.add(gpuRecord(2, kDispatchRecord, 0, 4));
         l.add(gpuRecord(4, kCopyRecord, 0, 0));
       },
       kAllGpuKinds,
       {1, 1, 2, 0}},
      {"work that falls back to its queue before the queue's stream is seen",
       [](RowList& l) {
         // Record 2 has no call and queue 3 has served no stream yet, so it is numbered by its
         // queue key 2; when call 3 later reaches queue 3, stream 0x9000 gets the same 2, so both
         // share one row.
         l.add(launchCall(1, 0x5000));
         l.add(launchCall(3, 0x9000));
         l.add(launchCall(4, 0xA000));
         l.add(gpuRecord(1, kDispatchRecord, 0, 5));
         l.add(gpuRecord(2, kDispatchRecord, 0, 3));
         l.add(gpuRecord(4, kDispatchRecord, 0, 4));
         l.add(gpuRecord(3, kDispatchRecord, 0, 3));
       },
       kAllGpuKinds,
       {1, 2, 3, 2}},
      {"ids far apart",
       [](RowList& l) {
         // Id 5000000 is seen first and becomes 1, id 10 becomes 2, and id 11 has no call, so it
         // stays 0.
         l.add(launchCall(10, 0x5000));
         l.add(launchCall(5000000, 0x6000));
         l.add(gpuRecord(5000000));
         l.add(gpuRecord(10));
         l.add(gpuRecord(11));
       },
       kAllGpuKinds,
       {1, 2, 0}},
      {"a later call with the same id replaces the stream",
       [](RowList& l) {
         // The second call of id 1 replaces 0x5000 with 0x6000, so ids 1 and 2 share stream row 1.
         l.add(launchCall(1, 0x5000));
         l.add(launchCall(1, 0x6000));
         l.add(launchCall(2, 0x6000));
         l.add(gpuRecord(1));
         l.add(gpuRecord(2));
       },
       kAllGpuKinds,
       {1, 1}},
      {"unselected work is left alone",
       [](RowList& l) {
         // The mask selects only memcpy work, so the dispatch of a launch keeps stream 0.
         l.add(launchCall(1, 0x5000));
         l.add(gpuRecord(1, kDispatchRecord, 0, 3));
       },
       1u << static_cast<uint32_t>(ActivityType::GPU_MEMCPY),
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowList list;
    c.fill(list);
    detail::RowScan scan;
    scan.add(list.rows.begin(), list.rows.end());
    scan.finishCopies();
    scan.resolveStreams(c.mask);
    EXPECT_EQ(gpuStreams(list), c.expected);
  }
}

// The converter is swapped for a calibrated one only while the offset and both clocks are read,
// and is restored before the assertion so a failure does not leave it replaced for later tests.
TEST(TimeOffsetTest, PutsMonotonicTimesOnTheCalibratedWallClock) {
  const std::function<int64_t(uint64_t)> saved = get_time_converter();
  get_time_converter() = ApproximateClockToUnixTimeConverter().makeConverter();
  const int64_t offset = getTimeOffset();
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  get_time_converter() = saved;
  // tv_sec is widened to 64 bits before the multiplication so the product of seconds and 1e9
  // cannot overflow a narrower time_t.
  const int64_t monotonic = int64_t{mono.tv_sec} * 1000000000 + mono.tv_nsec;
  // A monotonic time plus the offset must fall within 5 ms of the wall time read just after it.
  EXPECT_LT(std::llabs(monotonic + offset - wall), 5000000);  // 5 ms
}

}  // namespace
}  // namespace libtessel::test
