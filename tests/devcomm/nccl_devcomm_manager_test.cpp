// The device-communicator registry on fresh registries: when the capture-setup stream is
// made and where, failures and their messages, generations, device communicators and the
// default key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <rccl/rccl.h>
#include <sim/hip_control.h>
#include <sim/rccl_control.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quill/csrc/distributed/zentd/symm_mem/nccl_devcomm_manager.h"
#include "support/CapturingWarningHandler.h"
#include "zent/util/Exception.h"

namespace {

using libtessel::test::CapturingWarningHandler;
using ::testing::HasSubstr;
using zentd::symmetric_memory::NCCLDevCommManager;

// Wraps an index as a CUDA-type zent::Device, the device type a registry needs before it can make
// its capture-setup stream; the CPU test builds its device directly instead.
zent::Device gpu(zent::DeviceIndex index) { return zent::Device(zent::DeviceType::CUDA, index); }

// Each test starts from reset simulators with two devices and device 0 current, so stream counts,
// device state and injected failures do not carry over from an earlier test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hipsim::reset();
    rcclsim::reset();
    ASSERT_TRUE(hipsim::setDeviceCount(2));
    ASSERT_EQ(hipSuccess, hipSetDevice(0));
  }

  // Destroys every communicator that makeComm handed out, and a failing destroy here shows up as a
  // test failure.
  void TearDown() override {
    for (ncclComm* comm : comms_) {
      EXPECT_EQ(ncclSuccess, ncclCommDestroy(comm));
    }
  }

  // A live one-rank communicator on the current device, destroyed after the test.
  ncclComm* makeComm() {
    // One rank, rank 0, from a fresh id: the simulator refuses more than one rank, so this is the
    // only shape it can build.
    ncclUniqueId id;
    EXPECT_EQ(ncclSuccess, ncclGetUniqueId(&id));
    ncclComm* comm = nullptr;
    EXPECT_EQ(ncclSuccess, ncclCommInitRank(&comm, 1, id, 0));
    comms_.push_back(comm);
    return comm;
  }

  // The simulator's count is cumulative since its last reset, so tests compare it before and after
  // a registration rather than against zero.
  static std::uint64_t streamsCreated() {
    return hipsim::callCount(hipsim::Call::kStreamCreateWithFlags);
  }

  // Sees warnings for the whole test; tests that need a count per case make their own handler
  // inside the loop.
  CapturingWarningHandler warnings_;

 private:
  // Holds every communicator made by makeComm until TearDown destroys them.
  std::vector<ncclComm*> comms_;
};

constexpr char kStreamWarning[] =
    "Failed to create the ROCm NCCL symmetric-memory capture setup stream: ";

TEST_F(RegistryTest, StreamIsMadeOnlyForAQualifyingRegistration) {
  struct Case {
    std::string name;
    int version;
    bool property;
    rcclsim::Call failing;  // kCommDestroy: no failure injected
    bool null_comm;
    std::uint64_t streams;
  };
  // Only the first case has everything a stream needs: a version above 23006, the property set,
  // both queries succeeding and a non-null communicator. Each other case removes exactly one of
  // these and expects no stream.
  const Case cases[] = {
      {"version above the threshold", 23007, true, rcclsim::Call::kCommDestroy, false, 1},
      {"version at the threshold", 23006, true, rcclsim::Call::kCommDestroy, false, 0},
      {"negative version", -1, true, rcclsim::Call::kCommDestroy, false, 0},
      {"property clear", 23007, false, rcclsim::Call::kCommDestroy, false, 0},
      {"property query fails", 23007, true, rcclsim::Call::kCommQueryProperties, false, 0},
      {"version query fails", 23007, true, rcclsim::Call::kGetVersion, false, 0},
      {"null communicator", 23007, true, rcclsim::Call::kCommDestroy, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NCCLDevCommManager manager(gpu(0));
    ncclComm* comm = c.null_comm ? nullptr : makeComm();
    rcclsim::setVersionCode(c.version);
    rcclsim::setPropertyFlag(c.property);
    // A count of 1 fails just the next call of that kind.
    if (c.failing != rcclsim::Call::kCommDestroy) {
      rcclsim::failNext(c.failing, 1, ncclInternalError);
    }
    // hipsim is not reset inside the loop, so streams made by earlier cases stay in the count and
    // only the difference is compared.
    const std::uint64_t before = streamsCreated();

    manager.register_comm("group", comm);

    EXPECT_EQ(c.streams, streamsCreated() - before);
    EXPECT_EQ(comm, manager.get_comm("group")) << "the registration stands either way";
    // Restores the default version and property before the next case sets its own.
    rcclsim::reset();
  }
  // Declining to make a stream is silent: no case warns.
  EXPECT_TRUE(warnings_.warnings().empty());
}

// With the simulator's defaults a registration qualifies. Three of them, one replacing group a
// with a new communicator, still make the stream only once for the registry.
TEST_F(RegistryTest, StreamIsMadeOnceAndServesEveryGroup) {
  NCCLDevCommManager manager(gpu(0));
  ncclComm* comm = makeComm();
  const std::uint64_t before = streamsCreated();

  manager.register_comm("a", comm);
  manager.register_comm("b", comm);
  manager.register_comm("a", makeComm());

  EXPECT_EQ(1u, streamsCreated() - before);
}

TEST_F(RegistryTest, FailedStreamWarnsAndTheNextQualifyingRegistrationRetries) {
  struct Case {
    std::string name;
    bool error_string_fails;
    std::string message;
  };
  // When the error-string lookup fails as well, the warning is the bare prefix with nothing
  // appended.
  const Case cases[] = {
      {"with the error text", false,
       std::string(kStreamWarning) + hipGetErrorString(hipErrorOutOfMemory)},
      {"without an error text", true, kStreamWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A handler per case, so the warning count starts at zero each time round.
    CapturingWarningHandler warnings;
    NCCLDevCommManager manager(gpu(0));
    ncclComm* comm = makeComm();
    hipsim::failNext(hipsim::Call::kStreamCreateWithFlags, 1, hipErrorOutOfMemory);
    if (c.error_string_fails) {
      hipsim::failNext(hipsim::Call::kGetErrorString, 1, hipErrorUnknown);
    }
    const std::uint64_t before = streamsCreated();

    manager.register_comm("first", comm);

    ASSERT_EQ(1u, warnings.warnings().size());
    const zent::Warning warning = warnings.warnings()[0];
    EXPECT_EQ(c.message, warning.msg());
    // The warning points into register_comm in the registry header and is not marked verbatim.
    EXPECT_STREQ("register_comm", warning.source_location().function);
    EXPECT_EQ(287u, warning.source_location().line);
    EXPECT_THAT(warning.source_location().file, HasSubstr("nccl_devcomm_manager.h"));
    EXPECT_FALSE(warning.verbatim());
    // A failed stream does not undo the registration: its generation can be read and is live.
    const std::uint64_t generation = manager.get_comm_generation("first", comm);
    EXPECT_TRUE(manager.comm_registration_is_live("first", comm, generation));

    // The stream is still missing, so the next qualifying registration tries again; once
    // made, it is not made again.
    manager.register_comm("second", comm);
    manager.register_comm("third", comm);
    // There are two creation attempts in all: the failed one for first and the successful one for
    // second. Third finds the stream made and creates none, and no further warning appears.
    EXPECT_EQ(2u, streamsCreated() - before);
    EXPECT_EQ(1u, warnings.warnings().size());
  }
}

TEST_F(RegistryTest, StreamIsMadeOnTheRegistryDeviceAndTheCallerKeepsItsDevice) {
  struct Case {
    std::string name;
    zent::DeviceIndex registry_index;
    int caller_device;
    int other_device;
  };
  // other_device is where stream creation is made to fail. In the third case the registry has no
  // index and the stream is expected on the caller's device 1, so the failure set on device 0 must
  // not be met.
  const Case cases[] = {
      {"registry on device 1, caller on 0", 1, 0, 0},
      {"registry on device 0, caller on 1", 0, 1, 1},
      {"registry on the current device, caller on 1", -1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so the stream count at the end can be compared with 1 directly.
    hipsim::reset();
    ASSERT_TRUE(hipsim::setDeviceCount(2));
    CapturingWarningHandler warnings;
    NCCLDevCommManager manager(gpu(c.registry_index));
    ncclComm* comm = makeComm();
    // The caller moves to its own device after makeComm, so register_comm has to switch to the
    // registry device for the stream.
    ASSERT_EQ(hipSuccess, hipSetDevice(c.caller_device));
    // A stream made on the wrong device fails, and so warns.
    hipsim::failAtDevice(hipsim::Call::kStreamCreateWithFlags, c.other_device,
                         hipErrorInvalidDevice);

    manager.register_comm("group", comm);

    EXPECT_EQ(1u, streamsCreated());
    EXPECT_TRUE(warnings.warnings().empty());
    // register_comm must leave the caller on the device it had before the call.
    int current = -1;
    ASSERT_EQ(hipSuccess, hipGetDevice(&current));
    EXPECT_EQ(c.caller_device, current);
  }
}

// A CPU registry can hold registrations that need no stream. One that does need a stream fails
// without changing anything.
TEST_F(RegistryTest, NonGpuRegistryFailsAndLeavesTheRegistrationAsItWas) {
  NCCLDevCommManager manager(zent::Device(zent::DeviceType::CPU, 0));
  ncclComm* first = makeComm();
  ncclComm* second = makeComm();
  // Without the property no stream is needed, so the registration succeeds.
  rcclsim::setPropertyFlag(false);
  manager.register_comm("group", first);
  const std::uint64_t generation = manager.get_comm_generation("group", first);
  ncclDevComm devcomm{};
  // register_devcomm returns an optional that holds a value when the key was new.
  ASSERT_TRUE(manager.register_devcomm("group", devcomm, "key").has_value());

  rcclsim::setPropertyFlag(true);
  try {
    manager.register_comm("group", second);
    FAIL() << "a registration that needs a stream on a CPU registry must fail";
  } catch (const zent::Error& e) {
    // The message comes from the device guard, which takes only the CUDA device type.
    EXPECT_THAT(e.what(), HasSubstr("CUDAGuardImpl initialized with non-CUDA DeviceType: CPU"));
  }
  // A group not yet known fails the same way and is not added, as the lookup at the end shows.
  EXPECT_THROW(manager.register_comm("fresh", second), zent::Error);

  // The failed replacement left the first communicator, its generation and its device communicator
  // untouched, and made no stream.
  EXPECT_EQ(first, manager.get_comm("group"));
  EXPECT_TRUE(manager.comm_registration_is_live("group", first, generation));
  EXPECT_TRUE(manager.get_devcomm("group", "key").has_value()) << "nothing was evicted";
  EXPECT_THROW(manager.get_comm("fresh"), zent::Error);
  EXPECT_EQ(0u, streamsCreated());
}

TEST_F(RegistryTest, CheckFailuresCarryTheirMessages) {
  NCCLDevCommManager manager(gpu(0));
  ncclComm* stored = makeComm();
  ncclComm* other = makeComm();
  manager.register_comm("g", stored);
  ncclDevComm devcomm{};
  manager.register_devcomm("g", devcomm, "k");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  // Both generation cases expect the same message, so asking with another communicator and asking
  // for an unknown group are treated alike.
  const Case cases[] = {
      {"unknown group", [&] { manager.get_comm("absent"); },
       "NCCL host communicator for group absent not found. Have you rendezvoused any tensor "
       "with this group?"},
      {"generation of another communicator", [&] { manager.get_comm_generation("g", other); },
       "ROCm NCCL communicator registration for group 'g' changed before its generation was "
       "read"},
      {"generation of an unknown group", [&] { manager.get_comm_generation("absent", stored); },
       "ROCm NCCL communicator registration for group 'absent' changed before its generation "
       "was read"},
      {"duplicate key", [&] { manager.register_devcomm("g", devcomm, "k"); },
       "NCCL device communicator for group g with key k already registered."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no check failure";
    } catch (const zent::Error& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }
}

// nullptr is stored like any other communicator, with a generation of its own.
TEST_F(RegistryTest, NullCommunicatorIsARegisteredValue) {
  NCCLDevCommManager manager(gpu(0));
  manager.register_comm("g", nullptr);
  EXPECT_EQ(nullptr, manager.get_comm("g"));
  const std::uint64_t generation = manager.get_comm_generation("g", nullptr);

  // Registering the same pair again keeps the existing generation.
  manager.register_comm("g", nullptr);
  EXPECT_EQ(generation, manager.get_comm_generation("g", nullptr));

  // Unregistering with a communicator that is not the stored one leaves the registration live.
  manager.unregister_comm("g", makeComm());
  EXPECT_TRUE(manager.comm_registration_is_live("g", nullptr, generation));
  // Only the matching communicator and generation remove the group, after which a lookup throws.
  manager.unregister_comm("g", nullptr, generation);
  EXPECT_THROW(manager.get_comm("g"), zent::Error);
}

TEST_F(RegistryTest, ReplacementEvictsOnlyTheReplacedGroupsDeviceCommunicators) {
  NCCLDevCommManager manager(gpu(0));
  ncclComm* shared = makeComm();
  ncclComm* successor = makeComm();
  manager.register_comm("replaced", shared);
  manager.register_comm("bystander", shared);
  const std::uint64_t old_generation = manager.get_comm_generation("replaced", shared);
  const std::uint64_t bystander_generation = manager.get_comm_generation("bystander", shared);
  ncclDevComm devcomm{};
  // device_only has device communicators but no host communicator, so register_devcomm does not
  // need one.
  for (const char* group : {"replaced", "bystander", "device_only"}) {
    ASSERT_TRUE(manager.register_devcomm(group, devcomm, "k1").has_value());
    ASSERT_TRUE(manager.register_devcomm(group, devcomm, "k2").has_value());
  }

  // Replacing one group's communicator drops all of that group's device communicators. It keeps
  // those of a group sharing the old communicator and those of a group with no communicator at
  // all.
  manager.register_comm("replaced", successor);

  EXPECT_FALSE(manager.get_devcomm("replaced", "k1").has_value());
  EXPECT_FALSE(manager.get_devcomm("replaced", "k2").has_value());
  for (const char* group : {"bystander", "device_only"}) {
    SCOPED_TRACE(group);
    EXPECT_TRUE(manager.get_devcomm(group, "k1").has_value());
    EXPECT_TRUE(manager.get_devcomm(group, "k2").has_value());
  }
  const std::uint64_t new_generation = manager.get_comm_generation("replaced", successor);
  // The new generation differs from the old one and from the bystander's, which stays live.
  EXPECT_NE(old_generation, new_generation);
  EXPECT_NE(bystander_generation, new_generation);
  EXPECT_TRUE(manager.comm_registration_is_live("bystander", shared, bystander_generation));
  // After the eviction the same key can be registered again.
  EXPECT_TRUE(manager.register_devcomm("replaced", devcomm, "k1").has_value());

  // Unregistering drops the group's device communicators with it.
  manager.unregister_comm("replaced", successor, new_generation);
  EXPECT_FALSE(manager.get_devcomm("replaced", "k1").has_value());
}

TEST_F(RegistryTest, LookupCreatesNothingAndReferencesReachTheStoredCopy) {
  NCCLDevCommManager manager(gpu(0));
  // A miss must not create an entry, so a second lookup must miss as well.
  EXPECT_FALSE(manager.get_devcomm("g", "k").has_value());
  EXPECT_FALSE(manager.get_devcomm("g", "k").has_value()) << "the first lookup made an entry";

  ncclDevComm devcomm{};
  devcomm.rank = 3;
  // stored refers into the registry, reached through get().
  auto stored = manager.register_devcomm("g", devcomm, "other");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(manager.get_devcomm("g", "k").has_value());
  EXPECT_FALSE(manager.get_devcomm("g", "k").has_value()) << "the lookup made an entry";
  EXPECT_TRUE(manager.register_devcomm("g", devcomm, "k").has_value());

  // The registry keeps its own copy, and the reference points at it.
  devcomm.rank = 5;
  EXPECT_EQ(3, manager.get_devcomm("g", "other")->get().rank);
  stored->get().rank = 7;
  EXPECT_EQ(7, manager.get_devcomm("g", "other")->get().rank);
}

// Registers under the default key from a named function, so the key comes from this function's
// name.
void register_with_default_key(NCCLDevCommManager& manager) {
  ncclDevComm devcomm{};
  manager.register_devcomm("g", devcomm);
}

TEST_F(RegistryTest, DefaultKeyIsTheBareNameOfTheCallingFunction) {
  NCCLDevCommManager manager(gpu(0));
  ncclDevComm devcomm{};
  register_with_default_key(manager);
  [&] { manager.register_devcomm("g", devcomm); }();
  manager.register_devcomm("g", devcomm);

  // The three keys come from the named function, the lambda's call operator and the test body that
  // gtest generates, each as a bare name without class or namespace.
  for (const char* key : {"register_with_default_key", "operator()", "TestBody"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(manager.get_devcomm("g", key).has_value());
  }
  // A lookup with the default key meets a registration made in the same function.
  EXPECT_TRUE(manager.get_devcomm("g").has_value());
  // A second default-key registration from the test body meets the key made earlier in this body
  // and is refused as a duplicate.
  EXPECT_THROW(manager.register_devcomm("g", devcomm), zent::Error);
}

TEST_F(RegistryTest, GenerationsAreDistinctAcrossThreads) {
  NCCLDevCommManager manager(gpu(0));
  constexpr int kThreads = 8;
  constexpr int kRegistrations = 200;
  std::vector<std::vector<std::uint64_t>> generations(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&manager, &generations, t] {
      // Eight threads share four groups, so in every group two threads keep replacing each other's
      // registration.
      const std::string group = "group" + std::to_string(t % 4);
      for (int i = 0; i < kRegistrations; ++i) {
        // Handles the library never made: the registry only compares them.
        auto* comm = reinterpret_cast<ncclComm*>(
            static_cast<std::uintptr_t>(0x1000 + (t * kRegistrations + i) * 8));
        // Handles are 8 apart and never null. Thread 1's first is 0x1000 + 200 × 8 = 0x1640, so no
        // two registrations in the test share one.
        manager.register_comm(group, comm);
        // Generation 0 is never given out, so it must never read as live.
        if (manager.comm_registration_is_live(group, comm, 0)) {
          ADD_FAILURE() << "generation 0 is never handed out";
        }
        // Reading the generation throws when the other thread sharing the group has replaced the
        // registration since this thread's register_comm.
        try {
          generations[t].push_back(manager.get_comm_generation(group, comm));
        } catch (const zent::Error&) {
          // Another thread replaced the registration in between.
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> distinct;
  std::size_t total = 0;
  for (const auto& list : generations) {
    distinct.insert(list.begin(), list.end());
    total += list.size();
  }
  // Every generation read across all threads and groups is distinct, and at least one read
  // succeeded.
  EXPECT_EQ(total, distinct.size());
  EXPECT_GT(total, 0u);
}

// Registries from get are per device and outlive the test, so the group added here is removed
// again at the end.
TEST(RegistryAccessTest, OneRegistryPerDevice) {
  auto& first = NCCLDevCommManager::get(gpu(0));
  EXPECT_EQ(&first, &NCCLDevCommManager::get(gpu(0)));
  EXPECT_NE(&first, &NCCLDevCommManager::get(gpu(1)));

  // Registrations made through one handle are seen through the next.
  first.register_comm("shared_group", nullptr);
  EXPECT_EQ(nullptr, NCCLDevCommManager::get(gpu(0)).get_comm("shared_group"));
  first.unregister_group("shared_group");
}

}  // namespace
