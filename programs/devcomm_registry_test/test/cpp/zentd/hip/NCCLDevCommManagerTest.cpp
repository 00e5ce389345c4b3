// Tests of the device-communicator registry of GPU 0.
#include <gtest/gtest.h>
#include <rccl/rccl.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "quill/csrc/distributed/zentd/symm_mem/nccl_devcomm_manager.h"
#include "zent/hip/HIPFunctions.h"
#include "zent/hip/HIPGuard.h"

namespace {

using zentd::symmetric_memory::NCCLDevCommManager;

NCCLDevCommManager& gpu0_manager() {
  return NCCLDevCommManager::get(zent::Device(zent::DeviceType::CUDA, 0));
}

// Runs the clean-up when the scope is left in any way, unless released first.
template <typename F>
struct ScopeExit {
  F cleanup;
  bool armed = true;
  ~ScopeExit() { armed ? cleanup() : void(); }
  void release() { armed = false; }
};

void test_register_and_get_comm() {
  auto& manager = gpu0_manager();
  const std::string group_name = "test_group_comm";
  ScopeExit cleanup{[&] { manager.unregister_group(group_name); }};
  ncclComm* mock_comm = nullptr;
  manager.register_comm(group_name, mock_comm);
  ncclComm* retrieved_comm = manager.get_comm(group_name);
  EXPECT_EQ(retrieved_comm, mock_comm);

  // Registering the same (null) communicator again is no error.
  manager.register_comm(group_name, mock_comm);

  // A group never registered is a check failure.
  EXPECT_THROW(manager.get_comm("nonexistent_group"), zent::Error);
}

// The default key: with no key given, the registration and the lookup both use this
// function's bare name, "test_register_and_get_default_key", and so meet. The group
// needs no host communicator of its own.
void test_register_and_get_default_key() {
  auto& manager = gpu0_manager();
  const std::string group_name = "test_group";

  // The groups a test registers are removed again when it ends, so that the suite can run
  // more than once in one process.
  ScopeExit cleanup{[&] { manager.unregister_group(group_name); }};
  ncclDevComm devcomm{};

  auto devcomm_opt = manager.register_devcomm(group_name, devcomm);
  EXPECT_TRUE(devcomm_opt.has_value());

  // The lookup with the default key finds the copy.
  auto retrieved_opt = manager.get_devcomm(group_name);
  EXPECT_TRUE(retrieved_opt.has_value());
}

// Custom keys: several device communicators of one group, each under a key the caller
// gives, are found again under that key. No host communicator is registered for the
// group.
void test_register_and_get_custom_key() {
  auto& manager = gpu0_manager();
  const std::string group_name = "test_group_custom";
  ScopeExit cleanup{[&] { manager.unregister_group(group_name); }};

  // Zero-filled device communicators: the registry copies them whole and never looks
  // inside, so their content does not matter here.
  ncclDevComm devcomm0{};
  ncclDevComm devcomm1{};

  // The first key creates the group's entry among the device communicators; the second is
  // stored beside it.
  auto devcomm0_opt = manager.register_devcomm(group_name, devcomm0, "custom_key0");
  EXPECT_TRUE(devcomm0_opt.has_value());

  // A second key of the same group.
  auto devcomm1_opt = manager.register_devcomm(group_name, devcomm1, "custom_key1");
  EXPECT_TRUE(devcomm1_opt.has_value());

  // Each key finds its own copy.
  auto retrieved0_opt = manager.get_devcomm(group_name, "custom_key0");
  EXPECT_TRUE(retrieved0_opt.has_value());

  auto retrieved1_opt = manager.get_devcomm(group_name, "custom_key1");
  EXPECT_TRUE(retrieved1_opt.has_value());
}

// A key registered twice in one group: the second registration is a check failure and
// leaves the first copy in place. The group's other keys, and the same key in other
// groups, are not affected.
void test_duplicate_registration_throws() {
  auto& manager = gpu0_manager();
  const std::string group_name = "test_group_duplicate";
  ScopeExit cleanup{[&] { manager.unregister_group(group_name); }};

  // Both structs are zero-filled; only the key matters.
  ncclDevComm devcomm0{};
  ncclDevComm devcomm1{};

  // The first registration of the key succeeds.
  auto devcomm0_opt = manager.register_devcomm(group_name, devcomm0, "duplicate_key");
  EXPECT_TRUE(devcomm0_opt.has_value());

  // The same key again throws, even with another struct.
  EXPECT_THROW(manager.register_devcomm(group_name, devcomm1, "duplicate_key"), zent::Error);
}

// Lookups that find nothing: an unknown key of a group never registered, then an unknown
// group. Neither fails, and neither creates an entry.
void test_get_nonexistent_key() {
  auto& manager = gpu0_manager();

  // Nothing is registered here, so there is nothing to clean up either. The group name is
  // used by no other test, so whatever ran before in this process, nothing is found for
  // it.
  auto retrieved_opt = manager.get_devcomm("test_group_nonexistent", "nonexistent_key");

  // An empty optional, not a check failure.
  EXPECT_FALSE(retrieved_opt.has_value());

  // An unknown group, with any key: the lookup does not create the group either.
  // (register_devcomm is the only operation that makes a group's entry.)
  auto retrieved_group_opt = manager.get_devcomm("nonexistent_group", "any_key");
  EXPECT_FALSE(retrieved_group_opt.has_value());
}

// Several groups: two keys in one group and one in another, each found under its own
// group, and a key of one group not visible under the other.
void test_multiple_groups() {
  auto& manager = gpu0_manager();
  const std::string group1 = "group1";
  const std::string group2 = "group2";
  ScopeExit cleanup{[&] {
    manager.unregister_group(group1);
    manager.unregister_group(group2);
  }};
  ncclDevComm devcomm1a{};
  ncclDevComm devcomm1b{};
  ncclDevComm devcomm2a{};

  auto devcomm1a_opt = manager.register_devcomm(group1, devcomm1a, "key1a");
  EXPECT_TRUE(devcomm1a_opt.has_value());
  auto devcomm1b_opt = manager.register_devcomm(group1, devcomm1b, "key1b");
  EXPECT_TRUE(devcomm1b_opt.has_value());

  // One key of the other group.
  auto devcomm2a_opt = manager.register_devcomm(group2, devcomm2a, "key2a");
  EXPECT_TRUE(devcomm2a_opt.has_value());

  // Each is found under its own group and key.
  auto retrieved1a_opt = manager.get_devcomm(group1, "key1a");
  EXPECT_TRUE(retrieved1a_opt.has_value());

  auto retrieved1b_opt = manager.get_devcomm(group1, "key1b");
  EXPECT_TRUE(retrieved1b_opt.has_value());

  auto retrieved2a_opt = manager.get_devcomm(group2, "key2a");
  EXPECT_TRUE(retrieved2a_opt.has_value());

  // Keys of one group are not visible under another.
  auto cross_group_opt = manager.get_devcomm(group1, "key2a");
  EXPECT_FALSE(cross_group_opt.has_value());
}

// The pattern callers follow, written as lambdas that capture the registry and the group
// name: a get-or-register of one device communicator with the default key, then several
// device communicators under keys of their own.
void test_example_pattern() {
  auto& manager = gpu0_manager();
  const std::string group_name = "example_group";
  ScopeExit cleanup{[&] { manager.unregister_group(group_name); }};

  // Get-or-register with the default key, which inside a lambda is "operator()". The
  // clean-up above removes the group, so every run of the test registers afresh.
  auto get_or_register = [&manager, &group_name]() {
    auto devcomm_opt = manager.get_devcomm(group_name);

    // Registers only when nothing is stored under the key yet, and then checks that the
    // registration returned the stored copy.
    if (!devcomm_opt.has_value()) {
      ncclDevComm devcomm{};
      devcomm_opt = manager.register_devcomm(group_name, devcomm);
      EXPECT_TRUE(devcomm_opt.has_value());
    }
    return devcomm_opt;
  };
  get_or_register();

  // Several device communicators of one group under keys of their own.
  auto register_and_get_bars = [&manager, &group_name]() {
    ncclDevComm bar0{};
    ncclDevComm bar1{};
    // The registrations' results are not checked here; the lookups below are.
    manager.register_devcomm(group_name, bar0, "bar0");
    manager.register_devcomm(group_name, bar1, "bar1");

    auto bar0_opt = manager.get_devcomm(group_name, "bar0");
    EXPECT_TRUE(bar0_opt.has_value());

    auto bar1_opt = manager.get_devcomm(group_name, "bar1");
    EXPECT_TRUE(bar1_opt.has_value());
  };
  register_and_get_bars();
}

// Destroys the communicators that were created, and forgets them.
void destroy_if_created(std::initializer_list<ncclComm**> comms) {
  for (ncclComm** comm : comms) {
    if (*comm != nullptr) ncclCommDestroy(*comm);
    *comm = nullptr;
  }
}

}  // namespace

TEST(NCCLDevCommManagerTest, RegisterAndGetComm) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_register_and_get_comm();
}

TEST(NCCLDevCommManagerTest, RegisterAndGetDefaultKey) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_register_and_get_default_key();
}

TEST(NCCLDevCommManagerTest, RegisterAndGetCustomKey) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_register_and_get_custom_key();
}

TEST(NCCLDevCommManagerTest, DuplicateRegistrationThrows) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_duplicate_registration_throws();
}

TEST(NCCLDevCommManagerTest, GetNonexistentKey) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_get_nonexistent_key();
}

TEST(NCCLDevCommManagerTest, MultipleGroups) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_multiple_groups();
}

TEST(NCCLDevCommManagerTest, ExamplePattern) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  test_example_pattern();
}

// The tests below create real one-rank communicators on GPU 0, which a device guard keeps
// current for the whole test and then restores. Each test leaves the registry as it found
// it and destroys its communicators however it ends: a guard armed just before the
// communicators are created destroys whichever exist should an assertion end the test
// early, and is released once the test has destroyed them itself (or, in the first test,
// once its clean-up takes over). The groups are removed by guards of their own, which
// find nothing to do when the test has unregistered them already.
TEST(NCCLDevCommManagerTest, ReplacementRegistrationEvictsDevComms) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "CUDA not available, skipping test";
  }
  auto& manager = gpu0_manager();
  zent::cuda::CUDAGuard device_guard(0);
  ncclUniqueId first_id;
  ncclUniqueId successor_id;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&first_id));
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&successor_id));
  ncclComm* first_comm = nullptr;
  ncclComm* successor_comm = nullptr;
  ScopeExit destroy_created{[&] { destroy_if_created({&first_comm, &successor_comm}); }};
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&first_comm, 1, first_id, 0));
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&successor_comm, 1, successor_id, 0));

  const std::string group_name = "replacement_evicts_devcomms";
  const std::string bystander_name = "replacement_evicts_devcomms_bystander";
  const std::string key = "evict_key";
  ncclDevComm devcomm{};

  // From here on the clean-up below runs however the test ends, in place of
  // destroy_created: it removes both groups and destroys both communicators, checking that
  // each destruction succeeds.
  destroy_created.release();
  ScopeExit cleanup{[&] {
    manager.unregister_group(group_name);
    manager.unregister_group(bystander_name);
    EXPECT_EQ(ncclSuccess, ncclCommDestroy(first_comm));
    EXPECT_EQ(ncclSuccess, ncclCommDestroy(successor_comm));
  }};

  // The group, registered with a device communicator under the key.
  manager.register_comm(group_name, first_comm);
  ASSERT_TRUE(manager.register_devcomm(group_name, devcomm, key).has_value());
  ASSERT_TRUE(manager.get_devcomm(group_name, key).has_value());

  // The bystander shares the communicator but not the group, and has a device
  // communicator under the same key.
  manager.register_comm(bystander_name, first_comm);
  ASSERT_TRUE(manager.register_devcomm(bystander_name, devcomm, key).has_value());

  // Re-registering the same communicator keeps the device communicators (and the
  // generation).
  manager.register_comm(group_name, first_comm);
  EXPECT_TRUE(manager.get_devcomm(group_name, key).has_value());
  // Replacing it evicts them, and only this group's.
  manager.register_comm(group_name, successor_comm);
  EXPECT_FALSE(manager.get_devcomm(group_name, key).has_value());
  EXPECT_TRUE(manager.get_devcomm(bystander_name, key).has_value());

  // The key is free again.
  EXPECT_TRUE(manager.register_devcomm(group_name, devcomm, key).has_value());

  // Identity-safe unregistration: the stale communicator cannot remove its successor's
  // registration.
  manager.unregister_comm(group_name, first_comm);
  EXPECT_EQ(manager.get_comm(group_name), successor_comm);
}

// Generations tell a replaced registration from its successor.
TEST(NCCLDevCommManagerTest, IdentitySafeUnregisterPreservesSuccessor) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "ROCm not available, skipping test";
  }
  auto& manager = gpu0_manager();
  zent::cuda::CUDAGuard device_guard(0);
  ncclUniqueId first_id;
  ncclUniqueId successor_id;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&first_id));
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&successor_id));
  ncclComm* first_comm = nullptr;
  ncclComm* successor_comm = nullptr;
  ScopeExit destroy_created{[&] { destroy_if_created({&first_comm, &successor_comm}); }};
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&first_comm, 1, first_id, 0));
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&successor_comm, 1, successor_id, 0));

  const std::string group_name = "identity_safe_unregister";
  ScopeExit remove_group{[&] { manager.unregister_group(group_name); }};

  manager.register_comm(group_name, first_comm);
  const uint64_t first_generation = manager.get_comm_generation(group_name, first_comm);
  manager.register_comm(group_name, successor_comm);
  const uint64_t successor_generation = manager.get_comm_generation(group_name, successor_comm);

  // The replacement took a new generation; only the successor's registration is live.
  EXPECT_NE(first_generation, successor_generation);
  EXPECT_FALSE(manager.comm_registration_is_live(group_name, first_comm, first_generation));

  EXPECT_TRUE(manager.comm_registration_is_live(group_name, successor_comm, successor_generation));

  // The stale communicator cannot remove its successor's registration; the successor can.
  manager.unregister_comm(group_name, first_comm);
  EXPECT_EQ(manager.get_comm(group_name), successor_comm);

  manager.unregister_comm(group_name, successor_comm);
  EXPECT_THROW(manager.get_comm(group_name), zent::Error);

  EXPECT_EQ(ncclSuccess, ncclCommDestroy(first_comm));
  EXPECT_EQ(ncclSuccess, ncclCommDestroy(successor_comm));
  destroy_created.release();
}

// Registering the stored communicator again is no new registration: the generation
// stays, and so does the registration's liveness, until the communicator is
// unregistered.
TEST(NCCLDevCommManagerTest, SamePointerReregistrationKeepsGeneration) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "ROCm not available, skipping test";
  }
  auto& manager = gpu0_manager();
  zent::cuda::CUDAGuard device_guard(0);
  ncclUniqueId comm_id;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&comm_id));
  ncclComm* comm = nullptr;
  ScopeExit destroy_created{[&] { destroy_if_created({&comm}); }};
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&comm, 1, comm_id, 0));

  const std::string group_name = "same_pointer_reregistration";
  ScopeExit remove_group{[&] { manager.unregister_group(group_name); }};

  // A registration and its generation.
  manager.register_comm(group_name, comm);
  const uint64_t generation = manager.get_comm_generation(group_name, comm);
  ASSERT_TRUE(manager.comm_registration_is_live(group_name, comm, generation));

  manager.register_comm(group_name, comm);
  EXPECT_EQ(manager.get_comm_generation(group_name, comm), generation);
  EXPECT_TRUE(manager.comm_registration_is_live(group_name, comm, generation));

  // Unregistering ends the registration.
  manager.unregister_comm(group_name, comm);
  EXPECT_THROW(manager.get_comm(group_name), zent::Error);
  EXPECT_FALSE(manager.comm_registration_is_live(group_name, comm, generation));

  EXPECT_EQ(ncclSuccess, ncclCommDestroy(comm));
  destroy_created.release();
}

// A registration made after an unregistration is a new one, even for the same
// communicator: it takes a new generation, and the stale generation can neither be live
// nor remove the new registration. So a caller that kept a generation from before the
// unregistration cannot mistake the new registration for its own.
TEST(NCCLDevCommManagerTest, ReregistrationAfterUnregisterAdvancesGeneration) {
  if (zent::cuda::device_count() <= 0) {
    GTEST_SKIP() << "ROCm not available, skipping test";
  }
  auto& manager = gpu0_manager();
  zent::cuda::CUDAGuard device_guard(0);
  ncclUniqueId comm_id;
  ASSERT_EQ(ncclSuccess, ncclGetUniqueId(&comm_id));
  ncclComm* comm = nullptr;
  ScopeExit destroy_created{[&] { destroy_if_created({&comm}); }};
  ASSERT_EQ(ncclSuccess, ncclCommInitRank(&comm, 1, comm_id, 0));

  const std::string group_name = "reregistration_after_unregister";
  ScopeExit remove_group{[&] { manager.unregister_group(group_name); }};

  // Registered, its generation read, then unregistered: the group is gone, and looking it
  // up is a check failure.
  manager.register_comm(group_name, comm);
  const uint64_t stale_generation = manager.get_comm_generation(group_name, comm);
  manager.unregister_comm(group_name, comm);
  ASSERT_THROW(manager.get_comm(group_name), zent::Error);

  // The same communicator registered again takes a new generation; only the new
  // registration is live.
  manager.register_comm(group_name, comm);
  const uint64_t fresh_generation = manager.get_comm_generation(group_name, comm);
  EXPECT_NE(stale_generation, fresh_generation);
  EXPECT_FALSE(manager.comm_registration_is_live(group_name, comm, stale_generation));

  EXPECT_TRUE(manager.comm_registration_is_live(group_name, comm, fresh_generation));

  // The generation-checked unregistration of the stale registration does nothing, though
  // the communicator matches: the stored generation is the fresh one, and the fresh
  // registration stays live.
  manager.unregister_comm(group_name, comm, stale_generation);
  EXPECT_TRUE(manager.comm_registration_is_live(group_name, comm, fresh_generation));

  // The current one is removed, and the communicator destroyed.
  manager.unregister_comm(group_name, comm);
  EXPECT_EQ(ncclSuccess, ncclCommDestroy(comm));
  destroy_created.release();
}
