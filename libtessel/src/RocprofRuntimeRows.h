// Runtime rows from HIP runtime API callback records: which row an operation gets and how
// its arguments fill it.
//
// Called by the tracer's HIP API callback on the application thread, inside the SDK's
// callback (argument iteration is only valid there). Stateless and thread-safe.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>

#include <cstdint>

#include "RocprofLogger.h"

namespace libtessel::detail {

// A new row for the call (in the thread's row blocks), its arguments read, a copy call that
// returned an error marked failed; the caller fills the common fields and owns it.
rocprofRow* makeRuntimeRow(const rocprofiler_callback_tracing_record_t& record);

// value / divisor rounded up; ifZero when divisor is 0. One 32-bit division gives both
// quotient and remainder, and cannot overflow as value + divisor - 1 could.
inline uint32_t divideRoundingUp(uint32_t value, uint32_t divisor, uint32_t ifZero) {
  return divisor == 0 ? ifZero : value / divisor + (value % divisor != 0 ? 1 : 0);
}

}  // namespace libtessel::detail
