#include <hip/hip_runtime.h>
#include <sim/hip_control.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

class HipSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SIM_GPU_COUNT", "3", 1);
    hipsim::reset();
  }
};

TEST_F(HipSimulatorTest, DeviceCountComesFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<const char*> value;
    int count;
    hipError_t status;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 0, hipErrorNoDevice}, {"empty", "", 0, hipErrorNoDevice},
      {"zero", "0", 0, hipErrorNoDevice},           {"two", "2", 2, hipSuccess},
      {"negative", "-1", 0, hipErrorNoDevice},      {"trailing junk", "2x", 0, hipErrorNoDevice},
      {"too many", "65", 0, hipErrorNoDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv("SIM_GPU_COUNT", *c.value, 1);
    } else {
      unsetenv("SIM_GPU_COUNT");
    }
    hipsim::reset();
    int count = -1;
    EXPECT_EQ(hipGetDeviceCount(&count), c.status);
    EXPECT_EQ(count, c.count);
    int device = -1;
    EXPECT_EQ(hipGetDevice(&device), c.count == 0 ? hipErrorNoDevice : hipSuccess);
  }
}

TEST_F(HipSimulatorTest, DevicesHaveDistinctPropertiesAndBadIndicesAreRefused) {
  std::set<std::string> names;
  std::set<int> smCounts;
  for (int i = 0; i < 3; ++i) {
    hipDeviceProp_t prop{};
    ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, i), hipSuccess);
    names.insert(prop.name);
    smCounts.insert(prop.multiProcessorCount);
    EXPECT_GT(prop.totalGlobalMem, 0u);
    EXPECT_GT(prop.maxSharedMemoryPerMultiProcessor, 0u);
    EXPECT_EQ(prop.warpSize, 64);
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(smCounts.size(), 3u);

  for (int bad : {-1, 3}) {
    SCOPED_TRACE(bad);
    hipDeviceProp_t prop{};
    EXPECT_EQ(hipGetDevicePropertiesR0600(&prop, bad), hipErrorInvalidDevice);
    EXPECT_EQ(prop.name[0], '\0');
    EXPECT_EQ(hipSetDevice(bad), hipErrorInvalidDevice);
  }
}

TEST_F(HipSimulatorTest, ControlsReshapeTheMachine) {
  ASSERT_TRUE(hipsim::setDeviceName(1, "quoted \"name\""));
  ASSERT_TRUE(hipsim::setDeviceName(2, std::string(300, 'x')));
  EXPECT_FALSE(hipsim::setDeviceName(3, "beyond the machine"));
  hipDeviceProp_t prop{};
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 1), hipSuccess);
  EXPECT_STREQ(prop.name, "quoted \"name\"");
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 2), hipSuccess);
  EXPECT_EQ(std::string(prop.name), std::string(255, 'x'));

  ASSERT_TRUE(hipsim::setDeviceCount(5));
  EXPECT_FALSE(hipsim::setDeviceCount(hipsim::kMaxDevices + 1));
  int count = 0;
  ASSERT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(count, 5);
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 1), hipSuccess);
  EXPECT_STREQ(prop.name, "quoted \"name\"") << "existing devices keep their properties";
}

TEST_F(HipSimulatorTest, FailureAtDeviceHitsOnlyThatDeviceAndBecomesPendingError) {
  hipsim::failAtDevice(hipsim::Call::kGetDeviceProperties, 1, hipErrorUnknown);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      hipDeviceProp_t prop{};
      EXPECT_EQ(hipGetDevicePropertiesR0600(&prop, i), i == 1 ? hipErrorUnknown : hipSuccess);
    }
  }
  EXPECT_EQ(hipGetLastError(), hipErrorUnknown);
  EXPECT_EQ(hipGetLastError(), hipSuccess) << "reading the pending error clears it";

  // Calls without a device index act on the thread's current device.
  hipsim::failAtDevice(hipsim::Call::kDeviceSynchronize, 2, hipErrorOutOfMemory);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  ASSERT_EQ(hipSetDevice(2), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorOutOfMemory);
}

TEST_F(HipSimulatorTest, FailNextFailsExactlyThatManyCallsAndKeepsTheOutput) {
  hipsim::setRuntimeVersion(60100000);
  hipsim::failNext(hipsim::Call::kRuntimeGetVersion, 2, hipErrorNotInitialized);
  for (int i = 0; i < 2; ++i) {
    int version = 0;
    EXPECT_EQ(hipRuntimeGetVersion(&version), hipErrorNotInitialized);
    EXPECT_EQ(version, 0);
  }
  int version = 0;
  EXPECT_EQ(hipRuntimeGetVersion(&version), hipSuccess);
  EXPECT_EQ(version, 60100000);
  EXPECT_EQ(hipsim::callCount(hipsim::Call::kRuntimeGetVersion), 3u);

  int driver = 0;
  EXPECT_EQ(hipDriverGetVersion(&driver), hipSuccess);
  EXPECT_GT(driver, 0);

  hipsim::failNext(hipsim::Call::kGetErrorString, 1, hipErrorUnknown);
  EXPECT_EQ(hipGetErrorString(hipErrorNoDevice), nullptr);
  ASSERT_NE(hipGetErrorString(hipErrorNoDevice), nullptr);
  EXPECT_STRNE(hipGetErrorString(hipErrorNoDevice), "");

  hipsim::reset();
  EXPECT_EQ(hipsim::callCount(hipsim::Call::kRuntimeGetVersion), 0u);
  EXPECT_EQ(hipRuntimeGetVersion(&version), hipSuccess);
  EXPECT_NE(version, 60100000);
}

TEST_F(HipSimulatorTest, CurrentDeviceAndPendingErrorBelongToEachThread) {
  ASSERT_EQ(hipSetDevice(2), hipSuccess);
  EXPECT_EQ(hipSetDevice(7), hipErrorInvalidDevice);

  int otherDevice = -1;
  hipError_t otherPending = hipErrorUnknown;
  std::thread other([&] {
    ASSERT_EQ(hipGetDevice(&otherDevice), hipSuccess);
    otherPending = hipGetLastError();
    EXPECT_EQ(hipSetDevice(1), hipSuccess);
  });
  other.join();
  EXPECT_EQ(otherDevice, 0);
  EXPECT_EQ(otherPending, hipSuccess);

  int device = -1;
  ASSERT_EQ(hipGetDevice(&device), hipSuccess);
  EXPECT_EQ(device, 2);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);

  hipsim::reset();
  ASSERT_EQ(hipGetDevice(&device), hipSuccess);
  EXPECT_EQ(device, 0) << "reset returns every thread to device 0";
}

TEST_F(HipSimulatorTest, StreamsAreMadeOnTheCurrentDevice) {
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreateWithFlags(&stream, hipStreamNonBlocking), hipSuccess);
  const std::optional<hipsim::StreamInfo> info = hipsim::streamInfo(stream);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->device, 1);
  EXPECT_EQ(info->flags, 1u);

  hipStream_t refused = nullptr;
  EXPECT_EQ(hipStreamCreateWithFlags(&refused, 0x10), hipErrorInvalidValue);
  hipsim::failNext(hipsim::Call::kStreamCreateWithFlags, 1, hipErrorOutOfMemory);
  EXPECT_EQ(hipStreamCreateWithFlags(&refused, hipStreamNonBlocking), hipErrorOutOfMemory);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(hipsim::streamCount(), 1u);
  EXPECT_FALSE(hipsim::streamInfo(refused).has_value());
}

}  // namespace
