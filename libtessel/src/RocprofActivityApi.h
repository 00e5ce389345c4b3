// The GPU activity facade: all that the ROCm profiler sees of GPU tracing.
//
// RocmActivityProfiler enables and disables activity kinds around each request (which starts
// and stops the rocprofiler-sdk tracer, RocprofLogger), forwards external correlation ids,
// passes the configured limits on and asks whether collection stopped at the row limit. After
// a trace, processActivities takes everything the tracer collected, hands out the correlation
// pairs, marks the GPU work of HIP memcpy and memset calls, gives GPU rows a stream, puts every
// timestamp on the profiler's clock and hands out the rows of the selected kinds.
//
// Row ownership: a row handed to the row handler belongs to the handler from then on; every
// taken row that is not handed out (unselected, or left over when a handler throws) is freed
// here.
//
// Threads: enable, disable, clear and processing run on the thread that drives the profiler,
// and enable/disable also from the collection toggle (under the core's toggle lock only), so
// the masks are atomics. Pushes and pops run on application threads and take no lock.
// Lifetime: singleton() is created on first use and never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

#include "CorrelationIndex.h"
#include "RocLogger.h"
#include "libtessel/ActivityType.h"

struct rocprofBase;
struct rocprofAsyncRow;
struct rocprofCopyRow;
class RocprofLogger;

namespace libtessel {

class RocprofActivityApi {
 public:
  // Values equal those of RocLogger::CorrelationDomain.
  enum class CorrelationFlowType : uint8_t {
    DEFAULT = 0,
    USER = 1,
  };

  using RowHandler = std::function<void(const rocprofBase*)>;
  using CorrelationHandler = std::function<void(uint64_t correlationId, uint64_t externalId,
                                                RocLogger::CorrelationDomain)>;

  static RocprofActivityApi& singleton();

  // Drives RocprofLogger::singleton().
  RocprofActivityApi();
  RocprofActivityApi(const RocprofActivityApi&) = delete;
  RocprofActivityApi& operator=(const RocprofActivityApi&) = delete;

  // Stops logging when still on.
  virtual ~RocprofActivityApi();
  // Whether a GPU is usable in this process.
  virtual bool isAvailable() const;
  // Takes every row and pair from the tracer: the pairs go to handleCorrelation (DEFAULT, then
  // USER), then each row of a selected kind, times converted, to handleRow, which owns it from
  // then on. Returns the number of rows handed out. With copies selected, copy calls whose GPU
  // records have not come are waited for until the stop's dispatch-record wait ends, flushing
  // the SDK; those still missing then give one WARNING. Exceptions of the handlers propagate;
  // the rows not handed out yet are freed. `onTaken`, when given, hears how many rows were
  // taken before any is handed out, so that the caller can make room for them.
  virtual int processActivities(const RowHandler& handleRow,
                                const CorrelationHandler& handleCorrelation,
                                const std::function<void(size_t rows)>& onTaken = nullptr);

  // Forwarded to the tracer always, so its stacks stay balanced across start and stop.
  static void pushCorrelationID(uint64_t id, CorrelationFlowType flow);
  static void popCorrelationID(CorrelationFlowType flow);

  void setMaxEvents(uint32_t maxEvents);
  void setPerThreadBuffers(bool enabled);
  void setDispatchRecordWait(std::chrono::milliseconds wait);
  // The tracer's buffer has a fixed size; the configured one is accepted and ignored.
  void setMaxBufferSize(int64_t bytes);

  // Starts logging and enables the kinds.
  void enableActivities(const std::set<ActivityType>& types);
  // Stops logging and disables the kinds. The kinds enabled until now are kept for the next
  // processActivities; a disable while logging is already off (a toggle-off, then the stop)
  // keeps the selection of the first one.
  void disableActivities(const std::set<ActivityType>& types);
  // Has the SDK deliver the records it holds, then drops everything the tracer holds and ends a
  // row-limit stop.
  void clearActivities();
  // Nothing to flush: the tracer flushes at its stop.
  void flushActivities() {}

  // True once the tracer refused a row at its limit, until clearActivities.
  bool gpuCollectionStopped() const;
  // Rows the tracer refused since clearActivities, and its row limit.
  uint64_t refusedRows() const;
  // Rows the tracer dropped for lack of memory since clearActivities.
  uint64_t droppedRows() const;
  uint32_t maxEvents() const;
  // Memory copy calls of the last processed trace whose GPU record never came (counted when
  // copies were selected; failed calls and calls that move nothing expect none). Reported by
  // processActivities itself unless rows were refused, which the caller then reports.
  size_t copiesWithoutRecord() const { return copiesWithoutRecord_; }

  // The kinds processActivities selects (bit n: the ActivityType of value n).
  uint32_t selectedMask() const { return activityMaskAtDisable_.load(); }

 private:
  std::atomic<uint32_t> activityMask_{0};
  std::atomic<uint32_t> activityMaskAtDisable_{0};
  // Logging is on: set by enable, cleared by the first disable after it.
  std::atomic<bool> logging_{false};
  // Steady-clock ticks until which processing may wait for copy records: the stop's
  // dispatch-record wait.
  std::atomic<std::chrono::steady_clock::rep> recordDeadline_{0};
  // Written and read by the thread that processes traces.
  size_t copiesWithoutRecord_ = 0;
  RocprofLogger* logger_;
};

// What to add to an SDK (monotonic) timestamp to put it on the profiler's clock now, ns;
// processing uses it for a trace without both monotonic points (get_monotonic_points()).
int64_t getTimeOffset();

namespace detail {

// Rows lie scattered on the heap: a pass touches each row this many places ahead of the one
// it reads, which hides most of its cache misses.
inline constexpr size_t kRowPrefetchDistance = 8;

// Touches the cache lines of a row that a pass reads: a GPU row's kind is on its second.
inline void prefetchRow(const rocprofBase* row) {
  __builtin_prefetch(row);
  __builtin_prefetch(reinterpret_cast<const char*>(row) + 64);
}

// Calls f(row) on each row from `next` to `last`, `next` moved past the row before the call.
template <typename Iterator, typename F>
void forEachRow(Iterator& next, Iterator last, F&& f) {
  Iterator ahead = next;
  for (size_t i = 0; i < kRowPrefetchDistance && ahead != last; ++i) {
    ++ahead;
  }
  while (next != last) {
    if (ahead != last) {
      prefetchRow(*ahead);
      ++ahead;
    }
    rocprofBase* row = *next;
    ++next;
    f(row);
  }
}

// The stream of each HIP call by correlation id, for the GPU rows of calls that name one; 0 for
// none. A later call of an id replaces the stream of an earlier one.
class CallStreams {
 public:
  // `stream` is not 0.
  void set(uint64_t id, uint64_t stream);
  uint64_t get(uint64_t id) const;
  bool empty() const { return count_ == 0; }
  void reserve(size_t ids) { table_.reserve(ids); }

 private:
  internal::DenseIdTable<uint64_t> table_;  // 0: no stream
  std::unordered_map<uint64_t, uint64_t> sparse_;
  size_t count_ = 0;
};

// What processing learns of the taken rows in one pass over each batch as it is taken, and
// the marks it then gives the GPU rows: the GPU rows that carry out HIP memcpy (internalKind 2,
// with a copy direction) and memset calls (internalKind 1), the byte count on the first row of
// each call and a flag on calls carried out by several rows; then every selected GPU row's
// stream. Keeps pointers to the rows; they must outlive it.
class RowScan {
 public:
  // Room for the GPU rows among this many rows; room never written costs no memory.
  void reserve(size_t rows);
  // Reads one batch of rows, taken after those added before (a GPU row is matched only with
  // the calls of its batch or earlier ones), and marks the batch's GPU rows that carry out a
  // copy or memset call.
  template <typename Iterator>
  void add(Iterator first, Iterator last) {
    const size_t from = gpuRows_.size();
    forEachRow(first, last, [this](rocprofBase* row) { addRow(row); });
    markCopyWork(from);
  }
  // Gives each call's first GPU row the call's byte count (a call without one leaves the copy
  // records theirs) and flags calls of several rows; once, after the last batch.
  void finishCopies();
  // Copy calls moving bytes that no GPU row added so far carries out.
  size_t copiesWithoutWork() const { return copiesWithoutWork_; }
  // Gives the selected GPU rows a stream (from their call, else from their queue) and numbers
  // the streams of each device 1, 2, 3 in order of appearance. `mask` is the selection.
  void resolveStreams(uint32_t mask);

 private:
  struct Group {
    rocprofAsyncRow* first = nullptr;
    size_t size = 0;
    uint64_t bytes = 0;
  };

  void addRow(rocprofBase* row);
  void markCopyWork(size_t from);

  std::unordered_map<uint64_t, const rocprofCopyRow*> copies_;  // the first call of each id
  std::unordered_map<uint64_t, uint64_t> memsets_;              // bytes of each memset call
  std::unordered_map<uint64_t, Group> groups_;
  std::vector<rocprofAsyncRow*> grouped_;
  size_t copiesWithoutWork_ = 0;
  CallStreams callStreams_;
  std::vector<rocprofAsyncRow*> gpuRows_;  // in list order
};

}  // namespace detail

}  // namespace libtessel
