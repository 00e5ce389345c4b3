#include "RocprofActivityApi.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ApproximateClock.h"
#include "DeviceUtil.h"
#include "Logger.h"
#include "RocprofActivity.h"
#include "RocprofLogger.h"

namespace libtessel {

namespace {

constexpr uint32_t kMemoryCopyDomain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
constexpr uint32_t kKernelDispatchDomain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;

constexpr uint64_t kQueueKeyBit = uint64_t{1} << 63;

constexpr auto kRecordPollInterval = std::chrono::microseconds(50);

static_assert(kActivityTypeCount <= 32, "the activity masks hold one bit per kind");

constexpr uint32_t bit(ActivityType type) { return uint32_t{1} << static_cast<uint32_t>(type); }

constexpr uint32_t kGpuKinds = bit(ActivityType::GPU_MEMCPY) | bit(ActivityType::GPU_MEMSET) |
                               bit(ActivityType::CONCURRENT_KERNEL);
// Runtime rows go out only with kernels selected as well.
constexpr uint32_t kRuntimeKinds =
    bit(ActivityType::CUDA_RUNTIME) | bit(ActivityType::CONCURRENT_KERNEL);

// Every row type but the GPU row's is a runtime call.
bool isRuntimeRow(const rocprofBase& row) {
  return row.type <= rocprofMemsetRow::kType && row.type != rocprofAsyncRow::kType;
}

bool isSelectedGpuRow(const rocprofBase& row, uint32_t mask) {
  return row.type == rocprofAsyncRow::kType &&
         (mask & bit(activityTypeOf(static_cast<const rocprofAsyncRow&>(row)))) != 0;
}

uint64_t runtimeStream(const rocprofBase& row) {
  switch (row.type) {
    case rocprofKernelRow::kType:
      return static_cast<const rocprofKernelRow&>(row).stream;
    case rocprofCopyRow::kType:
      return static_cast<const rocprofCopyRow&>(row).stream;
    case rocprofMemsetRow::kType:
      return static_cast<const rocprofMemsetRow&>(row).stream;
    default:
      return 0;
  }
}

// A copy call that moved bytes and succeeded queued GPU work: the trace expects its record.
bool expectsWork(const rocprofCopyRow& call) { return call.bytes != 0 && !call.failed; }

// The direction of a dispatch that carries out a HIP copy call: from the call's copy kind, or,
// for a call without one, from its operation.
uint32_t dispatchCopyKind(const rocprofCopyRow& call) {
  switch (call.kind) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
    case 1024:
      return 4;
    default:
      break;
  }
  const uint32_t op = call.cid;
  if (op >= 269 && op <= 286) {
    const uint32_t b = uint32_t{1} << (op - 269);
    if ((b & 0x38700) != 0) {
      return 2;
    }
    if ((b & 0xF9) != 0) {
      return 3;
    }
    if ((b & 0x6006) != 0) {
      return 4;
    }
  } else if (op >= 391 && op <= 407) {
    const uint32_t b = uint32_t{1} << (op - 391);
    if ((b & 0x14002) != 0) {
      return 3;
    }
    if ((b & 0x8001) != 0) {
      return 2;
    }
  }
  return 0;
}

template <typename Row>
void prefetchAhead(const std::vector<Row*>& rows, size_t i) {
  if (i + detail::kRowPrefetchDistance < rows.size()) {
    detail::prefetchRow(rows[i + detail::kRowPrefetchDistance]);
  }
}

// Numbers the streams of each device 1, 2, 3 in order of first appearance. Work interleaves a
// few streams: the last few answers are kept, so most rows need no hash lookup.
class StreamNumbers {
 public:
  uint64_t number(int32_t device, uint64_t key) {
    for (const Recent& recent : recent_) {
      if (recent.number != 0 && recent.key == key && recent.device == device) {
        return recent.number;
      }
    }
    auto [it, added] = numbers_.try_emplace(Key{device, key}, 0);
    if (added) {
      it->second = ++counts_[device];
    }
    recent_[nextRecent_] = {device, key, it->second};
    nextRecent_ = (nextRecent_ + 1) % recent_.size();
    return it->second;
  }

 private:
  struct Key {
    int32_t device;
    uint64_t key;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>{}(k.key) ^ (static_cast<size_t>(k.device) * 0x9E3779B97F4A7C15);
    }
  };
  struct Recent {
    int32_t device = 0;
    uint64_t key = 0;
    uint64_t number = 0;  // 0: empty
  };

  std::array<Recent, 8> recent_{};
  size_t nextRecent_ = 0;
  std::unordered_map<Key, uint64_t, KeyHash> numbers_;
  std::unordered_map<int32_t, uint64_t> counts_;
};

// Owns taken rows until they are handed out: frees the rest however processing ends.
struct TakenRows {
  detail::RowList rows;
  // The rows before it are handed out or freed; unset until the hand-out starts.
  std::optional<detail::RowList::const_iterator> next;

  ~TakenRows() {
    for (auto it = next.value_or(rows.begin()); it != rows.end(); ++it) {
      RocprofLogger::destroyRow(*it);
    }
  }
};

// Moves `from` to the end of `to`; a whole move when `to` is empty, so the tracer keeps no
// capacity of a large trace.
template <typename T>
void appendTaken(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
  from.clear();
}

}  // namespace

RocprofActivityApi& RocprofActivityApi::singleton() {
  static RocprofActivityApi* instance = new RocprofActivityApi();
  return *instance;
}

RocprofActivityApi::RocprofActivityApi() : logger_(RocprofLogger::singleton()) {}

RocprofActivityApi::~RocprofActivityApi() { disableActivities({}); }

bool RocprofActivityApi::isAvailable() const { return isAMDGpuAvailable(); }

void RocprofActivityApi::pushCorrelationID(uint64_t id, CorrelationFlowType flow) {
  RocprofLogger::pushCorrelationID(id, static_cast<RocLogger::CorrelationDomain>(flow));
}

void RocprofActivityApi::popCorrelationID(CorrelationFlowType flow) {
  RocprofLogger::popCorrelationID(static_cast<RocLogger::CorrelationDomain>(flow));
}

void RocprofActivityApi::setMaxEvents(uint32_t maxEvents) { logger_->setMaxEvents(maxEvents); }

void RocprofActivityApi::setPerThreadBuffers(bool enabled) {
  logger_->setPerThreadBuffers(enabled);
}

void RocprofActivityApi::setDispatchRecordWait(std::chrono::milliseconds wait) {
  logger_->setDispatchRecordWait(wait);
}

void RocprofActivityApi::setMaxBufferSize(int64_t /*bytes*/) {}

void RocprofActivityApi::enableActivities(const std::set<ActivityType>& types) {
  logger_->startLogging();
  logging_ = true;
  for (const ActivityType type : types) {
    activityMask_.fetch_or(bit(type));
    if (type == ActivityType::EXTERNAL_CORRELATION) {
      logger_->externalCorrelationEnabled_ = true;
    }
  }
}

void RocprofActivityApi::disableActivities(const std::set<ActivityType>& types) {
  // A second disable (the stop after a toggle-off) must not replace the trace's selection
  // with the mask it cleared.
  if (logging_.exchange(false)) {
    recordDeadline_ = (std::chrono::steady_clock::now() + logger_->dispatchRecordWait())
                          .time_since_epoch()
                          .count();
    logger_->stopLogging();
    activityMaskAtDisable_ = activityMask_.load();
  }
  for (const ActivityType type : types) {
    activityMask_.fetch_and(~bit(type));
    if (type == ActivityType::EXTERNAL_CORRELATION) {
      logger_->externalCorrelationEnabled_ = false;
    }
  }
}

void RocprofActivityApi::clearActivities() {
  // Records the SDK still holds would come after the clear and take the room of later ones.
  logger_->flushRecords();
  logger_->clearLogs();
}

bool RocprofActivityApi::gpuCollectionStopped() const { return logger_->collectionStopped(); }

uint64_t RocprofActivityApi::refusedRows() const { return logger_->refusedRows(); }

uint64_t RocprofActivityApi::droppedRows() const { return logger_->droppedRows(); }

uint32_t RocprofActivityApi::maxEvents() const { return logger_->maxEvents(); }

int RocprofActivityApi::processActivities(const RowHandler& handleRow,
                                          const CorrelationHandler& handleCorrelation,
                                          const std::function<void(size_t rows)>& onTaken) {
  TakenRows taken;
  CorrelationLists pairs;
  // Released before the activities are made: the trace's peak then holds none of it.
  std::optional<detail::RowScan> scanned(std::in_place);
  detail::RowScan& scan = *scanned;
  // Appends what the tracer stores now to the taken rows and pairs, and scans the new rows.
  const auto take = [this, &taken, &pairs, &scan] {
    logger_->mergeThreadBuffers();
    detail::RowList batch;
    {
      std::lock_guard<std::mutex> rowsLock(logger_->rowsMutex_);
      std::lock_guard<std::mutex> pairsLock(logger_->correlationMutex_);
      // Constant time under the locks.
      batch.splice(logger_->rows_);
      for (size_t domain = 0; domain < pairs.size(); ++domain) {
        appendTaken(pairs[domain], logger_->externalCorrelations_[domain]);
      }
    }
    // The batch's chunks move whole, so its first row stays where it is.
    const detail::RowList::const_iterator first = batch.begin();
    const bool firstBatch = taken.rows.empty();
    taken.rows.splice(batch);
    if (firstBatch) {
      // The later batches bring only records that were held back.
      scan.reserve(taken.rows.size());
    }
    scan.add(first, taken.rows.end());
  };
  take();

  const uint32_t mask = activityMaskAtDisable_.load();
  const bool copiesSelected = (mask & bit(ActivityType::GPU_MEMCPY)) != 0;
  // After refusals a missing copy record was most likely refused: waiting would not bring it.
  const bool refused = logger_->refusedRows() > 0;
  if (copiesSelected && !refused && scan.copiesWithoutWork() > 0 &&
      logger_->dispatchRecordWait().count() > 0) {
    // The SDK may still hold copy records; flush until they come or the stop's wait ends.
    const auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(recordDeadline_.load()));
    for (;;) {
      logger_->flushRecords();
      take();
      if (scan.copiesWithoutWork() == 0 || std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(kRecordPollInterval);
    }
  }
  scan.finishCopies();
  copiesWithoutRecord_ = copiesSelected ? scan.copiesWithoutWork() : 0;
  // After refusals the profiler's refusal WARNING reports them.
  if (copiesWithoutRecord_ > 0 && !refused) {
    LOG(WARNING) << copiesWithoutRecord_ << " memory copy call(s) have no GPU record in this trace";
  }

  if (onTaken) {
    onTaken(taken.rows.size());
  }
  for (size_t domain = 0; domain < pairs.size(); ++domain) {
    for (const auto& [correlationId, externalId] : pairs[domain]) {
      handleCorrelation(correlationId, externalId,
                        static_cast<RocLogger::CorrelationDomain>(domain));
    }
  }

  scan.resolveStreams(mask);
  scanned.reset();

  const bool runtimeSelected = (mask & kRuntimeKinds) == kRuntimeKinds;
  const auto& toTraceClock = get_time_converter();
  int count = 0;
  // A row is handed out or freed once the loop moves past it, even when the handler throws.
  const auto handOut = [&](const auto& gpuToTraceClock) {
    detail::forEachRow(taken.next.emplace(taken.rows.begin()), taken.rows.end(),
                       [&](rocprofBase* row) {
                         if (isSelectedGpuRow(*row, mask)) {
                           row->begin = gpuToTraceClock(row->begin);
                           row->end = gpuToTraceClock(row->end);
                         } else if (runtimeSelected && isRuntimeRow(*row)) {
                           row->begin = static_cast<uint64_t>(toTraceClock(row->begin));
                           row->end = static_cast<uint64_t>(toTraceClock(row->end));
                         } else {
                           RocprofLogger::destroyRow(row);
                           return;
                         }
                         handleRow(row);
                         ++count;
                       });
  };
  // GPU times go onto the counter along the trace's own line and then through the converter,
  // as runtime times do, so a system clock that moves against CLOCK_MONOTONIC during the trace
  // moves both alike. Without that line, one offset taken now joins the clocks.
  if (const auto throughCounter =
          MonotonicToTraceClock::between(get_monotonic_points(), toTraceClock)) {
    handOut(*throughCounter);
  } else {
    const auto offset = static_cast<uint64_t>(getTimeOffset());
    handOut([offset](uint64_t monotonicNs) { return monotonicNs + offset; });
  }
  return count;
}

int64_t getTimeOffset() {
  const MonotonicSample read = measureMonotonic();
  const auto& convert = get_time_converter();
  const int64_t c0 = convert(read.before);
  const int64_t c1 = convert(read.after);
  return (c0 >> 1) + (c1 >> 1) - read.monotonicNs;
}

namespace detail {

void CallStreams::set(uint64_t id, uint64_t stream) {
  if (uint64_t* slot = table_.slot(static_cast<int64_t>(id)); slot != nullptr) {
    if (*slot == 0) {
      table_.countEntry();
      ++count_;
    }
    *slot = stream;
    return;
  }
  if (sparse_.insert_or_assign(id, stream).second) {
    table_.countEntry();
    ++count_;
  }
}

uint64_t CallStreams::get(uint64_t id) const {
  // An id sent to the hash map before the table grew to reach it may be in both: a later call
  // is in the table.
  if (const uint64_t* slot = table_.find(static_cast<int64_t>(id)); slot != nullptr && *slot != 0) {
    return *slot;
  }
  const auto it = sparse_.find(id);
  return it == sparse_.end() ? 0 : it->second;
}

void RowScan::reserve(size_t rows) {
  gpuRows_.reserve(rows);
  callStreams_.reserve(rows);
}

void RowScan::addRow(rocprofBase* row) {
  switch (row->type) {
    case rocprofAsyncRow::kType:
      gpuRows_.push_back(static_cast<rocprofAsyncRow*>(row));
      return;
    case rocprofCopyRow::kType: {
      const auto* call = static_cast<const rocprofCopyRow*>(row);
      // A call that moves nothing, or that failed, has no GPU work to wait for.
      if (copies_.emplace(row->id, call).second && expectsWork(*call) &&
          groups_.count(row->id) == 0) {
        ++copiesWithoutWork_;
      }
      break;
    }
    case rocprofMemsetRow::kType:
      memsets_.emplace(row->id, static_cast<const rocprofMemsetRow*>(row)->bytes);
      break;
    default:
      break;
  }
  if (const uint64_t stream = runtimeStream(*row); stream != 0) {
    callStreams_.set(row->id, stream);
  }
}

void RowScan::markCopyWork(size_t from) {
  if (copies_.empty() && memsets_.empty()) {
    return;
  }
  for (size_t i = from; i < gpuRows_.size(); ++i) {
    prefetchAhead(gpuRows_, i);
    rocprofAsyncRow* row = gpuRows_[i];
    if (row->internalKind != 0) {
      continue;
    }
    uint64_t bytes = 0;
    bool copy = false;
    if (auto call = copies_.find(row->id); call != copies_.end()) {
      if (row->domain == kMemoryCopyDomain) {
        row->internalKind = kMemcpyCall;
      } else if (row->domain == kKernelDispatchDomain) {
        row->internalKind = kMemcpyCall;
        row->copyKind = dispatchCopyKind(*call->second);
      } else {
        continue;
      }
      bytes = call->second->bytes;
      copy = expectsWork(*call->second);
    } else if (auto memset = memsets_.find(row->id);
               memset != memsets_.end() && row->domain == kKernelDispatchDomain) {
      row->internalKind = kMemsetCall;
      bytes = memset->second;
    } else {
      continue;
    }
    Group& group = groups_[row->id];
    if (group.first == nullptr) {
      group.first = row;
      group.bytes = bytes;
      if (copy) {
        --copiesWithoutWork_;
      }
    }
    ++group.size;
    grouped_.push_back(row);
  }
}

void RowScan::finishCopies() {
  for (rocprofAsyncRow* row : grouped_) {
    const Group& group = groups_[row->id];
    row->multiPart = group.size > 1;
    // The call's count goes to its first row alone, so that its parts do not count it twice; a
    // call that gives none leaves each copy record its own count.
    if (group.bytes != 0) {
      row->bytes = row == group.first ? group.bytes : 0;
    }
  }
}

void RowScan::resolveStreams(uint32_t mask) {
  if ((mask & kGpuKinds) == 0 || callStreams_.empty()) {
    return;
  }
  // A row's number depends only on the rows before it, and a row without a stream falls back
  // to the stream its queue served, which only the whole pass tells: rows are numbered in the
  // first pass until one must fall back, from there on in a second. A queue serves one stream
  // unless rows show it serving two.
  std::unordered_map<uint64_t, uint64_t> queueStreams;
  std::unordered_set<uint64_t> conflictingQueues;
  // Pairs (queue, stream) in the table already: work interleaves a few queues, so most rows
  // repeat one of the last few.
  std::array<std::pair<uint64_t, uint64_t>, 8> recentPairs{};
  size_t nextRecent = 0;
  const auto noteQueue = [&](const rocprofAsyncRow& row) {
    const std::pair<uint64_t, uint64_t> pair{row.queue, row.stream};
    if (std::find(recentPairs.begin(), recentPairs.end(), pair) != recentPairs.end() ||
        conflictingQueues.count(row.queue) != 0) {
      return;
    }
    auto [it, inserted] = queueStreams.try_emplace(row.queue, row.stream);
    if (inserted || it->second == row.stream) {
      recentPairs[nextRecent] = pair;
      nextRecent = (nextRecent + 1) % recentPairs.size();
    } else {
      queueStreams.erase(it);
      conflictingQueues.insert(row.queue);
      recentPairs.fill({});
    }
  };

  StreamNumbers numbers;
  size_t numbered = 0;  // the rows before it have their number
  for (size_t i = 0; i < gpuRows_.size(); ++i) {
    prefetchAhead(gpuRows_, i);
    rocprofAsyncRow* row = gpuRows_[i];
    const bool numbering = numbered == i;
    if (!isSelectedGpuRow(*row, mask)) {
      numbered += numbering ? 1 : 0;
      continue;
    }
    if (row->stream == 0) {
      row->stream = callStreams_.get(row->id);
    }
    if (row->stream != 0 && row->queue != 0) {
      noteQueue(*row);
    }
    if (numbering && (row->stream != 0 || row->queue == 0)) {
      if (row->stream != 0) {
        row->stream = numbers.number(row->device, row->stream);
      }
      ++numbered;
    }
  }

  for (size_t i = numbered; i < gpuRows_.size(); ++i) {
    prefetchAhead(gpuRows_, i);
    rocprofAsyncRow* row = gpuRows_[i];
    if (!isSelectedGpuRow(*row, mask)) {
      continue;
    }
    if (row->stream == 0) {
      if (auto it = queueStreams.find(row->queue); it != queueStreams.end()) {
        row->stream = it->second;
      }
    }
    uint64_t key = row->stream;
    if (key == 0) {
      if (row->queue == 0) {
        continue;
      }
      key = row->queue | kQueueKeyBit;
    }
    row->stream = numbers.number(row->device, key);
  }
}

}  // namespace detail

}  // namespace libtessel
