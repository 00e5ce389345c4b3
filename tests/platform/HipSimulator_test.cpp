/*
 * Tests a simulated HIP runtime: the device count taken from SIM_GPU_COUNT, per-device properties,
 * the hipsim controls that reshape the machine, inject failures and count calls, each thread's own
 * current device and pending error, argument checks on allocation, stream, launch and copy calls,
 * and what forked children inherit. The fixture sets three devices and resets the simulator before
 * each test, so every test starts from that machine. One test reruns its own binary to reach a
 * disabled child test, and the fork tests return early unless inFreshProcess() holds.
 */
#include <hip/hip_runtime.h>
#include <sim/hip_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ChildProgram.h"
#include "support/ForkCase.h"
#include "support/FreshProcess.h"

namespace {

class HipSimulatorTest : public ::testing::Test {
 protected:
  // The variable is set before reset because, as the device-count test shows, reset is where a
  // changed SIM_GPU_COUNT takes effect.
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
  // Unset and "0" both mean no device and hipErrorNoDevice, yet the count is still written as 0
  // over the starting -1; 64 is the largest count accepted.
  const Case cases[] = {
      {"unset", std::nullopt, 0, hipErrorNoDevice},
      {"zero", "0", 0, hipErrorNoDevice},
      {"two", "2", 2, hipSuccess},
      {"the limit", "64", 64, hipSuccess},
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
    // hipGetDevice fails exactly when the machine has no devices, whatever the current device
    // would be.
    EXPECT_EQ(hipGetDevice(&device), c.count == 0 ? hipErrorNoDevice : hipSuccess);
  }
}

// A value that is no GPU count stops the first HIP call of a fresh process, saying why.
TEST(HipSimulatorEnvironmentTest, BadDeviceCountEndsTheProcessAtTheFirstCall) {
  // The test binary's own path, run again below so that a fresh process makes its first HIP call
  // under each value.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int status;
    std::string output;  // expected in the child's standard output and error
  };
  const auto refusal = [](const std::string& value) {
    return "SIM_GPU_COUNT=\"" + value +
           "\" is not a GPU count: set it to a whole number from 0 to 64, or unset it for none\n";
  };
  // Accepted values are whole numbers from 0 to 64 with nothing around them; every refused value
  // ends the child with status 2 and the same one-line message.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, 0, "devices: 0\n"},
      {"two", "2", 0, "devices: 2\n"},
      {"empty", "", 2, refusal("")},
      {"letters", "abc", 2, refusal("abc")},
      {"negative", "-1", 2, refusal("-1")},
      {"above the limit", "65", 2, refusal("65")},
      {"beyond any integer", "99999999999999999999", 2, refusal("99999999999999999999")},
      {"trailing junk", "2x", 2, refusal("2x")},
      {"leading blank", " 2", 2, refusal(" 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell execs the binary with $0 set to self, running only the disabled child test, and
    // 2>&1 merges its error stream into the captured output; the unset case passes the bare name
    // instead of an assignment.
    const libtessel::test::ProgramRun run = libtessel::test::runProgram(
        "/bin/sh",
        {"-c",
         "exec \"$0\" --gtest_also_run_disabled_tests "
         "--gtest_filter=DISABLED_HipSimulatorChild.FirstCall 2>&1",
         self},
        {c.value ? "SIM_GPU_COUNT=" + *c.value : "SIM_GPU_COUNT"}, /*captureOutput=*/true);
    EXPECT_TRUE(run.exitedWith(c.status)) << run.output;
    // The expected text must appear exactly once: a second search starting one byte past the first
    // match must find nothing.
    const size_t at = run.output.find(c.output);
    EXPECT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(c.output, at + 1), std::string::npos) << run.output;
  }
}

// The DISABLED_ prefix keeps this out of ordinary runs; it runs only when the test above passes
// --gtest_also_run_disabled_tests, and its hipGetDeviceCount is the first call where a bad count
// ends the process.
TEST(DISABLED_HipSimulatorChild, FirstCall) {
  int count = -1;
  hipGetDeviceCount(&count);
  std::printf("devices: %d\n", count);
}

// Each of the three devices must differ from the others in both name and multiprocessor count, and
// all report a warp size of 64.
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

  // -1 and 3 (one past the last of three devices) are refused, and the refused properties call
  // leaves the name empty.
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
  // A 300-character name comes back cut to 255 characters; device 3 does not exist while the count
  // is three.
  ASSERT_TRUE(hipsim::setDeviceName(2, std::string(300, 'x')));
  EXPECT_FALSE(hipsim::setDeviceName(3, "beyond the machine"));
  hipDeviceProp_t prop{};
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 1), hipSuccess);
  EXPECT_STREQ(prop.name, "quoted \"name\"");
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 2), hipSuccess);
  EXPECT_EQ(std::string(prop.name), std::string(255, 'x'));

  // Raising the count to five keeps the renamed device 1; kMaxDevices + 1 is refused.
  ASSERT_TRUE(hipsim::setDeviceCount(5));
  EXPECT_FALSE(hipsim::setDeviceCount(hipsim::kMaxDevices + 1));
  int count = 0;
  ASSERT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(count, 5);
  ASSERT_EQ(hipGetDevicePropertiesR0600(&prop, 1), hipSuccess);
  EXPECT_STREQ(prop.name, "quoted \"name\"") << "existing devices keep their properties";
}

TEST_F(HipSimulatorTest, FailureAtDeviceHitsOnlyThatDeviceAndBecomesPendingError) {
  // The failure stays armed: over two rounds device 1 fails every time, and only device 1.
  hipsim::failAtDevice(hipsim::Call::kGetDeviceProperties, 1, hipErrorUnknown);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      hipDeviceProp_t prop{};
      EXPECT_EQ(hipGetDevicePropertiesR0600(&prop, i), i == 1 ? hipErrorUnknown : hipSuccess);
    }
  }
  // The pending error survives the later successful calls of round two, so successes do not clear
  // it; only reading it does.
  EXPECT_EQ(hipGetLastError(), hipErrorUnknown);
  EXPECT_EQ(hipGetLastError(), hipSuccess) << "reading the pending error clears it";

  // Calls without a device index act on the thread's current device.
  hipsim::failAtDevice(hipsim::Call::kDeviceSynchronize, 2, hipErrorOutOfMemory);
  // The current device is still 0 here, so the failure armed for device 2 is not hit until
  // hipSetDevice(2).
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  ASSERT_EQ(hipSetDevice(2), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorOutOfMemory);
}

TEST_F(HipSimulatorTest, FailNextFailsExactlyThatManyCallsAndKeepsTheOutput) {
  // Two calls fail and leave the version untouched at 0; the third succeeds with the set version,
  // and the call count of 3 includes the failed calls.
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

  // An injected failure makes hipGetErrorString return null; the very next call gives a non-empty
  // string again.
  hipsim::failNext(hipsim::Call::kGetErrorString, 1, hipErrorUnknown);
  EXPECT_EQ(hipGetErrorString(hipErrorNoDevice), nullptr);
  ASSERT_NE(hipGetErrorString(hipErrorNoDevice), nullptr);
  EXPECT_STRNE(hipGetErrorString(hipErrorNoDevice), "");

  // Reset clears the call counters and the set runtime version, which then reads as some other
  // default.
  hipsim::reset();
  EXPECT_EQ(hipsim::callCount(hipsim::Call::kRuntimeGetVersion), 0u);
  EXPECT_EQ(hipRuntimeGetVersion(&version), hipSuccess);
  EXPECT_NE(version, 60100000);
}

TEST_F(HipSimulatorTest, CurrentDeviceAndPendingErrorBelongToEachThread) {
  ASSERT_EQ(hipSetDevice(2), hipSuccess);
  // The refused index leaves device 2 current and leaves hipErrorInvalidDevice pending on this
  // thread.
  EXPECT_EQ(hipSetDevice(7), hipErrorInvalidDevice);

  int otherDevice = -1;
  hipError_t otherPending = hipErrorUnknown;
  // A new thread starts on device 0 with nothing pending, and its switch to device 1 does not
  // reach the main thread, as the checks after the join show.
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
  // hipStreamNonBlocking is recorded as flag value 1.
  EXPECT_EQ(info->flags, 1u);

  hipStream_t refused = nullptr;
  // An unknown flag bit is refused; the injected failure after it leaves the handle null and adds
  // no stream, so only the first stream is counted.
  EXPECT_EQ(hipStreamCreateWithFlags(&refused, 0x10), hipErrorInvalidValue);
  hipsim::failNext(hipsim::Call::kStreamCreateWithFlags, 1, hipErrorOutOfMemory);
  EXPECT_EQ(hipStreamCreateWithFlags(&refused, hipStreamNonBlocking), hipErrorOutOfMemory);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(hipsim::streamCount(), 1u);
  EXPECT_FALSE(hipsim::streamInfo(refused).has_value());
}

TEST_F(HipSimulatorTest, ApplicationCallsValidateWhatTheyAreGiven) {
  // Only registered handles can be launched; a host address passed as the function is refused as
  // unknown.
  const void* kernel = hipsim::registerKernel("_Z6kernelv");
  ASSERT_NE(kernel, nullptr);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  void* device = nullptr;
  ASSERT_EQ(hipSetDevice(2), hipSuccess);
  ASSERT_EQ(hipMalloc(&device, 1000), hipSuccess);
  ASSERT_EQ(hipSetDevice(0), hipSuccess);
  // Any address inside the 1000-byte block maps to device 2, where it was allocated, even with
  // device 0 now current; one past its end and a host address map to nothing.
  EXPECT_EQ(hipsim::allocationDevice(device), 2);
  EXPECT_EQ(hipsim::allocationDevice(static_cast<char*>(device) + 999), 2);
  EXPECT_FALSE(hipsim::allocationDevice(static_cast<char*>(device) + 1000).has_value());
  int host = 0;
  EXPECT_FALSE(hipsim::allocationDevice(&host).has_value());

  // A zero-byte allocation succeeds and overwrites the earlier non-null pointer with null.
  void* zero = &host;
  ASSERT_EQ(hipMalloc(&zero, 0), hipSuccess);
  EXPECT_EQ(zero, nullptr);
  void* other = nullptr;
  ASSERT_EQ(hipMalloc(&other, 1), hipSuccess);
  EXPECT_NE(other, device) << "every allocation has its own address";

  hipStream_t destroyed = nullptr;
  ASSERT_EQ(hipStreamCreate(&destroyed), hipSuccess);
  ASSERT_EQ(hipStreamDestroy(destroyed), hipSuccess);

  struct Case {
    const char* name;
    hipError_t got;
    hipError_t want;
  };
  // The calls run in initializer order, which the cases depend on: "destroy twice" follows the
  // earlier destroy, and "free again" follows "free". Refused calls still count, so four launches
  // and four frees are counted in all.
  const Case cases[] = {
      {"launch", hipLaunchKernel(kernel, dim3(2), dim3(32), nullptr, 0, stream), hipSuccess},
      {"launch of an unknown function",
       hipLaunchKernel(&host, dim3(1), dim3(1), nullptr, 0, nullptr),
       hipErrorInvalidDeviceFunction},
      {"empty grid", hipLaunchKernel(kernel, dim3(0), dim3(1), nullptr, 0, nullptr),
       hipErrorInvalidValue},
      {"launch on a destroyed stream",
       hipLaunchKernel(kernel, dim3(1), dim3(1), nullptr, 0, destroyed),
       hipErrorInvalidResourceHandle},
      {"destroy twice", hipStreamDestroy(destroyed), hipErrorInvalidResourceHandle},
      {"copy", hipMemcpyAsync(device, &host, sizeof(host), hipMemcpyDefault, stream), hipSuccess},
      {"copy from null", hipMemcpy(device, nullptr, 4, hipMemcpyHostToDevice),
       hipErrorInvalidValue},
      {"empty copy from null", hipMemcpy(device, nullptr, 0, hipMemcpyHostToDevice), hipSuccess},
      {"copy of an unknown kind", hipMemcpy(device, &host, 4, static_cast<hipMemcpyKind>(7)),
       hipErrorInvalidMemcpyDirection},
      {"memset", hipMemset(device, 0, 1000), hipSuccess},
      {"memset of null", hipMemsetAsync(nullptr, 0, 8, stream), hipErrorInvalidValue},
      {"free of a host address", hipFree(&host), hipErrorInvalidDevicePointer},
      {"free", hipFree(device), hipSuccess},
      {"free again", hipFree(device), hipErrorInvalidDevicePointer},
      {"free of null", hipFree(nullptr), hipSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(hipsim::callCount(hipsim::Call::kLaunchKernel), 4u);
  EXPECT_EQ(hipsim::callCount(hipsim::Call::kFree), 4u);

  // The refused allocation leaves the pointer null and also becomes the pending error.
  hipsim::failNext(hipsim::Call::kMalloc, 1, hipErrorOutOfMemory);
  void* refused = nullptr;
  EXPECT_EQ(hipMalloc(&refused, 8), hipErrorOutOfMemory);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
}

TEST_F(HipSimulatorTest, ApplicationCallsNeedAGpu) {
  // With no devices, even host-to-host copies and memsets of host memory fail with
  // hipErrorNoDevice.
  ASSERT_TRUE(hipsim::setDeviceCount(0));
  void* device = nullptr;
  hipStream_t stream = nullptr;
  int host = 0;
  EXPECT_EQ(hipMalloc(&device, 8), hipErrorNoDevice);
  EXPECT_EQ(hipStreamCreate(&stream), hipErrorNoDevice);
  EXPECT_EQ(hipMemcpy(&host, &host, sizeof(host), hipMemcpyHostToHost), hipErrorNoDevice);
  EXPECT_EQ(hipMemset(&host, 0, sizeof(host)), hipErrorNoDevice);
}

// What a child sets aside stays reachable, so the leak check at its exit reports none of it:
// the parent's allocations and call counters, and down a chain of nested forks, deeper than
// any fixed number of places would hold, what each level set aside. No other thread runs, so
// the children hold nothing a vanished thread held and keep the leak check.
TEST_F(HipSimulatorTest, ForkedChildrenLeakNothingTheySetAside) {
  constexpr int kDepth = 6;
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a forked child of an instrumented process is not supported";
#endif
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  std::vector<void*> parentMemory(8);
  for (void*& memory : parentMemory) {
    ASSERT_EQ(hipMalloc(&memory, 64), hipSuccess);
  }
  // In each child, the allocation its parent made last.
  void* previous = parentMemory.back();
  // Each child must not see its parent's last allocation among the live ones (exit 21); it then
  // allocates its own, which becomes the pointer the next level checks.
  const libtessel::test::ChildEnd end = libtessel::test::runInNestedChildren(kDepth, [&previous] {
    if (hipsim::allocationDevice(previous).has_value()) {
      return 21;
    }
    return hipMalloc(&previous, 64) == hipSuccess ? 0 : 10;
  });
  // The parent's eight blocks are still its own to free once the whole chain has exited.
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
  for (void* memory : parentMemory) {
    EXPECT_EQ(hipFree(memory), hipSuccess);
  }
}

// Cases that fork, each from a fresh process.
class HipSimulatorForkTest : public libtessel::test::ForkCase<HipSimulatorTest> {};

// A child forked while a parent thread held a lock of the runtime starts afresh: fresh locks,
// and none of the parent's allocations. The forking thread makes its first HIP call in the
// child, so it also joins the call counters there.
TEST_F(HipSimulatorForkTest, ForkedChildStartsAfreshWhateverTheParentHeld) {
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  struct Case {
    const char* name;
    hipsim::Lock lock;
  };
  const Case cases[] = {
      {"machine", hipsim::Lock::kMachine},
      {"call counters", hipsim::Lock::kCallCounters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* parentMemory = nullptr;
    ASSERT_EQ(hipMalloc(&parentMemory, 64), hipSuccess);
    std::atomic<int> held{0};
    std::atomic<int> released{0};
    // The holder takes the lock, signals through held, and keeps it until released is set, so the
    // fork below happens while the lock is held.
    std::thread holder([&] {
      hipsim::whileLocked(c.lock, [&] {
        held.store(1);
        held.notify_all();
        released.wait(0);
      });
    });
    held.wait(0);
    libtessel::test::ChildEnd end;
    // The fork comes from a thread that has made no HIP call yet; its allocation in the child
    // would block for good if the child kept the parent's held lock.
    std::thread([&] {
      end = libtessel::test::runInForkedChild([parentMemory] {
        void* memory = nullptr;
        if (hipMalloc(&memory, 64) != hipSuccess) {
          return 10;
        }
        // A null optional also differs from 0, so an allocation the child does not know fails here
        // as well.
        if (hipsim::allocationDevice(memory) != 0) {
          return 11;
        }
        if (hipsim::allocationDevice(parentMemory).has_value()) {
          return 12;
        }
        return hipFree(memory) == hipSuccess ? 0 : 13;
      });
    }).join();
    // The lock is released only after the child has ended, so the child ran entirely while it was
    // held.
    released.store(1);
    released.notify_all();
    holder.join();
    EXPECT_TRUE(end.exitedWith(0)) << end.describe();
    EXPECT_EQ(hipFree(parentMemory), hipSuccess);
  }
}

// Children forked while parent threads allocate and free. Freeing the only allocation frees the
// map's nodes before it marks the map empty, so a fork there finds the map's root freed: the
// child must touch none of it. The window is narrow, so the forks are many, bounded in number
// and time; under AddressSanitizer a child that touches a freed node aborts with a report.
TEST_F(HipSimulatorForkTest, ForkedChildWhileParentThreadsAllocateAndFree) {
  constexpr int kThreads = 2;
  constexpr int kForks = 300;
  constexpr std::chrono::seconds kForkTime{20};
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  // The runtime's singletons are built before the threads start: a child forked while a
  // parent thread was still building one would wait for it for good, as with any static.
  void* first = nullptr;
  ASSERT_EQ(hipMalloc(&first, 64), hipSuccess);
  ASSERT_EQ(hipFree(first), hipSuccess);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread allocates and frees one block in a loop until stop, which keeps the allocation
    // map going between empty and one entry while the forks happen.
    threads.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        void* memory = nullptr;
        if (hipMalloc(&memory, 64) == hipSuccess) {
          (void)hipFree(memory);
        }
      }
    });
  }
  int failed = 0;
  std::string firstFailure;
  const auto until = std::chrono::steady_clock::now() + kForkTime;
  // The forks stop at kForks or after kForkTime, whichever comes first.
  for (int i = 0; i < kForks && std::chrono::steady_clock::now() < until; ++i) {
    const libtessel::test::ChildEnd end = libtessel::test::runInForkedChild([] {
      void* memory = nullptr;
      if (hipMalloc(&memory, 64) != hipSuccess) {
        return 10;
      }
      if (hipsim::allocationDevice(memory) != 0) {
        return 11;
      }
      return hipFree(memory) == hipSuccess ? 0 : 12;
    });
    // Every failed child is counted, but only the first one's description is kept for the message.
    if (!end.exitedWith(0) && failed++ == 0) {
      firstFailure = end.describe();
    }
  }
  // The threads are stopped and joined before the check, so none outlives the test.
  stop.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed, 0) << "the first failed child: " << firstFailure;
}

}  // namespace
