// Trace activities over the ROCm tracer's rows: RuntimeActivity<T> for a HIP runtime API call,
// GpuActivity for a kernel, memory copy or memset on the GPU.
//
// RocmActivityProfiler wraps every row it keeps in one of these after post-processing has put
// the row's times on the trace clock; the core writes them through log(). An activity reads its
// row on every call and owns it: the row is destroyed with the activity, so a trace that keeps
// its activities (an in-memory trace) keeps their rows whatever the tracer does later. Each
// kind lists its metadata once, for the typed visit and for the JSON text that the trace
// writer appends as it comes (DirectJsonActivity).
// Immutable after construction; read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "JsonFragmentWriter.h"
#include "RocprofActivityStorage.h"
#include "RocprofLogger.h"
#include "Saturating.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/ITraceActivity.h"

namespace libtessel {

// The metadata keys of the GPU activities.
struct RocmMetadataFields {
  static constexpr MetadataField<uint64_t> kCid{"cid"};
  static constexpr MetadataField<uint64_t> kCorrelation{"correlation"};
  static constexpr MetadataField<uint64_t> kBytes{"bytes"};
  static constexpr MetadataField<uint64_t> kSharedMemory{"shared memory"};
  static constexpr MetadataField<uint64_t> kHsaQueue{"hsa_queue"};
  static constexpr MetadataField<int64_t> kDevice{"device"};
  static constexpr MetadataField<int64_t> kStream{"stream"};
  static constexpr MetadataField<std::vector<int64_t>> kGrid{"grid"};
  static constexpr MetadataField<std::vector<int64_t>> kBlock{"block"};
  static constexpr MetadataField<std::string> kSrc{"src"};
  static constexpr MetadataField<std::string> kDst{"dst"};
  static constexpr MetadataField<std::string> kPtr{"ptr"};
  static constexpr MetadataField<std::string> kKind{"kind"};
  static constexpr MetadataField<double> kMemoryBandwidthGbps{"memory bandwidth (GB/s)"};
};

// The CPU-to-GPU flow that links a runtime call to its GPU work.
inline constexpr int32_t kLinkAsyncCpuGpu = 2;

namespace detail {

// A row on its way to an activity: destroyed unless released once an activity has taken it,
// so a row whose activity cannot be made (no memory for it or for its name) is not lost.
struct RowDeleter {
  void operator()(const rocprofBase* row) const noexcept { RocprofLogger::destroyRow(row); }
};
using PendingRow = std::unique_ptr<const rocprofBase, RowDeleter>;

}  // namespace detail

template <typename T>
class RocprofActivity : public internal::DirectJsonActivity {
 public:
  // Takes ownership of `row` once constructed; see detail::PendingRow for the time before.
  RocprofActivity(const T* row, const ITraceActivity* linked) : row_(row), linked_(linked) {}
  ~RocprofActivity() override { RocprofLogger::destroyRow(row_); }
  // A trace makes millions of them at once: see RocprofActivityStorage.h.
  static void* operator new(size_t bytes) { return detail::allocateActivityStorage(bytes); }
  static void operator delete(void* activity, size_t bytes) noexcept {
    detail::releaseActivityStorage(activity, bytes);
  }
  RocprofActivity(const RocprofActivity&) = delete;
  RocprofActivity& operator=(const RocprofActivity&) = delete;

  int32_t getThreadId() const override { return 0; }
  int64_t timestamp() const override { return static_cast<int64_t>(row_->begin); }
  int64_t duration() const override { return static_cast<int64_t>(row_->end - row_->begin); }
  int64_t correlationId() const override { return 0; }
  int32_t flowType() const override { return kLinkAsyncCpuGpu; }
  int64_t flowId() const override { return correlationId(); }
  const ITraceActivity* linkedActivity() const override { return linked_; }
  const TraceSpan* traceSpan() const override { return nullptr; }
  void log(ActivityLogger& logger) const override { logger.handleActivity(*this); }
  std::string metadataJson() const override {
    fmt::memory_buffer text;
    appendMetadataJson(text);
    return fmt::to_string(text);
  }
  std::string getMetadataValue(const std::string& /*key*/) const override { return ""; }

  const T& row() const { return *row_; }

 protected:
  const T* row_;
  const ITraceActivity* linked_;
};

// Whether a HIP runtime call of operation `cid` starts the flow to its GPU work.
bool isRuntimeFlowStart(uint32_t cid);

// A HIP runtime API call, on the calling thread's row.
template <typename T>
class RuntimeActivity : public RocprofActivity<T> {
 public:
  using RocprofActivity<T>::RocprofActivity;

  int64_t deviceId() const override { return static_cast<uint32_t>(this->row_->pid); }
  int64_t resourceId() const override { return static_cast<uint32_t>(this->row_->tid); }
  int64_t correlationId() const override { return static_cast<int64_t>(this->row_->id); }
  bool flowStart() const override { return isRuntimeFlowStart(this->row_->cid); }
  ActivityType type() const override { return ActivityType::CUDA_RUNTIME; }
  std::string name() const override;
  void visitTypedMetadata(ITypedMetadataVisitor& visitor) const override;
  void appendMetadataJson(fmt::memory_buffer& out) const override;
};

extern template class RuntimeActivity<rocprofRow>;
extern template class RuntimeActivity<rocprofKernelRow>;
extern template class RuntimeActivity<rocprofCopyRow>;
extern template class RuntimeActivity<rocprofMallocRow>;
extern template class RuntimeActivity<rocprofMemsetRow>;

// internalKind of a GPU row that carries out (part of) a HIP memset or memcpy call.
inline constexpr uint8_t kMemsetCall = 1;
inline constexpr uint8_t kMemcpyCall = 2;

// The kind of a GPU row: gpu_memcpy, gpu_memset or kernel. Asked of every GPU row and activity
// many times, so inline.
inline ActivityType activityTypeOf(const rocprofAsyncRow& row) {
  if (row.domain == ROCPROFILER_BUFFER_TRACING_MEMORY_COPY) {
    return ActivityType::GPU_MEMCPY;
  }
  switch (row.internalKind) {
    case kMemsetCall:
      return ActivityType::GPU_MEMSET;
    case kMemcpyCall:
      return ActivityType::GPU_MEMCPY;
    default:
      return ActivityType::CONCURRENT_KERNEL;
  }
}

// A kernel, memory copy or memset on a GPU stream: gpu_memcpy, gpu_memset or kernel as
// activityTypeOf tells from its row. Kept small: a trace holds millions.
class GpuActivity : public RocprofActivity<rocprofAsyncRow> {
 public:
  // A kernel's name is `kernelName` when given (it must outlive the activity: see
  // demangledName), else derived from the row.
  GpuActivity(const rocprofAsyncRow* row, const ITraceActivity* linked,
              const std::string* kernelName = nullptr)
      : RocprofActivity(row, linked), kernelName_(kernelName) {}

  // The name of a kernel row before demangling: its kernel name, else the SDK's name of the
  // record's operation.
  static std::string rawKernelName(const rocprofAsyncRow& row);
  // The demangled name of a kernel row, made once per name and kept for the life of the
  // process, as the tracer keeps the names it demangles from. Thread-safe.
  static const std::string* demangledName(const rocprofAsyncRow& row);

  int64_t deviceId() const override { return row_->device; }
  int64_t resourceId() const override {
    return static_cast<int64_t>(row_->stream != 0 ? row_->stream : row_->queue);
  }
  // Starts 1 ns late so that it sorts after its runtime call; the end stays the row's.
  int64_t timestamp() const override {
    return internal::saturatingAdd(static_cast<int64_t>(row_->begin), 1);
  }
  int64_t duration() const override {
    return internal::saturatingSub(static_cast<int64_t>(row_->end - row_->begin), 1);
  }
  int64_t correlationId() const override { return static_cast<int64_t>(row_->id); }
  bool flowStart() const override { return false; }
  ActivityType type() const override { return activityTypeOf(*row_); }
  std::string name() const override;
  void visitTypedMetadata(ITypedMetadataVisitor& visitor) const override;
  void appendMetadataJson(fmt::memory_buffer& out) const override;

 private:
  const std::string* kernelName_;
};

}  // namespace libtessel
