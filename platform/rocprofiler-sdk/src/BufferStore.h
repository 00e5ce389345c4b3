// The simulated SDK's record buffers: GPU-work records wait here until a flush, the delivery
// thread or the buffer's watermark hands them to the buffer's callback in batches.
//
// Delivery on flush: once the records a buffer holds (those no flush holds back) pass its
// watermark, the thread whose record passed it hands them over, as the SDK delivers a buffer
// that reaches its watermark without waiting for a flush. One delivery of a buffer runs at a
// time; a flush waits for one under way on another thread, so that it returns with every
// earlier record delivered. With a delivery thread, that thread hands records over as they
// come, which passes every watermark as well.
//
// Used by the buffer functions of the API, the tracer (which adds records) and the
// controls. Thread-safe: a thread adds its records to an outbox of its own, so the HIP calls
// of different threads share no lock; one mutex guards every buffer, and flushes and the
// delivery thread move the outboxes' records into their buffers under it. Callbacks run
// without it, on the flushing thread or on the store's own delivery thread, which also picks
// records up every kDeliveryPoll. The store lives for the process
// (never destroyed); the delivery thread is stopped by reset(), by another delivery mode and
// at process exit.
//
// A forked child starts with no buffer and no outbox: a parent thread may have been changing
// either list, or any outbox, at the fork. The child handler sets the parent's lists aside
// unread (ForkKept) and builds empty ones, so records the child makes for the parent's
// buffers are dropped; a child is not profiled.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/fork_kept.h"
#include "sim/rocprofiler_control.h"

namespace rocprofsim::detail {

// One buffer record with its header; the header's payload points into the record.
struct Record {
  rocprofiler_record_header_t header{};
  union {
    rocprofiler_buffer_tracing_kernel_dispatch_record_t dispatch;
    rocprofiler_buffer_tracing_memory_copy_record_t copy;
  };
  unsigned hold = 0;  // flushes still to skip this record

  explicit Record(const rocprofiler_buffer_tracing_kernel_dispatch_record_t& r);
  explicit Record(const rocprofiler_buffer_tracing_memory_copy_record_t& r);

  // What the record takes of its buffer: its header and its payload.
  std::size_t bytes() const;
};

class BufferStore {
 public:
  static BufferStore& instance();

  // `tool`: the buffer belongs to the configured tool and survives reset(). A watermark above
  // the size is taken as the size; 0 hands over every record as it comes.
  rocprofiler_status_t create(rocprofiler_context_id_t context, std::size_t size,
                              std::size_t watermark, rocprofiler_buffer_policy_t policy,
                              rocprofiler_buffer_tracing_cb_t callback, void* data, bool tool,
                              rocprofiler_buffer_id_t* id);
  // Whether `buffer` exists and belongs to `context`.
  bool belongsTo(std::uint64_t buffer, std::uint64_t context);
  // Queues a record for `buffer` (ignored if the buffer is gone), as the delivery mode says.
  void add(std::uint64_t buffer, std::unique_ptr<Record> record);
  // Hands what the buffer holds to its callback; ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND for
  // an unknown buffer. With a delivery thread, waits for it to hand them over; once that
  // thread has been stopped (exit), hands over what is left on the calling thread.
  rocprofiler_status_t flush(std::uint64_t buffer);

  void setDelivery(Delivery mode, unsigned lateFlushes);
  void setDeliveryDelay(std::chrono::milliseconds delay) {
    deliveryDelay_.store(delay, std::memory_order_relaxed);
  }
  std::uint64_t pendingRecords();
  // Drops every waiting record, forgets buffers not owned by the tool, stops the thread.
  void reset();
  // Stops the delivery thread (process exit).
  void shutdown();
  // Before a fork, on the forking thread: makes ready what the child's handler sets aside
  // into. Takes no lock.
  void beforeFork() noexcept;
  // In a forked child: the delivery thread and any thread that held a lock at the fork are
  // not there. Locks are made anew, the buffers and outboxes set aside untouched, and records
  // go out on flush from now on. Allocates nothing.
  void afterForkInChild() noexcept;

 private:
  struct Buffer {
    rocprofiler_context_id_t context{};
    rocprofiler_buffer_tracing_cb_t callback = nullptr;
    void* data = nullptr;
    bool tool = false;
    std::size_t watermark = 0;  // bytes
    std::deque<std::unique_ptr<Record>> pending;
    std::size_t readyBytes = 0;  // of the pending records no flush holds back
    unsigned inFlight = 0;       // deliveries running without the lock

    bool pastWatermark() const { return readyBytes > 0 && readyBytes >= watermark; }
  };
  using Batch = std::vector<std::unique_ptr<Record>>;

  // Records of one thread on their way to their buffers.
  struct Outbox {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Record>>> records;  // guarded by mutex
  };

  struct ThreadOutbox;

  static constexpr std::chrono::milliseconds kDeliveryPoll{1};
  // An outbox this full wakes the delivery thread before its next poll.
  static constexpr std::size_t kWakeAt = 256;

  BufferStore();
  // The calling thread's outbox; once the thread's own is destroyed (a HIP call from a later
  // thread-local or a static destructor), the shared one, made on first use and never freed.
  Outbox& myOutbox();
  // Moves the outboxes' records into their buffers (records of vanished buffers are dropped)
  // and forgets the outboxes of threads that have exited; mutex_ held.
  void collect();
  // Calls the callback for `records` in batches; takes and releases mutex_ around it.
  void deliver(std::unique_lock<std::mutex>& lock, std::uint64_t handle, Buffer& buffer,
               Batch records);
  // Delivery on flush: hands over the records of every buffer past its watermark that no other
  // thread is delivering, until none is left; takes mutex_.
  void deliverPastWatermarks();
  // Moves the records no flush holds back out of the buffer; mutex_ held.
  static Batch takeReady(Buffer& buffer);
  // Sets headroom_ from the buffers; mutex_ held.
  void updateHeadroom();
  void threadMain();
  void stopThread(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Buffer> buffers_;  // guarded by mutex_
  std::uint64_t nextHandle_ = 1;             // guarded by mutex_
  // Written under mutex_, read by add() without it.
  std::atomic<Delivery> mode_{Delivery::kOnFlush};
  std::atomic<unsigned> lateFlushes_{0};
  std::atomic<std::chrono::milliseconds> deliveryDelay_{std::chrono::milliseconds(0)};
  std::vector<std::shared_ptr<Outbox>> outboxes_;  // guarded by mutex_
  // Bytes of the records in outboxes. While it stays below headroom_ (the least any buffer
  // lacks to reach its watermark, set under mutex_) no buffer can have passed its watermark,
  // so add() takes no lock.
  std::atomic<std::size_t> outboxBytes_{0};
  std::atomic<std::size_t> headroom_{std::numeric_limits<std::size_t>::max()};
  // For threads whose own outbox is gone; registered in outboxes_ for good.
  std::shared_ptr<Outbox> sharedOutbox_;  // guarded by mutex_
  // What forked children set aside, each nested child's too.
  hipsim::ForkKept<std::map<std::uint64_t, Buffer>> keptBuffers_;
  hipsim::ForkKept<std::vector<std::shared_ptr<Outbox>>> keptOutboxes_;
  hipsim::ForkKept<std::shared_ptr<Outbox>> keptSharedOutbox_;
  std::thread thread_;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
};

}  // namespace rocprofsim::detail
