#include "RocprofActivity.h"

#include <fmt/format.h>

#include "Demangle.h"

namespace libtessel {

namespace {

using Fields = RocmMetadataFields;

// Row values that are GPU record kinds and copy directions.
constexpr uint32_t kMemoryCopyDomain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
constexpr uint32_t kMemsetCall = 1;
constexpr uint32_t kMemcpyCall = 2;
constexpr uint32_t kMallocWithSize = 215;

struct CopyWords {
  const char* label;
  const char* src;
  const char* dst;
};

CopyWords copyWords(uint32_t copyKind) {
  switch (copyKind) {
    case 1:
      return {"HtoH", "Host", "Host"};
    case 2:
      return {"HtoD", "Host", "Device"};
    case 3:
      return {"DtoH", "Device", "Host"};
    case 4:
      return {"DtoD", "Device", "Device"};
    default:
      return {"<unknown>", "?", "?"};
  }
}

// "Dispatch Kernel" for a kernel, the copy direction for work of a copy.
const char* copyLabel(const rocprofAsyncRow& row) {
  if (row.internalKind == kMemcpyCall || row.domain == kMemoryCopyDomain) {
    return copyWords(row.copyKind).label;
  }
  return "Dispatch Kernel";
}

std::string pointerText(uint64_t value) {
  return fmt::format("{}", fmt::ptr(reinterpret_cast<const void*>(value)));
}

std::vector<int64_t> dims(uint32_t x, uint32_t y, uint32_t z) { return {x, y, z}; }

void visitCall(ITypedMetadataVisitor& visitor, const rocprofRow& row) {
  visitor.visitValue(Fields::kCid, uint64_t{row.cid});
  visitor.visitValue(Fields::kCorrelation, row.id);
}

}  // namespace

bool isRuntimeFlowStart(uint32_t cid) {
  switch (cid) {
    case 84:
    case 90:
    case 166:
    case 211:
    case 214:
    case 215:
    case 308:
    case 388:
    case 389:
      return true;
    default:
      return RocprofLogger::isMemsetOrCopyApi(cid);
  }
}

template <typename T>
std::string RuntimeActivity<T>::name() const {
  return RocprofLogger::opString(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API,
                                 static_cast<int>(this->row_->cid));
}

template <>
void RuntimeActivity<rocprofRow>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  visitCall(visitor, *row_);
}

template <>
void RuntimeActivity<rocprofMemsetRow>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  visitCall(visitor, *row_);
  if (row_->bytes != 0) {
    visitor.visitValue(Fields::kBytes, row_->bytes);
  }
}

template <>
void RuntimeActivity<rocprofKernelRow>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  visitCall(visitor, *row_);
  visitor.visitValue(Fields::kGrid, dims(row_->gridX, row_->gridY, row_->gridZ));
  visitor.visitValue(Fields::kBlock, dims(row_->blockX, row_->blockY, row_->blockZ));
  visitor.visitValue(Fields::kSharedMemory, uint64_t{row_->sharedMemBytes});
}

template <>
void RuntimeActivity<rocprofMallocRow>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  if (row_->cid == kMallocWithSize) {
    visitor.visitValue(Fields::kBytes, row_->size);
  }
  visitCall(visitor, *row_);
  visitor.visitValue(Fields::kPtr, pointerText(row_->ptr));
}

template <>
void RuntimeActivity<rocprofCopyRow>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  visitCall(visitor, *row_);
  visitor.visitValue(Fields::kSrc, pointerText(row_->src));
  visitor.visitValue(Fields::kDst, pointerText(row_->dst));
  visitor.visitValue(Fields::kBytes, row_->bytes);
  visitor.visitValue(Fields::kKind, fmt::format("{}", row_->kind));
}

template class RuntimeActivity<rocprofRow>;
template class RuntimeActivity<rocprofKernelRow>;
template class RuntimeActivity<rocprofCopyRow>;
template class RuntimeActivity<rocprofMallocRow>;
template class RuntimeActivity<rocprofMemsetRow>;

std::string GpuActivity::rawKernelName(const rocprofAsyncRow& row) {
  if (!row.kernelName.empty()) {
    return std::string(row.kernelName);
  }
  return RocprofLogger::opString(static_cast<rocprofiler_buffer_tracing_kind_t>(row.domain),
                                 static_cast<int>(row.copyKind));
}

std::string GpuActivity::name() const {
  switch (type_) {
    case ActivityType::CONCURRENT_KERNEL:
      return kernelName_ ? *kernelName_ : demangle(rawKernelName(*row_));
    case ActivityType::GPU_MEMSET:
      return "Memset (Device)";
    default: {
      const CopyWords words = copyWords(row_->copyKind);
      return fmt::format("Memcpy {} ({} -> {})", copyLabel(*row_), words.src, words.dst);
    }
  }
}

void GpuActivity::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  visitor.visitValue(Fields::kDevice, int64_t{row_->device});
  visitor.visitValue(Fields::kStream, resourceId());
  visitor.visitValue(Fields::kHsaQueue, row_->queue);
  visitor.visitValue(Fields::kCorrelation, row_->id);
  if (row_->internalKind != kMemsetCall) {
    visitor.visitValue(Fields::kKind, copyLabel(*row_));
  }
  if (row_->bytes != 0) {
    visitor.visitValue(Fields::kBytes, row_->bytes);
    if (!row_->multiPart && row_->end != row_->begin) {
      const uint64_t span = row_->end - row_->begin;
      visitor.visitValue(Fields::kMemoryBandwidthGbps,
                         static_cast<double>(row_->bytes) / static_cast<double>(span));
    }
  }
  if (type_ == ActivityType::CONCURRENT_KERNEL) {
    visitor.visitValue(Fields::kGrid, dims(row_->gridX, row_->gridY, row_->gridZ));
    visitor.visitValue(Fields::kBlock, dims(row_->workgroupX, row_->workgroupY, row_->workgroupZ));
  }
}

}  // namespace libtessel
