// Builders of ROCm tracer rows for the facade and profiler tests: HIP calls and the GPU records
// of their work, in a list that owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "RocprofLogger.h"

namespace libtessel::test {

inline constexpr uint32_t kCopyRecord = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
inline constexpr uint32_t kDispatchRecord = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;

// A row list in tracer order; the rows live as long as the list.
struct RowList {
  std::vector<std::shared_ptr<rocprofBase>> owned;
  std::vector<rocprofBase*> rows;

  template <typename T>
  T& add(T row) {
    auto stored = std::make_shared<T>(std::move(row));
    owned.push_back(stored);
    rows.push_back(stored.get());
    return *stored;
  }
};

inline rocprofKernelRow launchCall(uint64_t id, uint64_t stream) {
  rocprofKernelRow row;
  row.id = id;
  row.cid = 84;
  row.stream = stream;
  return row;
}

inline rocprofCopyRow copyCall(uint64_t id, uint32_t cid, uint32_t kind, uint64_t bytes,
                               uint64_t stream = 0) {
  rocprofCopyRow row;
  row.id = id;
  row.cid = cid;
  row.kind = kind;
  row.bytes = bytes;
  row.stream = stream;
  return row;
}

inline rocprofMemsetRow memsetCall(uint64_t id, uint64_t bytes, uint64_t stream = 0) {
  rocprofMemsetRow row;
  row.id = id;
  row.cid = 288;
  row.bytes = bytes;
  row.stream = stream;
  return row;
}

// A GPU record: a kernel dispatch unless `domain` says memory copy.
inline rocprofAsyncRow gpuRecord(uint64_t id, uint32_t domain = kDispatchRecord, int32_t device = 0,
                                 uint64_t queue = 0) {
  rocprofAsyncRow row;
  row.id = id;
  row.domain = domain;
  row.device = device;
  row.queue = queue;
  row.copyKind = domain == kCopyRecord ? 2 : 1;
  return row;
}

}  // namespace libtessel::test
