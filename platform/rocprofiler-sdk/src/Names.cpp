// The name tables and the API's name queries.
#include "Names.h"

#include <rocprofiler-sdk/rocprofiler.h>

#include <array>

#include "HipApiTable.h"
#include "Sdk.h"
#include "sim/rocprofiler_control.h"

namespace rocprofsim::detail {
namespace {

// Indexed by callback tracing kind, so the entries must keep the enumeration's order. The array is
// sized to ROCPROFILER_CALLBACK_TRACING_LAST, so any slot past the listed names holds an empty
// view, and the queries report that kind as KIND_NOT_FOUND.
constexpr std::array<std::string_view, ROCPROFILER_CALLBACK_TRACING_LAST> kCallbackKinds = {
    "NONE",
    "HSA_CORE_API",
    "HSA_AMD_EXT_API",
    "HSA_IMAGE_EXT_API",
    "HSA_FINALIZE_EXT_API",
    "HIP_RUNTIME_API",
    "HIP_COMPILER_API",
    "MARKER_CORE_API",
    "MARKER_CONTROL_API",
    "MARKER_NAME_API",
    "CODE_OBJECT",
    "SCRATCH_MEMORY",
    "KERNEL_DISPATCH",
    "MEMORY_COPY",
    "RCCL_API",
};

// Indexed by buffer tracing kind, in that enumeration's own order. MEMORY_COPY and KERNEL_DISPATCH
// appear in the reverse order of the callback table, so the two tables cannot be shared.
constexpr std::array<std::string_view, ROCPROFILER_BUFFER_TRACING_LAST> kBufferKinds = {
    "NONE",
    "HSA_CORE_API",
    "HSA_AMD_EXT_API",
    "HSA_IMAGE_EXT_API",
    "HSA_FINALIZE_EXT_API",
    "HIP_RUNTIME_API",
    "HIP_COMPILER_API",
    "MARKER_CORE_API",
    "MARKER_CONTROL_API",
    "MARKER_NAME_API",
    "MEMORY_COPY",
    "KERNEL_DISPATCH",
    "PAGE_MIGRATION",
    "SCRATCH_MEMORY",
    "CORRELATION_ID_RETIREMENT",
    "RCCL_API",
};

// Slot 0 is empty, so operation 0 never has a name. A table's size is also the kind's operation
// count: kDispatchOps gives a count of 3, for operations 1 and 2.
constexpr std::array<std::string_view, ROCPROFILER_CODE_OBJECT_LAST> kCodeObjectOps = {
    "", "CODE_OBJECT_LOAD", "CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER",
    "CODE_OBJECT_HOST_KERNEL_SYMBOL_REGISTER"};

constexpr std::array<std::string_view, ROCPROFILER_KERNEL_DISPATCH_LAST> kDispatchOps = {
    "", "KERNEL_DISPATCH_ENQUEUE", "KERNEL_DISPATCH_COMPLETE"};

constexpr std::array<std::string_view, ROCPROFILER_MEMORY_COPY_LAST> kCopyOps = {
    "", "MEMORY_COPY_HOST_TO_HOST", "MEMORY_COPY_HOST_TO_DEVICE", "MEMORY_COPY_DEVICE_TO_HOST",
    "MEMORY_COPY_DEVICE_TO_DEVICE"};

// Bounds-checked lookup: a negative index, or one at or past N, yields an empty view, which every
// caller treats as not found. For example, pick(kDispatchOps, 3) is empty.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : std::string_view();
}

// Writes only the outputs that are not null, so a caller may ask for the name, the length or
// neither. Empty text returns `missing` and leaves both outputs untouched.
rocprofiler_status_t answer(std::string_view text, rocprofiler_status_t missing, const char** name,
                            uint64_t* length) {
  if (text.empty()) {
    return missing;
  }
  if (name != nullptr) {
    *name = text.data();
  }
  if (length != nullptr) {
    *length = text.size();
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

// Besides being inside the enumeration's range, a kind must be below the SDK's adjustable callback
// kind count. Setting that count to 5 leaves kinds 1 to 4 listed, and iterateKinds stops at the
// first unlisted kind.
bool callbackKindListed(int kind) {
  return kind > ROCPROFILER_CALLBACK_TRACING_NONE && kind < ROCPROFILER_CALLBACK_TRACING_LAST &&
         static_cast<std::size_t>(kind) < Sdk::instance().callbackKindCount();
}

// Buffer kinds have no adjustable count: every value strictly between NONE and LAST is listed.
bool bufferKindListed(int kind) {
  return kind > ROCPROFILER_BUFFER_TRACING_NONE && kind < ROCPROFILER_BUFFER_TRACING_LAST;
}

}  // namespace

std::string_view callbackKindName(int kind) noexcept { return pick(kCallbackKinds, kind); }
std::string_view bufferKindName(int kind) noexcept { return pick(kBufferKinds, kind); }

// Only four kinds have operations. Any other kind returns 0, so iterating its operations offers
// nothing, and readOperations rejects any operation list given for it.
std::size_t callbackOperationCount(int kind) noexcept {
  switch (kind) {
    case ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API:
      return kHipOperationCount;
    case ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT:
      return kCodeObjectOps.size();
    case ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH:
      return kDispatchOps.size();
    case ROCPROFILER_CALLBACK_TRACING_MEMORY_COPY:
      return kCopyOps.size();
    default:
      return 0;
  }
}

// Code objects have no buffer kind here, so only three kinds report operations.
std::size_t bufferOperationCount(int kind) noexcept {
  switch (kind) {
    case ROCPROFILER_BUFFER_TRACING_HIP_RUNTIME_API:
      return kHipOperationCount;
    case ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH:
      return kDispatchOps.size();
    case ROCPROFILER_BUFFER_TRACING_MEMORY_COPY:
      return kCopyOps.size();
    default:
      return 0;
  }
}

// HIP names come from the HIP table. Op 0 or a negative op is rejected before the unsigned cast,
// where a negative value would wrap to a huge number. A name removed with removeOperationName
// reads as empty, so that operation is neither named nor offered by iteration; the check takes the
// SDK mutex on every call.
std::string_view callbackOperationName(int kind, int op) noexcept {
  switch (kind) {
    case ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API: {
      const std::string_view name =
          op > 0 ? hipOperationName(static_cast<std::uint32_t>(op)) : std::string_view();
      return name.empty() || Sdk::instance().operationNameRemoved(name) ? std::string_view() : name;
    }
    case ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT:
      return pick(kCodeObjectOps, op);
    case ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH:
      return pick(kDispatchOps, op);
    case ROCPROFILER_CALLBACK_TRACING_MEMORY_COPY:
      return pick(kCopyOps, op);
    default:
      return {};
  }
}

// Delegating to the callback side keeps the removed HIP names in effect for both families.
std::string_view bufferOperationName(int kind, int op) noexcept {
  switch (kind) {
    case ROCPROFILER_BUFFER_TRACING_HIP_RUNTIME_API:
      return callbackOperationName(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, op);
    case ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH:
      return pick(kDispatchOps, op);
    case ROCPROFILER_BUFFER_TRACING_MEMORY_COPY:
      return pick(kCopyOps, op);
    default:
      return {};
  }
}

namespace {

// One family of tracing kinds (callback or buffer): what its name queries share.
struct Family {
  // These Fn values identify each public entry point to Sdk::begin, which counts the call and may
  // return an injected failure.
  Fn iterateKinds;
  Fn iterateOperations;
  Fn queryKindName;
  Fn queryOperationName;
  // Each family supplies its own functions, so the shared code below never branches on which
  // family it serves.
  bool (*listed)(int kind);
  std::string_view (*kindName)(int kind) noexcept;
  std::size_t (*operationCount)(int kind) noexcept;
  std::string_view (*operationName)(int kind, int op) noexcept;
};

constexpr Family kCallbackFamily{Fn::kIterateCallbackKinds,  Fn::kIterateCallbackKindOperations,
                                 Fn::kQueryCallbackKindName, Fn::kQueryCallbackKindOperationName,
                                 &callbackKindListed,        &callbackKindName,
                                 &callbackOperationCount,    &callbackOperationName};

constexpr Family kBufferFamily{Fn::kIterateBufferKinds,  Fn::kIterateBufferKindOperations,
                               Fn::kQueryBufferKindName, Fn::kQueryBufferKindOperationName,
                               &bufferKindListed,        &bufferKindName,
                               &bufferOperationCount,    &bufferOperationName};

// begin runs first, so an injected failure is returned before the callback is even checked. Kinds
// are offered from 1 up to the first unlisted one. A nonzero return from the callback ends the
// walk early, and the call still succeeds.
template <typename Kind>
rocprofiler_status_t iterateKinds(const Family& family, int (*callback)(Kind, void*), void* data) {
  if (const auto status = Sdk::instance().begin(family.iterateKinds);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  if (callback == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  for (int kind = 1; family.listed(kind); ++kind) {
    if (callback(static_cast<Kind>(kind), data) != 0) {
      break;
    }
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

template <typename Kind>
rocprofiler_status_t iterateOperations(const Family& family, Kind kind,
                                       int (*callback)(Kind, rocprofiler_tracing_operation_t,
                                                       void*),
                                       void* data) {
  if (const auto status = Sdk::instance().begin(family.iterateOperations);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  if (callback == nullptr) {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  }
  // An unlisted kind fails here, even one the enumeration has, when the callback kind count has
  // been lowered.
  if (!family.listed(kind)) {
    return ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND;
  }
  const auto count = static_cast<int>(family.operationCount(kind));
  for (int op = 1; op < count; ++op) {
    // Operations without a name are skipped, and the && keeps the callback from ever seeing them.
    // With kDispatchOps the callback gets 1 and 2; a removed HIP name leaves a gap.
    if (!family.operationName(kind, op).empty() && callback(kind, op, data) != 0) {
      break;
    }
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

rocprofiler_status_t queryKindName(const Family& family, int kind, const char** name,
                                   uint64_t* length) {
  if (const auto status = Sdk::instance().begin(family.queryKindName);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  // An unlisted kind becomes empty text, so answer reports KIND_NOT_FOUND. The same happens for a
  // listed kind whose table slot is empty.
  const std::string_view text = family.listed(kind) ? family.kindName(kind) : "";
  return answer(text, ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND, name, length);
}

rocprofiler_status_t queryOperationName(const Family& family, int kind, int op, const char** name,
                                        uint64_t* length) {
  if (const auto status = Sdk::instance().begin(family.queryOperationName);
      status != ROCPROFILER_STATUS_SUCCESS) {
    return status;
  }
  // The kind is checked first, so a bad kind reports KIND_NOT_FOUND whatever op is. Only after
  // that does an empty name give OPERATION_NOT_FOUND.
  if (!family.listed(kind)) {
    return ROCPROFILER_STATUS_ERROR_KIND_NOT_FOUND;
  }
  return answer(family.operationName(kind, op), ROCPROFILER_STATUS_ERROR_OPERATION_NOT_FOUND, name,
                length);
}

}  // namespace
}  // namespace rocprofsim::detail

namespace sim = rocprofsim::detail;

extern "C" {

// The C entry points only pick a family. The enumeration arguments convert to int, and each
// callback type fixes the Kind that the templates pass back.
rocprofiler_status_t rocprofiler_iterate_callback_tracing_kinds(
    rocprofiler_callback_tracing_kind_cb_t callback, void* data) {
  return sim::iterateKinds(sim::kCallbackFamily, callback, data);
}

rocprofiler_status_t rocprofiler_iterate_callback_tracing_kind_operations(
    rocprofiler_callback_tracing_kind_t kind,
    rocprofiler_callback_tracing_kind_operation_cb_t callback, void* data) {
  return sim::iterateOperations(sim::kCallbackFamily, kind, callback, data);
}

rocprofiler_status_t rocprofiler_query_callback_tracing_kind_name(
    rocprofiler_callback_tracing_kind_t kind, const char** name, uint64_t* name_len) {
  return sim::queryKindName(sim::kCallbackFamily, kind, name, name_len);
}

rocprofiler_status_t rocprofiler_query_callback_tracing_kind_operation_name(
    rocprofiler_callback_tracing_kind_t kind, rocprofiler_tracing_operation_t operation,
    const char** name, uint64_t* name_len) {
  return sim::queryOperationName(sim::kCallbackFamily, kind, operation, name, name_len);
}

rocprofiler_status_t rocprofiler_iterate_buffer_tracing_kinds(
    rocprofiler_buffer_tracing_kind_cb_t callback, void* data) {
  return sim::iterateKinds(sim::kBufferFamily, callback, data);
}

rocprofiler_status_t rocprofiler_iterate_buffer_tracing_kind_operations(
    rocprofiler_buffer_tracing_kind_t kind, rocprofiler_buffer_tracing_kind_operation_cb_t callback,
    void* data) {
  return sim::iterateOperations(sim::kBufferFamily, kind, callback, data);
}

rocprofiler_status_t rocprofiler_query_buffer_tracing_kind_name(
    rocprofiler_buffer_tracing_kind_t kind, const char** name, uint64_t* name_len) {
  return sim::queryKindName(sim::kBufferFamily, kind, name, name_len);
}

rocprofiler_status_t rocprofiler_query_buffer_tracing_kind_operation_name(
    rocprofiler_buffer_tracing_kind_t kind, rocprofiler_tracing_operation_t operation,
    const char** name, uint64_t* name_len) {
  return sim::queryOperationName(sim::kBufferFamily, kind, operation, name, name_len);
}

}  // extern "C"
