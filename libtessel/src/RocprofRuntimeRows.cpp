/*
 * Turns one HIP API callback record into a row. makeRuntimeRow sorts the operation number into a
 * class and makes a row of that kind. It then walks the record's arguments through the SDK's
 * iterator with a sink fixed at compile time, which matches each argument by name and writes it
 * into the row or into a Sizes scratch struct. Copy and memset rows then get their byte count from
 * whichever size arguments came.
 */
#include "RocprofRuntimeRows.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "RocprofRowBlocks.h"

namespace libtessel::detail {

namespace {

// Copies the bytes instead of dereferencing, so the argument's address needs no alignment for T
// and breaks no aliasing rule.
template <typename T>
T readValue(const void* address) {
  T value;
  std::memcpy(&value, address, sizeof(value));
  return value;
}

// Three consecutive 32-bit values; readValue copies an argument into it byte for byte, so this
// layout must match the argument's.
struct Dim3 {
  uint32_t x;
  uint32_t y;
  uint32_t z;
};

struct Extent {
  uint64_t width;
  uint64_t height;
  uint64_t depth;
};

using ArgumentSink = void (*)(std::string_view name, const void* value, void* fields);

// Adapts the SDK's argument callback to a sink, using only the value, its name and the caller's
// fields pointer; an argument whose value or name is null is skipped.
template <ArgumentSink Sink>
int extractArgument(rocprofiler_callback_tracing_kind_t, rocprofiler_tracing_operation_t, uint32_t,
                    const void* const value, int32_t, const char*, const char* name, const char*,
                    int32_t, void* fields) {
  if (value != nullptr && name != nullptr) {
    Sink(name, value, fields);
  }
  return 0;
}

// Both spellings of a name fill the same field; an argument with any other name leaves the row as
// makeRow gave it.
void kernelArgument(std::string_view name, const void* value, void* fields) {
  auto& row = *static_cast<rocprofKernelRow*>(fields);
  if (name == "stream") {
    row.stream = readValue<uint64_t>(value);
  } else if (name == "numBlocks") {
    const Dim3 d = readValue<Dim3>(value);
    row.gridX = d.x;
    row.gridY = d.y;
    row.gridZ = d.z;
  } else if (name == "dimBlocks") {
    const Dim3 d = readValue<Dim3>(value);
    row.blockX = d.x;
    row.blockY = d.y;
    row.blockZ = d.z;
  } else if (name == "sharedMemBytes") {
    row.sharedMemBytes = readValue<uint32_t>(value);
  } else if (name == "gridDimX" || name == "globalWorkSizeX") {
    row.gridX = readValue<uint32_t>(value);
  } else if (name == "gridDimY" || name == "globalWorkSizeY") {
    row.gridY = readValue<uint32_t>(value);
  } else if (name == "gridDimZ" || name == "globalWorkSizeZ") {
    row.gridZ = readValue<uint32_t>(value);
  } else if (name == "blockDimX" || name == "localWorkSizeX") {
    row.blockX = readValue<uint32_t>(value);
  } else if (name == "blockDimY" || name == "localWorkSizeY") {
    row.blockY = readValue<uint32_t>(value);
  } else if (name == "blockDimZ" || name == "localWorkSizeZ") {
    row.blockZ = readValue<uint32_t>(value);
  }
}

// The size arguments of copies and memsets.
struct Sizes {
  uint64_t sizeBytes = 0;
  uint64_t count = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  // Defaults to 1, so width times height times depth gives the plain area when no extent argument
  // was read.
  uint64_t depth = 1;
};

// False when the name is not a size argument.
bool sizeArgument(std::string_view name, const void* value, Sizes& sizes) {
  if (name == "sizeBytes") {
    sizes.sizeBytes = readValue<uint64_t>(value);
  } else if (name == "count") {
    sizes.count = readValue<uint64_t>(value);
  } else if (name == "width") {
    sizes.width = readValue<uint64_t>(value);
  } else if (name == "height") {
    sizes.height = readValue<uint64_t>(value);
  } else {
    return false;
  }
  return true;
}

struct CopyFields {
  rocprofCopyRow* row;
  Sizes sizes;
};

void copyArgument(std::string_view name, const void* value, void* fields) {
  auto& f = *static_cast<CopyFields*>(fields);
  // Size arguments go to the scratch Sizes and become bytes only after every argument has been
  // read.
  if (sizeArgument(name, value, f.sizes)) {
    return;
  }
  if (name == "dst") {
    f.row->dst = readValue<uint64_t>(value);
  } else if (name == "src") {
    f.row->src = readValue<uint64_t>(value);
  } else if (name == "kind") {
    f.row->kind = readValue<uint32_t>(value);
  } else if (name == "stream") {
    f.row->stream = readValue<uint64_t>(value);
  }
}

struct MemsetFields {
  rocprofMemsetRow* row;
  Sizes sizes;
};

void memsetArgument(std::string_view name, const void* value, void* fields) {
  auto& f = *static_cast<MemsetFields*>(fields);
  if (sizeArgument(name, value, f.sizes)) {
    return;
  }
  if (name == "extent") {
    const Extent e = readValue<Extent>(value);
    f.sizes.width = e.width;
    f.sizes.height = e.height;
    f.sizes.depth = e.depth;
  } else if (name == "stream") {
    f.row->stream = readValue<uint64_t>(value);
  }
}

void mallocArgument(std::string_view name, const void* value, void* fields) {
  auto& row = *static_cast<rocprofMallocRow*>(fields);
  if (name == "ptr") {
    row.ptr = readValue<uint64_t>(value);
  } else if (name == "size") {
    row.size = readValue<uint64_t>(value);
  }
}

template <ArgumentSink Sink>
void readArguments(const rocprofiler_callback_tracing_record_t& record, void* fields) {
  // The arguments live in the payload: a record without one has none to iterate.
  if (record.payload == nullptr) {
    return;
  }
  rocprofiler_iterate_callback_tracing_kind_operation_args(record, &extractArgument<Sink>, 1,
                                                           fields);
}

// Whether the call's exit payload carries an error status.
bool returnedError(const rocprofiler_callback_tracing_record_t& record) {
  using Payload = rocprofiler_callback_tracing_hip_api_data_t;
  // Reads the return value only at exit and only when the payload's stated size reaches past the
  // retval field; a shorter payload counts as no error.
  const auto* payload = static_cast<const Payload*>(record.payload);
  return record.phase == ROCPROFILER_CALLBACK_PHASE_EXIT && payload != nullptr &&
         payload->size >= offsetof(Payload, retval) + sizeof(payload->retval.hipError_t_retval) &&
         payload->retval.hipError_t_retval != 0;
}

bool inRange(uint32_t op, uint32_t first, uint32_t last) { return op >= first && op <= last; }

bool isKernelApi(uint32_t op) {
  switch (op) {
    case 84:
    case 85:
    case 211:
    case 212:
    case 214:
    case 306:
    case 307:
    case 308:
    case 418:
    case 419:
    case 388:
    case 389:
      return true;
    default:
      return false;
  }
}

bool isCopyApi(uint32_t op) {
  return inRange(op, 259, 287) || inRange(op, 390, 395) || inRange(op, 402, 410);
}

bool isMemsetApi(uint32_t op) {
  return inRange(op, 288, 299) || inRange(op, 396, 401) || inRange(op, 478, 483);
}

rocprofRow* makeKernelRow(const rocprofiler_callback_tracing_record_t& record, uint32_t op) {
  auto* row = makeRow<rocprofKernelRow>();
  readArguments<kernelArgument>(record, row);
  // For these two operations the grid values are divided by the block size, rounded up: a grid of
  // 1000 and a block of 256 give 4. A block of 0 leaves the grid as read.
  if (op == 388 || op == 389) {
    row->gridX = divideRoundingUp(row->gridX, row->blockX, row->gridX);
    row->gridY = divideRoundingUp(row->gridY, row->blockY, row->gridY);
    row->gridZ = divideRoundingUp(row->gridZ, row->blockZ, row->gridZ);
  }
  return row;
}

rocprofRow* makeCopyRow(const rocprofiler_callback_tracing_record_t& record) {
  auto* row = makeRow<rocprofCopyRow>();
  CopyFields f{row, {}};
  readArguments<copyArgument>(record, &f);
  const Sizes& n = f.sizes;
  // The first nonzero value wins: sizeBytes, then count, then width times height. With no
  // sizeBytes or count, a width of 128 and a height of 4 give 512; with no size at all the result
  // is 0.
  row->bytes = n.sizeBytes != 0 ? n.sizeBytes : n.count != 0 ? n.count : n.width * n.height;
  row->failed = returnedError(record);
  return row;
}

uint64_t memsetBytes(const Sizes& f, uint32_t op) {
  if (f.sizeBytes != 0) {
    return f.sizeBytes;
  }
  // A width and height alone give, say, 64 times 8 times 1 = 512. An extent of 64, 8, 2 gives
  // 1024.
  if (f.width != 0 && f.height != 0) {
    return f.width * f.height * f.depth;
  }
  // Otherwise count is scaled by a factor that depends on the operation: a count of 10 under 296
  // gives 40, and any operation not listed gets 0.
  switch (op) {
    case 294:
    case 295:
      return 2 * f.count;
    case 296:
    case 297:
      return 4 * f.count;
    case 298:
    case 299:
      return f.count;
    default:
      return 0;
  }
}

rocprofRow* makeMemsetRow(const rocprofiler_callback_tracing_record_t& record, uint32_t op) {
  auto* row = makeRow<rocprofMemsetRow>();
  MemsetFields f{row, {}};
  readArguments<memsetArgument>(record, &f);
  row->bytes = memsetBytes(f.sizes, op);
  return row;
}

}  // namespace

rocprofRow* makeRuntimeRow(const rocprofiler_callback_tracing_record_t& record) {
  // The classes are tried in this order and the first match decides; an operation in none of them
  // gets a plain row with no argument read.
  const auto op = static_cast<uint32_t>(record.operation);
  if (isKernelApi(op)) {
    return makeKernelRow(record, op);
  }
  if (isCopyApi(op)) {
    return makeCopyRow(record);
  }
  if (op == 90 || op == 215) {
    auto* row = makeRow<rocprofMallocRow>();
    readArguments<mallocArgument>(record, row);
    return row;
  }
  if (isMemsetApi(op)) {
    return makeMemsetRow(record, op);
  }
  return makeRow<rocprofRow>();
}

}  // namespace libtessel::detail
