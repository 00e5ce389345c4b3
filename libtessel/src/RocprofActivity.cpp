/*
 * Defines the trace activities that wrap rocprof rows: their names and their metadata, given both
 * as typed visits and as JSON text. Each row kind has one listMetadata overload, and GPU rows have
 * listGpuMetadata. Both outputs call the same list with a different writer, so the two cannot list
 * different fields. Kernel names are demangled once per distinct raw name in a process-wide map,
 * and the returned pointers stay valid until the process ends.
 */
#include "RocprofActivity.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "Demangle.h"

namespace libtessel {

namespace {

using Fields = RocmMetadataFields;

// Row values that are GPU record kinds and copy directions.
constexpr uint32_t kMemoryCopyDomain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
constexpr uint32_t kMallocWithSize = 215;

struct CopyWords {
  const char* label;
  const char* src;
  const char* dst;
};

// Kinds outside 1 to 4 get "<unknown>" and "?" rather than failing.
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
  // A row counts as a copy by either its internal kind or its record domain. Anything else is
  // labelled a kernel dispatch.
  if (row.internalKind == kMemcpyCall || row.domain == kMemoryCopyDomain) {
    return copyWords(row.copyKind).label;
  }
  return "Dispatch Kernel";
}

std::string pointerText(uint64_t value) {
  return fmt::format("{}", fmt::ptr(reinterpret_cast<const void*>(value)));
}

// Grid and block sizes: three dimensions.
struct Dims {
  int64_t values[3];
  std::span<const int64_t> span() const { return values; }
};

// The unsigned 32-bit sizes are widened to int64 so they can be passed as one span of signed
// values.
Dims dims(uint32_t x, uint32_t y, uint32_t z) { return {{x, y, z}}; }

// The metadata of each kind of row, listed once for the visit and for the JSON text; `out`
// is a JsonFragmentWriter or a TypedMetadataForwarder.
template <typename Out>
void listCall(Out& out, const rocprofRow& row) {
  // The call id and correlation id come first in every runtime row's metadata.
  out(Fields::kCid, uint64_t{row.cid});
  out(Fields::kCorrelation, row.id);
}

template <typename Out>
void listMetadata(Out& out, const rocprofRow& row) {
  listCall(out, row);
}

template <typename Out>
void listMetadata(Out& out, const rocprofMemsetRow& row) {
  listCall(out, row);
  if (row.bytes != 0) {
    out(Fields::kBytes, row.bytes);
  }
}

template <typename Out>
void listMetadata(Out& out, const rocprofKernelRow& row) {
  listCall(out, row);
  out(Fields::kGrid, dims(row.gridX, row.gridY, row.gridZ).span());
  out(Fields::kBlock, dims(row.blockX, row.blockY, row.blockZ).span());
  out(Fields::kSharedMemory, uint64_t{row.sharedMemBytes});
}

template <typename Out>
void listMetadata(Out& out, const rocprofMallocRow& row) {
  // The size is listed only for this one call id, and ahead of the call fields, so it comes first
  // in the output.
  if (row.cid == kMallocWithSize) {
    out(Fields::kBytes, row.size);
  }
  listCall(out, row);
  out(Fields::kPtr, pointerText(row.ptr));
}

template <typename Out>
void listMetadata(Out& out, const rocprofCopyRow& row) {
  listCall(out, row);
  out(Fields::kSrc, pointerText(row.src));
  out(Fields::kDst, pointerText(row.dst));
  out(Fields::kBytes, row.bytes);
  // The copy kind is given as its number in text, not as the direction words that GpuActivity
  // uses.
  out(Fields::kKind, fmt::format("{}", row.kind));
}

template <typename Out>
void listGpuMetadata(Out& out, const rocprofAsyncRow& row, int64_t stream, ActivityType type) {
  out(Fields::kDevice, int64_t{row.device});
  out(Fields::kStream, stream);
  out(Fields::kHsaQueue, row.queue);
  out(Fields::kCorrelation, row.id);
  // Memset rows carry no kind field.
  if (row.internalKind != kMemsetCall) {
    out(Fields::kKind, std::string_view(copyLabel(row)));
  }
  if (row.bytes != 0) {
    out(Fields::kBytes, row.bytes);
    // Bandwidth is left out for multi-part rows and for a zero span, which would divide by zero.
    // For example, 4096 bytes over a span of 1024 gives 4.0.
    if (!row.multiPart && row.end != row.begin) {
      const uint64_t span = row.end - row.begin;
      out(Fields::kMemoryBandwidthGbps, static_cast<double>(row.bytes) / static_cast<double>(span));
    }
  }
  // For kernels, the block field takes the row's workgroup sizes.
  if (type == ActivityType::CONCURRENT_KERNEL) {
    out(Fields::kGrid, dims(row.gridX, row.gridY, row.gridZ).span());
    out(Fields::kBlock, dims(row.workgroupX, row.workgroupY, row.workgroupZ).span());
  }
}

}  // namespace

// The listed call ids always count. Any other id counts only if RocprofLogger::isMemsetOrCopyApi
// accepts it.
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

template <typename T>
void RuntimeActivity<T>::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  // Both outputs run the same listMetadata overload, which is chosen by the row type T.
  internal::TypedMetadataForwarder out(visitor);
  listMetadata(out, *this->row_);
}

template <typename T>
void RuntimeActivity<T>::appendMetadataJson(fmt::memory_buffer& buffer) const {
  internal::JsonFragmentWriter out(buffer);
  listMetadata(out, *this->row_);
}

// Activities are carved one after another: each size keeps the next one aligned.
static_assert(sizeof(RuntimeActivity<rocprofRow>) % 8 == 0 && sizeof(GpuActivity) % 8 == 0);

// The member templates are defined only in this file, so each row type the profiler wraps is
// instantiated here.
template class RuntimeActivity<rocprofRow>;
template class RuntimeActivity<rocprofKernelRow>;
template class RuntimeActivity<rocprofCopyRow>;
template class RuntimeActivity<rocprofMallocRow>;
template class RuntimeActivity<rocprofMemsetRow>;

// Without a kernel name, the domain and copy kind are turned into the operation's text.
std::string GpuActivity::rawKernelName(const rocprofAsyncRow& row) {
  if (!row.kernelName.empty()) {
    return std::string(row.kernelName);
  }
  return RocprofLogger::opString(static_cast<rocprofiler_buffer_tracing_kind_t>(row.domain),
                                 static_cast<int>(row.copyKind));
}

const std::string* GpuActivity::demangledName(const rocprofAsyncRow& row) {
  // Looked up by a row's view of its name without copying it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct Names {
    std::mutex mutex;
    // Nodes never move, so the names stay where they are.
    std::unordered_map<std::string, const std::string, NameHash, std::equal_to<>>
        byRaw;  // guarded by mutex
  };
  // Never destroyed: activities of traces kept to the end point at the names.
  static auto* const names = new Names;
  // A string is built only when the row has no name text. Otherwise the lookup views the row's
  // text directly.
  const std::string fallback = row.kernelName.empty() ? rawKernelName(row) : "";
  const std::string_view raw = row.kernelName.empty() ? fallback : row.kernelName;
  std::lock_guard<std::mutex> guard(names->mutex);
  auto it = names->byRaw.find(raw);
  // Each distinct raw name is demangled once. Later rows get a pointer to the stored result, which
  // stays put because map nodes do not move on rehash.
  if (it == names->byRaw.end()) {
    std::string key(raw);
    std::string demangled = demangle(key);
    it = names->byRaw.emplace(std::move(key), std::move(demangled)).first;
  }
  return &it->second;
}

std::string GpuActivity::name() const {
  switch (type()) {
    case ActivityType::CONCURRENT_KERNEL:
      // Without a cached pointer the name is demangled again on every call.
      return kernelName_ ? *kernelName_ : demangle(rawKernelName(*row_));
    case ActivityType::GPU_MEMSET:
      return "Memset (Device)";
    default: {
      const CopyWords words = copyWords(row_->copyKind);
      // For example, a copy-domain row with copy kind 2 gives "Memcpy HtoD (Host -> Device)".
      return fmt::format("Memcpy {} ({} -> {})", copyLabel(*row_), words.src, words.dst);
    }
  }
}

void GpuActivity::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  internal::TypedMetadataForwarder out(visitor);
  // resourceId() is what appears as the stream in the metadata.
  listGpuMetadata(out, *row_, resourceId(), type());
}

void GpuActivity::appendMetadataJson(fmt::memory_buffer& buffer) const {
  internal::JsonFragmentWriter out(buffer);
  listGpuMetadata(out, *row_, resourceId(), type());
}

}  // namespace libtessel
