// The availability answer is fixed per process: each test runs in a process of its own.
#include "DeviceUtil.h"

#include <gtest/gtest.h>
#include <sim/hip_control.h>

namespace libtessel {
namespace {

using hipsim::Call;

TEST(DeviceUtilTest, AvailableWithDevicesAndAskedOnce) {
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(2));

  EXPECT_TRUE(isAMDGpuAvailable());
  EXPECT_TRUE(isGpuAvailable());
  EXPECT_FALSE(isCUDAGpuAvailable());
  EXPECT_TRUE(isAMDGpuAvailable());
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
}

TEST(DeviceUtilTest, NotAvailableWithoutDevices) {
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(0));

  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_FALSE(isGpuAvailable());
}

TEST(DeviceUtilTest, FailedQueryAnswersFalseForGood) {
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(2));
  hipsim::failNext(Call::kGetDeviceCount, 1, hipErrorUnknown);

  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_FALSE(isAMDGpuAvailable());
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
}

}  // namespace
}  // namespace libtessel
