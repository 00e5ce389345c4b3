// The availability answer is fixed per process: each test runs in a fresh process.
#include "DeviceUtil.h"

#include <gtest/gtest.h>
#include <sim/hip_control.h>

#include "support/FreshProcess.h"

namespace libtessel {
namespace {

using hipsim::Call;

// Four availability calls make one count query between them, so the answer is stored after the
// first; CUDA is reported unavailable even though devices are present.
TEST(DeviceUtilTest, AvailableWithDevicesAndAskedOnce) {
  if (!test::inFreshProcess()) {
    return;
  }
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(2));

  EXPECT_TRUE(isAMDGpuAvailable());
  EXPECT_TRUE(isGpuAvailable());
  EXPECT_FALSE(isCUDAGpuAvailable());
  EXPECT_TRUE(isAMDGpuAvailable());
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
}

// A zero count means unavailable, and isGpuAvailable gives the same answer.
TEST(DeviceUtilTest, NotAvailableWithoutDevices) {
  if (!test::inFreshProcess()) {
    return;
  }
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(0));

  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_FALSE(isGpuAvailable());
}

// Only the first count call fails, so a retry would see 2 devices; the false answer stays and the
// query count stays at 1.
TEST(DeviceUtilTest, FailedQueryAnswersFalseForGood) {
  if (!test::inFreshProcess()) {
    return;
  }
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(2));
  hipsim::failNext(Call::kGetDeviceCount, 1, hipErrorUnknown);

  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
}

}  // namespace
}  // namespace libtessel
