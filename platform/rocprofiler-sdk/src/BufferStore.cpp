#include "BufferStore.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Counters.h"

namespace rocprofsim::detail {
namespace {

// Headers handed to one call of a buffer callback.
constexpr std::size_t kBatchSize = 64;

// Set when the calling thread's outbox holder is destroyed; the thread's later records go to
// the shared outbox.
thread_local bool threadOutboxGone = false;

// Deliveries under way on this thread: a flush from a buffer callback does not wait for the
// delivery it runs in.
thread_local unsigned deliveringHere = 0;

constexpr std::size_t kNoHeadroomLimit = std::numeric_limits<std::size_t>::max();

}  // namespace

// The thread's handle on its outbox; the registry frees the outbox once this is gone.
struct BufferStore::ThreadOutbox {
  ThreadOutbox() noexcept { current = this; }
  ~ThreadOutbox() {
    threadOutboxGone = true;
    current = nullptr;
  }
  std::shared_ptr<Outbox> outbox;

  // The calling thread's, while it lives: the fork handler reaches it without constructing it.
  static thread_local ThreadOutbox* current;
};

thread_local BufferStore::ThreadOutbox* BufferStore::ThreadOutbox::current = nullptr;

Record::Record(const rocprofiler_buffer_tracing_kernel_dispatch_record_t& r) : dispatch(r) {
  header.category = ROCPROFILER_BUFFER_CATEGORY_TRACING;
  header.kind = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
  header.payload = &dispatch;
}

Record::Record(const rocprofiler_buffer_tracing_memory_copy_record_t& r) : copy(r) {
  header.category = ROCPROFILER_BUFFER_CATEGORY_TRACING;
  header.kind = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
  header.payload = &copy;
}

std::size_t Record::bytes() const {
  return sizeof(header) + (header.kind == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH
                               ? sizeof(dispatch)
                               : sizeof(copy));
}

BufferStore& BufferStore::instance() {
  // Never destroyed: tools flush from their finalizers during exit.
  static BufferStore* store = [] {
    auto* created = new BufferStore;
    std::atexit([] { BufferStore::instance().shutdown(); });
    return created;
  }();
  return *store;
}

rocprofiler_status_t BufferStore::create(rocprofiler_context_id_t context, std::size_t size,
                                         std::size_t watermark, rocprofiler_buffer_policy_t policy,
                                         rocprofiler_buffer_tracing_cb_t callback, void* data,
                                         bool tool, rocprofiler_buffer_id_t* id) {
  if (callback == nullptr || id == nullptr || policy <= ROCPROFILER_BUFFER_POLICY_NONE ||
      policy >= ROCPROFILER_BUFFER_POLICY_LAST) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t handle = nextHandle_++;
  Buffer& buffer = buffers_[handle];
  buffer.context = context;
  buffer.callback = callback;
  buffer.data = data;
  buffer.tool = tool;
  buffer.watermark = std::min(watermark, size);
  id->handle = handle;
  updateHeadroom();
  return ROCPROFILER_STATUS_SUCCESS;
}

bool BufferStore::belongsTo(std::uint64_t buffer, std::uint64_t context) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = buffers_.find(buffer);
  return it != buffers_.end() && it->second.context.handle == context;
}

BufferStore::BufferStore() = default;

BufferStore::Outbox& BufferStore::myOutbox() {
  if (threadOutboxGone) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sharedOutbox_ == nullptr) {
      sharedOutbox_ = std::make_shared<Outbox>();
      outboxes_.push_back(sharedOutbox_);
    }
    return *sharedOutbox_;
  }
  thread_local ThreadOutbox mine;
  if (mine.outbox == nullptr) {
    mine.outbox = std::make_shared<Outbox>();
    std::lock_guard<std::mutex> lock(mutex_);
    outboxes_.push_back(mine.outbox);
  }
  return *mine.outbox;
}

void BufferStore::add(std::uint64_t buffer, std::unique_ptr<Record> record) {
  const Delivery mode = mode_.load(std::memory_order_acquire);
  if (mode == Delivery::kNever) {
    count(Event::kRecordsLost);
    return;
  }
  record->hold = lateFlushes_.load(std::memory_order_relaxed);
  const std::size_t bytes = record->bytes();
  Outbox& outbox = myOutbox();
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(outbox.mutex);
    outbox.records.emplace_back(buffer, std::move(record));
    waiting = outbox.records.size();
  }
  const std::size_t outboxBytes = outboxBytes_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  if (mode == Delivery::kOwnThread) {
    if (waiting == kWakeAt) {
      changed_.notify_all();
    }
  } else if (outboxBytes >= headroom_.load(std::memory_order_acquire)) {
    deliverPastWatermarks();
  }
}

void BufferStore::deliverPastWatermarks() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (mode_.load(std::memory_order_relaxed) != Delivery::kOnFlush) {
    return;
  }
  collect();
  for (;;) {
    const auto due = std::find_if(buffers_.begin(), buffers_.end(), [](const auto& entry) {
      return entry.second.inFlight == 0 && entry.second.pastWatermark();
    });
    if (due == buffers_.end()) {
      // A buffer that another thread delivers is past its watermark still: every record
      // comes here until that delivery ends and takes what came meanwhile.
      updateHeadroom();
      return;
    }
    // The map may change while the lock is released: the search starts again after it.
    deliver(lock, due->first, due->second, takeReady(due->second));
    collect();
  }
}

BufferStore::Batch BufferStore::takeReady(Buffer& buffer) {
  Batch ready;
  std::deque<std::unique_ptr<Record>> held;
  for (std::unique_ptr<Record>& record : buffer.pending) {
    if (record->hold > 0) {
      held.push_back(std::move(record));
    } else {
      ready.push_back(std::move(record));
    }
  }
  buffer.pending = std::move(held);
  buffer.readyBytes = 0;
  return ready;
}

void BufferStore::updateHeadroom() {
  std::size_t headroom = kNoHeadroomLimit;
  for (const auto& [handle, buffer] : buffers_) {
    headroom = std::min(headroom, buffer.watermark > buffer.readyBytes
                                      ? buffer.watermark - buffer.readyBytes
                                      : std::size_t{0});
  }
  // Records of the outboxes count against it from their add on.
  headroom_.store(headroom, std::memory_order_release);
}

void BufferStore::collect() {
  for (auto it = outboxes_.begin(); it != outboxes_.end();) {
    Outbox& outbox = **it;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Record>>> records;
    {
      std::lock_guard<std::mutex> lock(outbox.mutex);
      records.swap(outbox.records);
    }
    std::size_t moved = 0;
    for (auto& [handle, record] : records) {
      const std::size_t bytes = record->bytes();
      moved += bytes;
      if (const auto found = buffers_.find(handle); found != buffers_.end()) {
        if (record->hold == 0) {
          found->second.readyBytes += bytes;
        }
        found->second.pending.push_back(std::move(record));
      }
    }
    outboxBytes_.fetch_sub(moved, std::memory_order_acq_rel);
    // Only the registry still holds the outbox of a thread that has exited.
    it = it->use_count() == 1 && records.empty() ? outboxes_.erase(it) : std::next(it);
  }
  updateHeadroom();
}

rocprofiler_status_t BufferStore::flush(std::uint64_t handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) {
    return ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND;
  }
  collect();
  if (thread_.joinable()) {
    changed_.notify_all();
    // The delivery thread hands the records over; a flush returns once it has. Once the thread
    // has been stopped (at exit, under this flush), the flush hands over the rest itself.
    changed_.wait(lock, [&] {
      const auto found = buffers_.find(handle);
      return found == buffers_.end() || (found->second.inFlight == 0 &&
                                         (found->second.pending.empty() || !thread_.joinable()));
    });
    it = buffers_.find(handle);
    if (thread_.joinable() || it == buffers_.end()) {
      return ROCPROFILER_STATUS_SUCCESS;
    }
    collect();
  } else if (deliveringHere == 0) {
    // A delivery at the watermark under way on another thread has records older than those
    // left here: the flush returns once they are handed over too.
    changed_.wait(lock, [&] {
      const auto found = buffers_.find(handle);
      return found == buffers_.end() || found->second.inFlight == 0;
    });
    it = buffers_.find(handle);
    if (it == buffers_.end()) {
      return ROCPROFILER_STATUS_SUCCESS;
    }
    collect();
  }
  Buffer& buffer = it->second;
  Batch ready = takeReady(buffer);
  // What this flush held back is the next one's to deliver, or the watermark's.
  for (std::unique_ptr<Record>& record : buffer.pending) {
    if (--record->hold == 0) {
      buffer.readyBytes += record->bytes();
    }
  }
  deliver(lock, handle, buffer, std::move(ready));
  updateHeadroom();
  return ROCPROFILER_STATUS_SUCCESS;
}

void BufferStore::deliver(std::unique_lock<std::mutex>& lock, std::uint64_t handle, Buffer& buffer,
                          Batch records) {
  if (records.empty()) {
    return;
  }
  // The buffer entry stays while a delivery is in flight: reset() waits for it.
  ++buffer.inFlight;
  ++deliveringHere;
  const rocprofiler_context_id_t context = buffer.context;
  const rocprofiler_buffer_tracing_cb_t callback = buffer.callback;
  void* const data = buffer.data;
  lock.unlock();
  if (const auto delay = deliveryDelay_.load(std::memory_order_relaxed); delay.count() > 0) {
    std::this_thread::sleep_for(delay);
  }
  std::vector<rocprofiler_record_header_t*> headers;
  for (std::size_t first = 0; first < records.size(); first += kBatchSize) {
    const std::size_t last = std::min(records.size(), first + kBatchSize);
    headers.clear();
    for (std::size_t i = first; i < last; ++i) {
      headers.push_back(&records[i]->header);
    }
    count(Event::kBufferCallbacks);
    count(Event::kRecordsDelivered, headers.size());
    callback(context, rocprofiler_buffer_id_t{handle}, headers.data(), headers.size(), data, 0);
  }
  records.clear();
  --deliveringHere;
  lock.lock();
  --buffer.inFlight;
  changed_.notify_all();
}

void BufferStore::setDelivery(Delivery mode, unsigned lateFlushes) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (mode != Delivery::kOwnThread) {
    stopThread(lock);
  }
  // Records made before keep the mode they were made in.
  collect();
  mode_.store(mode, std::memory_order_release);
  lateFlushes_.store(lateFlushes, std::memory_order_relaxed);
  if (mode == Delivery::kOwnThread && !thread_.joinable()) {
    stopping_ = false;
    thread_ = std::thread([this] { threadMain(); });
  }
}

void BufferStore::threadMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    collect();
    bool delivered = false;
    for (auto& [handle, buffer] : buffers_) {
      if (!buffer.pending.empty()) {
        Batch records(std::make_move_iterator(buffer.pending.begin()),
                      std::make_move_iterator(buffer.pending.end()));
        buffer.pending.clear();
        buffer.readyBytes = 0;
        deliver(lock, handle, buffer, std::move(records));
        delivered = true;
        // The map may have changed while the lock was released.
        break;
      }
    }
    if (!delivered) {
      changed_.wait_for(lock, kDeliveryPoll);
    }
  }
}

void BufferStore::stopThread(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
    return;
  }
  stopping_ = true;
  changed_.notify_all();
  std::thread thread = std::move(thread_);
  lock.unlock();
  thread.join();
  lock.lock();
  stopping_ = false;
}

std::uint64_t BufferStore::pendingRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  collect();
  std::uint64_t n = 0;
  for (const auto& [handle, buffer] : buffers_) {
    n += buffer.pending.size();
  }
  return n;
}

void BufferStore::reset() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopThread(lock);
  collect();
  mode_.store(Delivery::kOnFlush, std::memory_order_release);
  lateFlushes_.store(0, std::memory_order_relaxed);
  deliveryDelay_.store(std::chrono::milliseconds(0), std::memory_order_relaxed);
  changed_.wait(lock, [&] {
    return std::all_of(buffers_.begin(), buffers_.end(),
                       [](const auto& entry) { return entry.second.inFlight == 0; });
  });
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    it->second.pending.clear();
    it->second.readyBytes = 0;
    it = it->second.tool ? std::next(it) : buffers_.erase(it);
  }
  updateHeadroom();
}

void BufferStore::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopThread(lock);
}

void BufferStore::beforeFork() noexcept {
  keptBuffers_.prepare();
  keptOutboxes_.prepare();
  keptSharedOutbox_.prepare();
}

void BufferStore::afterForkInChild() noexcept {
  new (&mutex_) std::mutex();
  new (&changed_) std::condition_variable();
  // The parent's delivery thread: never joined here.
  new (&thread_) std::thread();
  stopping_ = false;
  if (mode_.load(std::memory_order_relaxed) == Delivery::kOwnThread) {
    mode_.store(Delivery::kOnFlush, std::memory_order_release);
  }
  // A parent thread may have been adding to, erasing from or collecting any of them at the
  // fork: none is read.
  keptBuffers_.keep(buffers_);
  keptOutboxes_.keep(outboxes_);
  keptSharedOutbox_.keep(sharedOutbox_);
  // None of the records counted is left, nor any buffer to watch.
  outboxBytes_.store(0, std::memory_order_relaxed);
  headroom_.store(kNoHeadroomLimit, std::memory_order_relaxed);
  // The forking thread's outbox is in the list set aside, and its lock may be held there. The
  // handle is dropped without releasing it, so that the thread's next record makes a new one.
  if (ThreadOutbox* const forking = ThreadOutbox::current) {
    new (&forking->outbox) std::shared_ptr<Outbox>();
  }
}

}  // namespace rocprofsim::detail
