// The raw store of the ROCm tracer and the rocprofiler-sdk tool that fills it.
//
// rocprofiler-sdk calls the tool's callbacks: HIP runtime API calls on the application thread
// that makes them, kernel-dispatch enqueues and buffer records (GPU kernels and copies) on
// SDK threads. Each becomes a row, a plain record carved from the calling thread's row blocks
// (RocprofRowBlocks.h) and kept in one global list or in per-thread buffers, with (SDK correlation
// id, external id) pairs for calls made while the thread's external-id stack is non-empty. The GPU
// facade (libtessel::RocprofActivityApi) starts and stops logging around a trace, then merges the
// thread buffers and takes the rows and pairs out under rowsMutex_ and correlationMutex_ (it is a
// friend).
//
// Global mode does not serialise threads on rowsMutex_ either: each thread appends its rows to
// its own ThreadTraceBuffer marked global, moved into rows_ by the merge that every take does
// first; slots under the row limit are reserved from globalRowCount_ in the same runs. rows_
// therefore holds merged rows only (and rows of threads whose thread state is gone: those take
// a slot of their mode's count, and in per-thread mode count as pending until the next merge,
// as a buffer's rows do).
//
// Per-thread buffers exist so that concurrent HIP calls do not serialise on one mutex: each
// thread appends to its own ThreadTraceBuffer, registered for the current generation; merge
// and clear start a new generation, so a thread notices at its next insert that its buffer
// was emptied and takes a new one. The per-thread row limit is shared: a thread reserves
// slots from pendingThreadRows_ in runs of kSlotsPerReservation with one CAS and keeps the
// unused ones in its buffer; when the shared count is used up, a thread takes a slot another
// buffer holds before it refuses a row, so the limit stays exact both ways. Each mode counts
// the slots its buffers hold spare, once per run: added before the run is reserved, taken off
// when the run is used up or handed back. The count is an upper bound, so while it is 0 a row
// the shared count refuses is refused with no lock and no look at other buffers; only when it
// is not are the other buffers searched, under the registry. setMaxEvents starts a new
// generation before it takes spare slots back, so no row is stored into a slot reserved under
// the old limit once it returns.
//
// Ownership: a stored row belongs to the tracer until the facade takes it (then to whoever
// it hands the row to); clearLogs destroys the rows it drops. destroyRow frees any row, from
// a row block or from the heap.
//
// Lock order: threadBuffersMutex_, rowsMutex_, correlationMutex_, a ThreadTraceBuffer's
// mutex; never two buffers' mutexes at once. A thread that searches other buffers for a spare
// slot lets its own buffer's mutex go, takes threadBuffersMutex_, then each other buffer's
// mutex in turn, and its own again last. The tool context's handle mutex
// comes before all of these: starts, stops and flushes run under it, and a flush delivers
// records inside it. The pending-dispatch shards and the tool context's kernel-name mutex are
// never held with another but that one. No log record is made under rowsMutex_, the registry or
// a buffer's mutex: row-limit refusals are counted there and warned after.
//
// A process can end inside any of these (a log observer that exits), and the SDK then
// finalises the tool on that thread, maybe while another thread waits for it: what that
// finalisation waits for, and what it never waits for, is RocprofToolExit's.
//
// No exception leaves a callback the SDK calls: a row that cannot be made or stored, for lack
// of memory or any other failure, is dropped and counted (droppedRows), apart from the row-limit
// refusals. In a
// forked child every callback and toolFinalize return at once (ForkGuard.h): the locks they
// take may be held by parent threads that do not exist there.
//
// Lifetime: the singleton and the tool context are created on first use and never destroyed.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RepeatedMessage.h"
#include "RocLogger.h"
#include "RocprofPendingDispatches.h"
#include "RocprofRowList.h"

namespace libtessel {
class RocprofActivityApi;
}

// Fields common to every row. Times are time-stamp-counter ticks for runtime rows and SDK
// (monotonic) nanoseconds for async rows until the facade converts them.
struct rocprofBase {
  uint64_t id = 0;  // SDK internal correlation id
  uint64_t begin = 0;
  uint64_t end = 0;
  uint32_t domain = 0;   // SDK tracing kind the row comes from
  uint32_t type = 0;     // the row struct's kType
  uint32_t cid = 0;      // operation number within the domain's kind
  bool inBlock = false;  // made by makeRow in a row block, not with new
};

// A HIP runtime API call.
struct rocprofRow : rocprofBase {
  static constexpr uint32_t kType = 0;
  int32_t pid = 0;
  int32_t tid = 0;

  rocprofRow() {
    domain = ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API;
    type = kType;
  }
};

struct rocprofKernelRow : rocprofRow {
  static constexpr uint32_t kType = 1;
  uint32_t gridX = 0;
  uint32_t gridY = 0;
  uint32_t gridZ = 0;
  uint32_t blockX = 0;
  uint32_t blockY = 0;
  uint32_t blockZ = 0;
  uint64_t sharedMemBytes = 0;
  uint64_t stream = 0;

  rocprofKernelRow() { type = kType; }
};

struct rocprofCopyRow : rocprofRow {
  static constexpr uint32_t kType = 2;
  static constexpr uint32_t kDefaultKind = 4;
  uint64_t src = 0;  // pointer values of the arguments
  uint64_t dst = 0;
  uint64_t bytes = 0;
  uint32_t kind = kDefaultKind;  // HIP copy kind
  // The call returned an error: it queued no GPU work.
  bool failed = false;
  uint64_t stream = 0;

  rocprofCopyRow() { type = kType; }
};

struct rocprofMallocRow : rocprofRow {
  static constexpr uint32_t kType = 3;
  uint64_t ptr = 0;  // pointer value of the argument
  uint64_t size = 0;

  rocprofMallocRow() { type = kType; }
};

struct rocprofMemsetRow : rocprofRow {
  static constexpr uint32_t kType = 5;
  uint64_t bytes = 0;
  uint64_t stream = 0;

  rocprofMemsetRow() { type = kType; }
};

// A GPU-side record of the SDK buffer: a kernel dispatch (domain 11) or a memory copy (10).
struct rocprofAsyncRow : rocprofBase {
  static constexpr uint32_t kType = 4;
  // The two small fields first, in the base's tail padding: a trace keeps one row per GPU
  // operation, and each row takes fresh memory.
  uint8_t internalKind = 0;  // 0 none, 1 part of a HIP memset, 2 part of a HIP memcpy
  bool multiPart = false;
  uint32_t copyKind = 0;
  int32_t device = -1;  // GPU index; -1 for an unknown agent
  uint64_t queue = 0;
  uint64_t stream = 0;
  // The tool context keeps every kernel name for the life of the process.
  std::string_view kernelName;
  uint32_t gridX = 0;  // in workgroups
  uint32_t gridY = 0;
  uint32_t gridZ = 0;
  uint32_t workgroupX = 0;
  uint32_t workgroupY = 0;
  uint32_t workgroupZ = 0;
  // A copy record's own count; post-processing gives the row of a HIP call the call's count.
  uint64_t bytes = 0;

  rocprofAsyncRow() { type = kType; }
};

// (SDK correlation id of a HIP call, external id on top of the caller's stack).
using CorrelationPair = std::pair<uint64_t, uint64_t>;
using CorrelationLists =
    std::array<std::vector<CorrelationPair>, RocLogger::kCorrelationDomainCount>;

// One thread's rows and pairs of one generation; shared by its thread and the registry.
struct ThreadTraceBuffer {
  ThreadTraceBuffer(uint64_t gen, bool isGlobal) : generation(gen), global(isGlobal) {}

  const uint64_t generation;
  // Holds rows of the global list (global mode): counted in globalRowCount_, never has pairs.
  const bool global;
  // Taken by its thread on every insert; by others only to merge, clear or take spare slots.
  std::mutex mutex;
  libtessel::detail::RowList rows;        // guarded by mutex
  CorrelationLists externalCorrelations;  // guarded by mutex
  // Slots of the mode's shared count reserved by this buffer's thread and not used yet.
  uint64_t spareSlots = 0;  // guarded by mutex
  // What the run that gave spareSlots added to the mode's spare count; taken off again when
  // the run is used up or handed back.
  uint64_t spareCounted = 0;  // guarded by mutex
  // Rows refused into this buffer; added to the tracer's count when the buffer is merged.
  uint64_t refused = 0;  // guarded by mutex
};

class RocprofLogger {
 public:
  static constexpr uint32_t kDefaultMaxEvents = 5000000;
  // Slots a thread reserves from the shared count at once.
  static constexpr uint64_t kSlotsPerReservation = 256;
  static constexpr std::chrono::milliseconds kDefaultDispatchRecordWait{20};
  // stopLogging waits under the profiler core's mutex, so longer waits are cut to this.
  static constexpr std::chrono::milliseconds kMaxDispatchRecordWait{10000};

  static RocprofLogger* singleton();

  // Frees a row as its real type (by its type tag); null is ignored.
  static void destroyRow(const rocprofBase* row);

  // Tool registration. ensureRegistered makes the SDK configure the tool now unless it is
  // initialised already; failures only warn. Never throws.
  __attribute__((visibility("default"))) static void ensureRegistered();
  // 0 when the tool is ready; -1 after a failure (no contexts, GPU logging cannot start).
  static int toolInit(rocprofiler_client_finalize_t finalizer, void* toolData);
  static void toolFinalize(void* toolData);

  // SDK callbacks.
  static void code_object_callback(rocprofiler_callback_tracing_record_t record,
                                   rocprofiler_user_data_t* userData, void* data);
  static void api_callback(rocprofiler_callback_tracing_record_t record,
                           rocprofiler_user_data_t* userData, void* data);
  static void dispatch_callback(rocprofiler_callback_tracing_record_t record,
                                rocprofiler_user_data_t* userData, void* data);
  static void buffer_callback(rocprofiler_context_id_t context, rocprofiler_buffer_id_t buffer,
                              rocprofiler_record_header_t** headers, size_t count, void* data,
                              uint64_t dropCount);

  // Settings, applied before each trace.
  void setMaxEvents(uint32_t maxEvents);
  void setPerThreadBuffers(bool enabled);
  // Waits above kMaxDispatchRecordWait are cut to it with a WARNING.
  void setDispatchRecordWait(std::chrono::milliseconds wait);

  // Start and stop the SDK's main context. Without one (registration or initialisation
  // failed) startLogging logs an ERROR and stopLogging does nothing. stopLogging waits up to
  // the dispatch-record wait for buffer records of enqueued kernels.
  void startLogging();
  void stopLogging();

  // Destroys every stored row and forgets every pair; ends the overflow state.
  void clearLogs();
  // Moves the registered thread buffers into the global lists.
  void mergeThreadBuffers();

  // The calling thread's external-id stacks. Pushes and pops always happen, so the stacks
  // stay balanced across start and stop; a pop on an empty stack logs an ERROR only while
  // external correlation is enabled. An application that pops unbalanced in a loop gets the
  // first few ERRORs, then the count of those left out, once a minute at most and at each
  // stopLogging.
  static void pushCorrelationID(uint64_t id, RocLogger::CorrelationDomain domain);
  static void popCorrelationID(RocLogger::CorrelationDomain domain);

  // Stores a new row; false when the row limit refused it (the row is then destroyed).
  bool insert_row_to_buffer(rocprofBase* row);
  // The calling thread's buffer of the current generation, registered if new.
  ThreadTraceBuffer* getThreadBuffer();

  // True since a row was refused at the limit, until the next clearLogs. Rows dropped for lack
  // of memory do not stop collection.
  bool collectionStopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Rows refused at the limit since the last clearLogs; takes the registry and each buffer's
  // mutex in turn.
  uint64_t refusedRows();
  // Rows (or GPU records) lost to a lack of memory or another failure since the last clearLogs.
  uint64_t droppedRows() const { return droppedRows_.load(std::memory_order_relaxed); }
  uint32_t maxEvents() const { return maxEvents_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds dispatchRecordWait() const {
    return dispatchRecordWait_.load(std::memory_order_relaxed);
  }

  // Asks the SDK to deliver the records it holds; a failure only warns.
  void flushRecords();
  // The same without the warning: the SDK's status (success when there is no buffer).
  rocprofiler_status_t tryFlushRecords();

  // The name of an operation; "<unknown {kind name} operation:{op}>" for an operation outside
  // the kind's table. std::out_of_range for a kind outside the SDK's table.
  static std::string opString(rocprofiler_callback_tracing_kind_t kind, int op);
  static std::string opString(rocprofiler_buffer_tracing_kind_t kind, int op);

  // HIP runtime API operations that copy or set memory.
  static bool isMemsetOrCopyApi(uint32_t op);

 private:
  friend class libtessel::RocprofActivityApi;
  friend class RocprofLoggerPeer;  // tests

  RocprofLogger() = default;

  // kRetry: unlock the buffer and start again; kSearch: look for a slot other buffers hold.
  enum class Slot { kTaken, kFull, kRetry, kSearch };

  // Stores the rows in order under one lock; a row refused at the limit is destroyed. With
  // withPairs (one runtime row) pairs its id with the tops of the caller's stacks. Returns the
  // number stored. Never throws: rows it cannot store for lack of memory or a failing lock are
  // dropped.
  size_t storeRows(rocprofBase* const* rows, size_t count, bool withPairs);
  // Destroys a row refused at the limit and counts it, in `buffer` (its mutex held) or, without
  // one, in refusedRows_.
  void refuseRow(rocprofBase* row, ThreadTraceBuffer* buffer);
  // Once the limit was reached: when no slot is left for the calling thread's next row, counts
  // it refused (the caller then makes none) and answers true; false when there may be one, and
  // before the limit was ever reached after one load.
  bool refuseUnmade();
  // A row that could not be stored for lack of memory: destroyed and counted apart.
  void dropRow(rocprofBase* row);
  // A slot of the shared count for a row of `buffer` (its mutex held, its generation current,
  // no spare slot left), without a lock; n is the count that refused it. kSearch when some
  // buffer may hold a spare slot.
  Slot takeSlot(ThreadTraceBuffer& buffer, uint64_t& n);
  // A spare slot of another buffer for a row of `buffer`; threadBuffersMutex_ held and not
  // the buffer's mutex. kRetry when the shared count has room again.
  Slot takeSlotOfOthers(const ThreadTraceBuffer& buffer, uint64_t& n);
  // Uses one of the buffer's spare slots; its mutex held.
  void useSpareSlot(ThreadTraceBuffer& buffer);
  std::atomic<uint64_t>& sharedCount(bool global) {
    return global ? globalRowCount_ : pendingThreadRows_;
  }
  std::atomic<uint64_t>& spareCount(bool global) { return spareSlots_[global ? 1 : 0]; }
  // Refusals at the row limit that still owe their rate-limited WARNING. Counted under the
  // buffer's mutex and warned after it, so that no log record (nor an observer that ends the
  // process) runs inside it.
  struct RowLimitWarnings {
    bool global = false;
    uint64_t n = 0;  // the count that refused the first of them
    uint32_t limit = 0;
    uint64_t owed = 0;

    void add(bool inGlobal, uint64_t count, uint32_t maxEvents) {
      if (owed++ == 0) {
        global = inGlobal;
        n = count;
        limit = maxEvents;
      }
    }
  };
  // One WARNING per refusal owed, no lock held. A record that finds no memory is lost.
  void warnRowLimit(const RowLimitWarnings& warnings) noexcept;
  // The ERROR of a pop on an empty stack, or the count of those left out.
  void reportUnbalancedPop();
  void reportLeftOutPops(uint64_t leftOut);
  // Takes one spare slot of another registered buffer of the same mode; threadBuffersMutex_
  // held.
  bool takeSpareSlot(const ThreadTraceBuffer* except, bool global);
  // The calling thread's per-thread or global-mode buffer of the current generation.
  ThreadTraceBuffer* threadBuffer(bool global);
  // Gives the spare slots of every registered buffer back to the shared counts, then takes
  // them off the spare counts; threadBuffersMutex_ held.
  void returnSpareSlots();
  // Moves the per-thread rows now in rows_ (`merged` of them from buffers, the rest stored
  // there by threads whose state is gone) from the per-thread count to the global one;
  // threadBuffersMutex_ and rowsMutex_ held.
  void joinThreadRows(uint64_t merged);

  std::atomic<uint32_t> maxEvents_{kDefaultMaxEvents};  // written under rowsMutex_
  libtessel::detail::RowList rows_;                     // guarded by rowsMutex_
  // Rows of per-thread mode that threads whose state is gone stored in rows_, counted in
  // pendingThreadRows_ until the next merge (also when a take moved them out before it).
  uint64_t unmergedThreadRows_ = 0;  // guarded by rowsMutex_
  // Held by merges and takes and by inserts of threads whose thread state is gone.
  std::mutex rowsMutex_;
  CorrelationLists externalCorrelations_;  // guarded by correlationMutex_
  std::mutex correlationMutex_;
  std::atomic<bool> perThreadBuffers_{false};
  std::vector<std::shared_ptr<ThreadTraceBuffer>> threadBuffers_;  // guarded by threadBuffersMutex_
  std::mutex threadBuffersMutex_;
  std::atomic<uint64_t> bufferGeneration_{0};
  // Rows in thread buffers (and unmergedThreadRows_) plus the slots the buffers hold spare.
  // Written once per reservation: kept off the cache lines of the fields that every insert
  // only reads.
  alignas(64) std::atomic<uint64_t> pendingThreadRows_{0};
  // Rows of the global list since the last clear: taken, in rows_ or in global-mode buffers.
  // Reset under threadBuffersMutex_ and rowsMutex_.
  alignas(64) std::atomic<uint64_t> globalRowCount_{0};
  // Per mode (per-thread, global), an upper bound of the slots the buffers hold spare.
  alignas(64) std::array<std::atomic<uint64_t>, 2> spareSlots_{};
  alignas(64) std::atomic<bool> externalCorrelationEnabled_{true};
  libtessel::detail::PendingDispatches pendingDispatchIds_;
  // Set by a trace's preparation (or an on-demand set-up) while a toggle may be stopping.
  std::atomic<std::chrono::milliseconds> dispatchRecordWait_{kDefaultDispatchRecordWait};
  // Refusals without a buffer and those of merged buffers; reset, with stopped_, under
  // threadBuffersMutex_ after the clear has visited every buffer, so that no refusal into a
  // buffer is lost to the reset.
  std::atomic<uint64_t> refusedRows_{0};
  // Set by the first refusal; only read afterwards, so refusing threads share it unwritten.
  std::atomic<bool> stopped_{false};
  // Counted where an allocation failed, off the insert path.
  std::atomic<uint64_t> droppedRows_{0};
  libtessel::detail::RepeatedMessage unbalancedPops_{10, std::chrono::minutes(1)};
};
