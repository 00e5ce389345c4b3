// The collective-library stand-in: one-rank communicators on the current HIP device,
// the properties record and the version code, with the failures tests inject.
#include <hip/hip_runtime.h>
#include <rccl/rccl.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "sim/rccl_control.h"

// The object behind an ncclComm_t handle: only the HIP device that was current when it was
// created.
struct ncclComm {
  int device;
};

namespace rcclsim {
namespace {

constexpr uint64_t kPropertiesMagic = 0x5aa7cafebeefULL;
// Every id from ncclGetUniqueId starts with these 8 bytes, and ncclCommInitRank rejects an id that
// does not.
constexpr char kIdTag[8] = {'s', 'i', 'm', '-', 'r', 'c', 'c', 'l'};
// Must equal the number of Call enumerators (five), because failTimes and failResult are indexed
// by the enum value.
constexpr size_t kCallKinds = 5;

// These pin the record layout the header describes: 8 + 8 + 16 bytes before the flag put it at
// offset 32, and 32 + 1 + 119 = 152.
static_assert(sizeof(ncclCommProperties_t) == 152);
static_assert(offsetof(ncclCommProperties_t, captureSetupSupported) == 32);

struct State {
  std::mutex mutex;
  int versionCode = kDefaultVersionCode;                          // guarded by mutex
  bool propertyFlag = true;                                       // guarded by mutex
  std::array<int, kCallKinds> failTimes{};                        // guarded by mutex
  std::array<ncclResult_t, kCallKinds> failResult{};              // guarded by mutex
  uint64_t nextIdSerial = 1;                                      // guarded by mutex
  // Owns each live communicator, keyed by its own address. The handle given to callers is
  // therefore the lookup key, and erasing it frees the object.
  std::unordered_map<ncclComm*, std::unique_ptr<ncclComm>> live;  // guarded by mutex
};

State& state() {
  static State s;
  return s;
}

// Consumes one injected failure of `call`, if any; the caller holds the mutex.
bool takeFailure(State& s, Call call, ncclResult_t* result) {
  auto index = static_cast<size_t>(call);
  // For example, after failNext(kCommDestroy, 2, r) the next two ncclCommDestroy calls return r
  // and the third runs normally.
  if (s.failTimes[index] == 0) {
    return false;
  }
  --s.failTimes[index];
  *result = s.failResult[index];
  return true;
}

}  // namespace

void setVersionCode(int code) noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().versionCode = code;
}

void setPropertyFlag(bool value) noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().propertyFlag = value;
}

void failNext(Call call, int times, ncclResult_t result) noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Negative counts become 0, and the count replaces any earlier one instead of adding to it.
  state().failTimes[static_cast<size_t>(call)] = times < 0 ? 0 : times;
  state().failResult[static_cast<size_t>(call)] = result;
}

void reset() noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().versionCode = kDefaultVersionCode;
  state().propertyFlag = true;
  // Leaves live communicators, the id serial and failResult alone; with every count at 0, the old
  // results are never read.
  state().failTimes.fill(0);
}

int liveCommunicators() noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<int>(state().live.size());
}

int communicatorDevice(ncclComm_t comm) noexcept {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().live.find(comm);
  return it == state().live.end() ? -1 : it->second->device;
}

}  // namespace rcclsim

using rcclsim::Call;
using rcclsim::state;

extern "C" {

ncclResult_t ncclGetUniqueId(ncclUniqueId* id) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ncclResult_t failure;
  // As in every call here, an injected failure is taken before the argument checks, so it consumes
  // a count even for a null id.
  if (rcclsim::takeFailure(s, Call::kGetUniqueId, &failure)) {
    return failure;
  }
  if (id == nullptr) {
    return ncclInvalidArgument;
  }
  std::memset(id, 0, sizeof(*id));
  std::memcpy(id->internal, rcclsim::kIdTag, sizeof(rcclsim::kIdTag));
  uint64_t serial = s.nextIdSerial++;
  // Bytes 8 to 15 hold a serial that starts at 1 and rises with each successful call; the
  // remaining bytes stay zero.
  std::memcpy(id->internal + sizeof(rcclsim::kIdTag), &serial, sizeof(serial));
  return ncclSuccess;
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId id, int rank) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ncclResult_t failure;
  if (rcclsim::takeFailure(s, Call::kCommInitRank, &failure)) {
    return failure;
  }
  // Bad arguments are checked before the size limit: nranks 2 with rank 0 gives ncclInvalidUsage,
  // while rank 2 of 2 gives ncclInvalidArgument.
  if (comm == nullptr || nranks < 1 || rank < 0 || rank >= nranks ||
      std::memcmp(id.internal, rcclsim::kIdTag, sizeof(rcclsim::kIdTag)) != 0) {
    return ncclInvalidArgument;
  }
  // Peers of a larger communicator would never arrive in one process.
  if (nranks != 1) {
    return ncclInvalidUsage;
  }
  int device = -1;
  // Calls the simulated HIP runtime while holding this library's mutex. That call is counted there
  // and may take a HIP-injected failure, which maps to ncclUnhandledCudaError.
  if (hipGetDevice(&device) != hipSuccess || device < 0) {
    return ncclUnhandledCudaError;
  }
  try {
    auto created = std::make_unique<ncclComm>(ncclComm{device});
    ncclComm* handle = created.get();
    // *comm is written only after the map owns the object; if emplace throws, `created` still owns
    // the object and frees it.
    s.live.emplace(handle, std::move(created));
    *comm = handle;
  } catch (const std::bad_alloc&) {
    return ncclSystemError;
  }
  return ncclSuccess;
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ncclResult_t failure;
  if (rcclsim::takeFailure(s, Call::kCommDestroy, &failure)) {
    return failure;
  }
  // A null, unknown or already erased handle finds nothing and gives ncclInvalidArgument; a
  // successful erase destroys the object.
  return s.live.erase(comm) == 1 ? ncclSuccess : ncclInvalidArgument;
}

ncclResult_t ncclCommQueryProperties(ncclComm_t comm, ncclCommProperties_t* props) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ncclResult_t failure;
  if (rcclsim::takeFailure(s, Call::kCommQueryProperties, &failure)) {
    return failure;
  }
  if (props == nullptr || props->size != sizeof(ncclCommProperties_t) ||
      props->magic != rcclsim::kPropertiesMagic) {
    return ncclInvalidArgument;
  }
  if (s.live.find(comm) == s.live.end()) {
    return ncclInvalidArgument;
  }
  // Only captureSetupSupported is written; every other byte of a well-formed record keeps what the
  // caller put there.
  props->captureSetupSupported = s.propertyFlag ? 1 : 0;
  return ncclSuccess;
}

ncclResult_t ncclGetVersion(int* version) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ncclResult_t failure;
  if (rcclsim::takeFailure(s, Call::kGetVersion, &failure)) {
    return failure;
  }
  if (version == nullptr) {
    return ncclInvalidArgument;
  }
  *version = s.versionCode;
  return ncclSuccess;
}

}  // extern "C"
