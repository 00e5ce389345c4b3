// Test controls of the simulated collective library: the version code and property flag
// it reports, injected failures, and the communicators alive.
//
// Only tests include this header (target `tessel::rccl_control`); the system never does.
// All controls are thread-safe and never throw; settings stay until changed or reset().
#pragma once

#include <rccl/rccl.h>

namespace rcclsim {

// The simulated calls, for failure injection.
enum class Call {
  kGetUniqueId,
  kCommInitRank,
  kCommDestroy,
  kCommQueryProperties,
  kGetVersion,
};

inline constexpr int kDefaultVersionCode = 23100;

// Restores the default version code, a true property flag and no pending failures.
// Live communicators stay alive.
void reset() noexcept;

// The code ncclGetVersion reports.
void setVersionCode(int code) noexcept;
// The flag ncclCommQueryProperties writes into a well-formed record.
void setPropertyFlag(bool value) noexcept;
// The next `times` calls of `call` return `result` and do nothing else.
void failNext(Call call, int times, ncclResult_t result) noexcept;

// Communicators created and not yet destroyed.
int liveCommunicators() noexcept;
// The device a live communicator was created on; -1 for a handle that is not live.
int communicatorDevice(ncclComm_t comm) noexcept;

}  // namespace rcclsim
