// Per-GPU registry of the symmetric-memory layer: for each process-group name, the host
// communicator of the collective library with the generation of its registration, and the
// device communicators built on it under string keys.
//
// The framework's distributed library creates one registry per device and hands it out
// through get(); every other operation is defined here, so each program compiles them in.
// Any thread may call any operation: one mutex guards all the maps and is held for the
// whole of each operation, through the library and runtime calls of register_comm, and is
// released on every exit. The references returned by register_devcomm and get_devcomm
// point into the registry and are used without the lock; they stay valid until the group's
// host communicator is replaced or the group is unregistered.
//
// Design choices:
// - The registry does not own host communicators and never destroys them; a null
//   communicator is a valid registered value. Communicators are compared by identity.
// - Every registration of a new communicator (or of any communicator after the group was
//   unregistered) takes a fresh generation, so a caller holding a stale (communicator,
//   generation) pair can neither see it as live nor remove its successor.
// - The capture-setup stream is made once per registry (see register_comm).
#pragma once

#include <hip/hip_runtime.h>
#include <rccl/rccl.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zent/core/Device.h"
#include "zent/hip/HIPGuard.h"
#include "zent/util/Exception.h"

namespace zentd::symmetric_memory {

class NCCLDevCommManager {
 public:
  using DevCommRef = std::optional<std::reference_wrapper<ncclDevComm>>;

  // Created by the framework's distributed library with every map empty and no stream.
  explicit NCCLDevCommManager(const zent::Device& device);
  ~NCCLDevCommManager();
  NCCLDevCommManager(const NCCLDevCommManager&) = delete;
  NCCLDevCommManager& operator=(const NCCLDevCommManager&) = delete;

  // The registry of `device`: one object per device for the life of the process.
  static NCCLDevCommManager& get(zent::Device device);

  // Registers or re-registers the group's host communicator. Re-registering the stored
  // communicator keeps the generation and the device communicators and recomputes the
  // flags; another communicator replaces the registration, evicting the group's device
  // communicators and taking a new generation. Throws zent::Error, leaving the registry
  // unchanged, when the stream must be made on a device that is not a GPU.
  void register_comm(const std::string& group_name, ncclComm* comm);
  // Remove the group when its stored communicator is `comm` (and, in the second form, its
  // generation is `generation`); otherwise they do nothing.
  void unregister_comm(const std::string& group_name, ncclComm* comm);
  void unregister_comm(const std::string& group_name, ncclComm* comm, uint64_t generation);
  // Removes everything registered for the group, whatever communicator is stored.
  void unregister_group(const std::string& group_name);

  // The group's stored communicator (possibly null). Throws zent::Error for a group that
  // is not registered.
  ncclComm* get_comm(const std::string& group_name);
  // The generation of the group's registration of `comm`. Throws zent::Error when the
  // group is not registered with `comm`.
  uint64_t get_comm_generation(const std::string& group_name, ncclComm* comm);
  // True exactly when the group is registered with `comm` under `generation`.
  bool comm_registration_is_live(const std::string& group_name, ncclComm* comm,
                                 uint64_t generation);

  // Device communicators by group and key; the default key is the calling function's name.
  DevCommRef register_devcomm(const std::string& group_name, ncclDevComm devcomm,
                              const std::string& key = __builtin_FUNCTION());
  DevCommRef get_devcomm(const std::string& group_name,
                         const std::string& key = __builtin_FUNCTION());

 private:
  static bool query_property_flag(ncclComm* comm);
  bool is_live(const std::string& group_name, ncclComm* comm, uint64_t generation) const;
  void erase_group(const std::string& group_name);

  const zent::Device device_;
  std::mutex mutex_;
  std::unordered_map<std::string, ncclComm*> comms_;            // guarded by mutex_
  std::unordered_map<std::string, bool> comm_property_flags_;   // guarded by mutex_
  std::unordered_map<std::string, bool> capture_setup_flags_;   // guarded by mutex_
  std::unordered_map<std::string, uint64_t> comm_generations_;  // guarded by mutex_
  uint64_t next_generation_ = 1;                                // guarded by mutex_
  hipStream_t capture_setup_stream_ = nullptr;                  // guarded by mutex_
  // group name -> key -> device communicator.
  std::unordered_map<std::string, std::unordered_map<std::string, ncclDevComm>>
      devcomms_;  // guarded by mutex_
};

inline ncclComm* NCCLDevCommManager::get_comm(const std::string& group_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = comms_.find(group_name);
  ZENT_CHECK(it != comms_.end(), "NCCL host communicator for group ", group_name,
             " not found. Have you rendezvoused any tensor with this group?");
  return it->second;
}

// A caller that registers and then reads the generation without a lock of its own can meet
// another thread's registration in between; that is a check failure rather than a wrong
// generation, since a generation is only ever handed out with the communicator it was taken
// for.
inline uint64_t NCCLDevCommManager::get_comm_generation(const std::string& group_name,
                                                        ncclComm* comm) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = comms_.find(group_name);
  auto generation = comm_generations_.find(group_name);
  ZENT_CHECK(it != comms_.end() && it->second == comm && generation != comm_generations_.end(),
             "ROCm NCCL communicator registration for group '", group_name,
             "' changed before its generation was read");
  return generation->second;
}

namespace detail {

// Library versions above this one support the capture-setup stream.
inline constexpr int kMinCaptureVersionCode = 23006;
// The properties record the library fills: its size, the magic value that marks a record
// set up by its caller, and the offset of the capture-setup property byte.
inline constexpr uint64_t kPropertiesSize = 152;
inline constexpr uint64_t kPropertiesMagic = 0x5aa7cafebeefULL;
inline constexpr size_t kPropertyFlagOffset = 32;

}  // namespace detail

// Never fails, so a caller may test a registration it may have lost; a true answer may be
// stale as soon as the lock is released.
inline bool NCCLDevCommManager::comm_registration_is_live(const std::string& group_name,
                                                          ncclComm* comm, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  return is_live(group_name, comm, generation);
}

// Identity-safe: a caller holding a stale communicator (or, in the second form, a stale
// generation) cannot remove its successor's registration. Removing the group also drops its
// device communicators.
inline void NCCLDevCommManager::unregister_comm(const std::string& group_name, ncclComm* comm) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = comms_.find(group_name);
  if (it != comms_.end() && it->second == comm) {
    erase_group(group_name);
  }
}

inline void NCCLDevCommManager::unregister_comm(const std::string& group_name, ncclComm* comm,
                                                uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_live(group_name, comm, generation)) {
    erase_group(group_name);
  }
}

// For code that owns a group name outright, such as a test's clean-up: the stored
// communicator is not checked, and a group absent from some or all maps is no error.
inline void NCCLDevCommManager::unregister_group(const std::string& group_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_group(group_name);
}

// Device communicators are kept per group independently of the host communicator: a group
// may hold some before, or without, registering one. They are dropped only all together,
// when the group's host communicator is replaced or the group is unregistered; no operation
// removes a single key. The default key is taken at the call site, so a registration and a
// lookup made with it in one function meet. A group's inner map is made by its first
// register_devcomm and lives until the group's device communicators are dropped.

// The copy stored under (group, key), or nothing; a lookup never creates an entry. The
// reference aliases the registry's copy: writes through it are seen by later lookups, and
// the registry's mutex does not cover them.
inline NCCLDevCommManager::DevCommRef NCCLDevCommManager::get_devcomm(const std::string& group_name,
                                                                      const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto group = devcomms_.find(group_name);
  if (group == devcomms_.end()) {
    return std::nullopt;
  }
  auto it = group->second.find(key);
  if (it == group->second.end()) {
    return std::nullopt;
  }
  return std::ref(it->second);
}

// Caller holds mutex_. Live: the group is registered, with `comm`, under `generation`.
inline bool NCCLDevCommManager::is_live(const std::string& group_name, ncclComm* comm,
                                        uint64_t generation) const {
  auto it = comms_.find(group_name);
  if (it == comms_.end() || it->second != comm) {
    return false;
  }
  auto stored = comm_generations_.find(group_name);
  return stored != comm_generations_.end() && stored->second == generation;
}

// Caller holds mutex_. Erases the maps in declaration order; a later registration of the
// group then takes a new generation, even for the same communicator.
inline void NCCLDevCommManager::erase_group(const std::string& group_name) {
  comms_.erase(group_name);
  comm_property_flags_.erase(group_name);
  capture_setup_flags_.erase(group_name);
  comm_generations_.erase(group_name);
  devcomms_.erase(group_name);
}

// Stores a copy of `devcomm` under (group, key) and returns a reference to the copy; the
// group needs no host communicator. Throws zent::Error, storing nothing, when the group
// already holds the key. The stored struct is the registry's own copy, never interpreted
// here, so the caller's may go out of scope at once; a duplicate leaves the first copy.
inline NCCLDevCommManager::DevCommRef NCCLDevCommManager::register_devcomm(
    const std::string& group_name, ncclDevComm devcomm, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& group = devcomms_[group_name];
  auto [it, inserted] = group.try_emplace(key, devcomm);
  ZENT_CHECK(inserted, "NCCL device communicator for group ", group_name, " with key ", key,
             " already registered.");
  return std::ref(it->second);
}

// The communicator's capture-setup property; false when the query fails (a null or
// unknown communicator included): such a communicator simply reports no property, so its
// registration goes on without the stream. The record, little-endian:
//   bytes 0-7     its size, 152, set before the call;
//   bytes 8-15    the magic value, set before the call;
//   bytes 16-151  zero before the call; after a successful call only byte 32, the
//                 property flag (nonzero is true), is read.
inline bool NCCLDevCommManager::query_property_flag(ncclComm* comm) {
  ncclCommProperties_t props;
  static_assert(sizeof(props) == detail::kPropertiesSize);
  auto* bytes = reinterpret_cast<unsigned char*>(&props);
  std::memset(bytes, 0, sizeof(props));
  std::memcpy(bytes, &detail::kPropertiesSize, sizeof(detail::kPropertiesSize));
  std::memcpy(bytes + sizeof(detail::kPropertiesSize), &detail::kPropertiesMagic,
              sizeof(detail::kPropertiesMagic));
  if (ncclCommQueryProperties(comm, &props) != ncclSuccess) {
    return false;
  }
  return bytes[detail::kPropertyFlagOffset] != 0;
}

// The registration in steps:
// 1. It is new when the group is absent or holds another communicator; replacing another
//    communicator evicts the group's device communicators.
// 2. The property flag is what the library reports for `comm`, false when it cannot say.
// 3. The capture flag is the property flag under a library version above
//    kMinCaptureVersionCode, false when the version cannot be read.
// 4. A true capture flag needs the capture-setup stream: made once, on the registry's
//    device; a failed creation warns and clears the capture flag, and the next
//    registration that needs the stream tries again.
// 5. Both flags and the communicator are stored; a new registration takes the next
//    generation, a repeated one keeps its own.
// Only steps 1 and 5 write the maps, and they run after step 4, the one step that can
// throw, so a failed registration leaves the group as it was.
// The mutex is held throughout, through the library's queries, the device switch and the
// stream creation: registrations are rare, and racing registrations must not make the
// stream twice. The version test is on the signed code and strict, so a library reporting
// exactly kMinCaptureVersionCode gets no stream. The stream is never destroyed here; once
// made, it serves every later registration of every group.
inline void NCCLDevCommManager::register_comm(const std::string& group_name, ncclComm* comm) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto stored = comms_.find(group_name);
  const bool replaces = stored != comms_.end() && stored->second != comm;
  const bool is_new = stored == comms_.end() || replaces;

  const bool property_flag = query_property_flag(comm);
  int version_code = 0;
  bool capture_flag = false;
  if (ncclGetVersion(&version_code) == ncclSuccess) {
    capture_flag = property_flag && version_code > detail::kMinCaptureVersionCode;
  }

  // Made under a guard on the registry's device, which restores the caller's device on
  // every exit, exceptions included.
  if (capture_flag && capture_setup_stream_ == nullptr) {
    zent::cuda::CUDAGuard guard(device_);
    const hipError_t status =
        hipStreamCreateWithFlags(&capture_setup_stream_, hipStreamNonBlocking);
    if (status != hipSuccess) {
      capture_setup_stream_ = nullptr;
      ZENT_WARN("Failed to create the ROCm NCCL symmetric-memory capture setup stream: ",
                hipGetErrorString(status));
      capture_flag = false;
    }
  }

  // Nothing can fail from here on.
  if (replaces) {
    devcomms_.erase(group_name);
  }
  comm_property_flags_[group_name] = property_flag;
  capture_setup_flags_[group_name] = capture_flag;
  comms_[group_name] = comm;
  if (is_new || !comm_generations_.contains(group_name)) {
    comm_generations_[group_name] = next_generation_++;
  }
}

}  // namespace zentd::symmetric_memory
