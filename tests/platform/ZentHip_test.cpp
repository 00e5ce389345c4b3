// The framework's HIP part on the simulated runtime: device calls, the status check and the
// device guard.
#include <gtest/gtest.h>
#include <sim/hip_control.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/CapturingWarningHandler.h"
#include "zent/hip/HIPException.h"
#include "zent/hip/HIPFunctions.h"
#include "zent/hip/HIPGuard.h"

namespace {

using libtessel::test::CapturingWarningHandler;

// Asks the runtime for the current device; a failed query shows up as a test failure, and the
// result is then -1.
int currentDevice() {
  int device = -1;
  EXPECT_EQ(hipGetDevice(&device), hipSuccess);
  return device;
}

class ZentHipTest : public ::testing::Test {
 protected:
  // Each test starts from a simulated machine with four GPUs, because SIM_GPU_COUNT is set before
  // hipsim::reset reads it.
  void SetUp() override {
    setenv("SIM_GPU_COUNT", "4", 1);
    hipsim::reset();
  }
};

// Once the variable is unset and the runtime is reset, the framework must report zero devices and
// leave nothing for hipGetLastError to return.
TEST_F(ZentHipTest, DeviceCountIsZeroWithoutGpusAndLeavesNoPendingError) {
  EXPECT_EQ(zent::cuda::device_count(), 4);
  unsetenv("SIM_GPU_COUNT");
  hipsim::reset();
  EXPECT_EQ(zent::cuda::device_count(), 0);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(ZentHipTest, ExchangeDeviceSwitchesAndReturnsThePrevious) {
  // The fixture starts on device 0, so the first exchange returns 0; the second is already on 2
  // and returns 2.
  EXPECT_EQ(zent::cuda::ExchangeDevice(2), 0);
  EXPECT_EQ(zent::cuda::ExchangeDevice(2), 2);
  EXPECT_EQ(currentDevice(), 2);
  // Device 9 is out of range on four devices, so the exchange throws and device 2 stays current.
  // MaybeSetDevice returns the failed status instead of throwing.
  EXPECT_THROW(zent::cuda::ExchangeDevice(9), zent::Error);
  EXPECT_EQ(currentDevice(), 2);
  EXPECT_EQ(hipGetLastError(), hipSuccess) << "the check clears the pending error";
  EXPECT_EQ(zent::cuda::MaybeSetDevice(9), hipErrorInvalidDevice);
}

// A success status passes silently. A failure throws zent::Error whose text is "HIP error: "
// followed by the runtime's string for that status.
TEST_F(ZentHipTest, CheckThrowsTheRuntimeTextForAFailedStatus) {
  const zent::cuda::CUDAErrorLogCapture capture;
  EXPECT_NO_THROW(zent::cuda::zent_cuda_check_implementation(hipSuccess, "f.h", "getDevice", 47,
                                                             true, capture));
  try {
    zent::cuda::zent_cuda_check_implementation(hipErrorNoDevice, "f.h", "getDevice", 47, true,
                                               capture);
    FAIL() << "no exception";
  } catch (const zent::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("HIP error: ") + hipGetErrorString(hipErrorNoDevice));
  }
}

// Covers three ways of leaving a guard's scope: normal end, an exception, and a guard for index
// -1. All three must end back on device 1.
TEST_F(ZentHipTest, GuardSwitchesForItsScopeAndRestoresOnEveryExit) {
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  {
    zent::cuda::CUDAGuard guard(zent::Device(zent::DeviceType::CUDA, 3));
    EXPECT_EQ(currentDevice(), 3);
    EXPECT_EQ(guard.original_device().index(), 1);
  }
  EXPECT_EQ(currentDevice(), 1);

  try {
    zent::cuda::CUDAGuard guard(zent::DeviceIndex{2});
    throw std::runtime_error("leaving by exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(currentDevice(), 1);

  // Counts set-device calls first, so the third block can show that a guard for the current device
  // makes no switch.
  const uint64_t switches = hipsim::callCount(hipsim::Call::kSetDevice);
  {
    zent::cuda::CUDAGuard guard(zent::Device(zent::DeviceType::CUDA));
    EXPECT_EQ(guard.original_device().index(), 1) << "index -1 records the current device";
    EXPECT_EQ(hipsim::callCount(hipsim::Call::kSetDevice), switches) << "and switches nothing";
  }
  EXPECT_EQ(currentDevice(), 1);
}

// A CPU device is refused with a message that names the type. A failed device query while the
// guard is built also throws, and leaves no pending error.
TEST_F(ZentHipTest, GuardRefusesOtherDeviceTypesAndFailedQueries) {
  try {
    zent::cuda::CUDAGuard guard(zent::Device(zent::DeviceType::CPU, 0));
    FAIL() << "no exception";
  } catch (const zent::Error& e) {
    EXPECT_STREQ(e.what(), "CUDAGuardImpl initialized with non-CUDA DeviceType: CPU");
  }
  hipsim::failNext(hipsim::Call::kGetDevice, 1, hipErrorUnknown);
  EXPECT_THROW(zent::cuda::CUDAGuard(zent::Device(zent::DeviceType::CUDA)), zent::Error);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// The guard moves from device 0 to 2, and switching back to 0 is made to fail. Destruction must
// not throw; it must give exactly one warning from uncheckedSetDevice. That warning carries the
// runtime's error text, or only the bare prefix when the error-string lookup fails once.
TEST_F(ZentHipTest, FailedRestoreOnlyWarnsAndClearsThePendingError) {
  struct Case {
    const char* name;
    int errorStringFailures;
    std::string message;
  };
  const Case cases[] = {
      {"with the runtime's text", 0,
       std::string("CUDA warning: ") + hipGetErrorString(hipErrorNotInitialized)},
      {"null error text keeps the bare prefix", 1, "CUDA warning: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingWarningHandler handler;
    {
      zent::cuda::CUDAGuard guard(zent::DeviceIndex{2});
      hipsim::failAtDevice(hipsim::Call::kSetDevice, 0, hipErrorNotInitialized);
      hipsim::failNext(hipsim::Call::kGetErrorString, c.errorStringFailures, hipErrorUnknown);
    }
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<zent::Warning> warnings = handler.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].msg(), c.message);
    EXPECT_STREQ(warnings[0].source_location().function, "uncheckedSetDevice");
    EXPECT_EQ(warnings[0].source_location().line, 70u);
    // Clears the injected failures and the device state before the next case.
    hipsim::reset();
  }
}

// The handler throws on the first warning. The guard's destructor catches that exception and
// reports it as a second warning with the exception's text, so seen ends with two messages.
TEST_F(ZentHipTest, ExceptionWhileRestoringBecomesAWarning) {
  struct ThrowingOnce : zent::WarningHandler {
    std::vector<std::string> seen;
    void process(const zent::Warning& w) override {
      seen.push_back(w.msg());
      if (seen.size() == 1) {
        throw std::runtime_error("handler broke");
      }
    }
  } handler;
  zent::WarningHandler* previous = zent::set_warning_handler(&handler);
  {
    zent::cuda::CUDAGuard guard(zent::DeviceIndex{1});
    hipsim::failAtDevice(hipsim::Call::kSetDevice, 0, hipErrorUnknown);
  }
  // The previous handler is put back before asserting, so a failed ASSERT cannot leave this stack
  // object installed.
  zent::set_warning_handler(previous);
  ASSERT_EQ(handler.seen.size(), 2u);
  EXPECT_EQ(handler.seen[1], "uncheckedSetDevice() ignoring error: handler broke");
}

}  // namespace
