// Call and callback counters of the simulated SDK, kept per thread so that counting on the
// callback path never makes threads share a cache line.
//
// Every SDK function counts itself on entry; the tracer counts callbacks and records.
// Thread-safe; resetCounters() zeroes them (counts made while it runs may survive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rocprofsim::detail {

// The SDK functions, for counters and failure injection.
enum class Fn : std::uint8_t {
  kIsInitialized,
  kForceConfigure,
  kCreateContext,
  kConfigureCallbackTracingService,
  kCreateBuffer,
  kConfigureBufferTracingService,
  kContextIsValid,
  kStartContext,
  kStopContext,
  kFlushBuffer,
  kQueryAvailableAgents,
  kIterateOperationArgs,
  kGetStatusString,
  kGetTimestamp,
  kIterateCallbackKinds,
  kIterateCallbackKindOperations,
  kQueryCallbackKindName,
  kQueryCallbackKindOperationName,
  kIterateBufferKinds,
  kIterateBufferKindOperations,
  kQueryBufferKindName,
  kQueryBufferKindOperationName,
  kCount,
};

// The function's C name; nullopt-safe lookup the other way.
std::string_view functionName(Fn fn) noexcept;
std::optional<Fn> functionByName(std::string_view name) noexcept;

enum class Event : std::uint8_t {
  kApiCallbacks,
  kDispatchCallbacks,
  kCodeObjectCallbacks,
  kBufferCallbacks,
  kRecordsDelivered,
  kRecordsLost,
  kCount,
};

void count(Fn fn) noexcept;
void count(Event event, std::uint64_t n = 1) noexcept;
std::uint64_t total(Fn fn) noexcept;
std::uint64_t total(Event event) noexcept;
void resetCounters() noexcept;

}  // namespace rocprofsim::detail
