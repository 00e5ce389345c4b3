// The device list is queried once per process: every test here runs in a fresh process and
// shapes the simulated machine before its first query.
#include "DeviceProperties.h"

#include <gtest/gtest.h>
#include <sim/hip_control.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"

namespace libtessel {
namespace {

using hipsim::Call;

// Builds a property record from a zeroed struct, so every field the tests don't set reads 0, and
// copies at most sizeof(name) - 1 bytes of the name so the zeroed last byte always ends it.
hipDeviceProp_t makeProp(const char* name, size_t mem, size_t sharedPerBlock, int regs, int warp,
                         int threadsPerBlock, int major, int minor, int sms,
                         int threadsPerMultiprocessor, size_t sharedPerMultiprocessor) {
  hipDeviceProp_t p;
  std::memset(&p, 0, sizeof(p));
  std::strncpy(p.name, name, sizeof(p.name) - 1);
  p.totalGlobalMem = mem;
  p.sharedMemPerBlock = sharedPerBlock;
  p.regsPerBlock = regs;
  p.warpSize = warp;
  p.maxThreadsPerBlock = threadsPerBlock;
  p.major = major;
  p.minor = minor;
  p.multiProcessorCount = sms;
  p.maxThreadsPerMultiProcessor = threadsPerMultiprocessor;
  p.maxSharedMemoryPerMultiProcessor = sharedPerMultiprocessor;
  return p;
}

// Every field distinct within a device, so a swapped field shows.
const hipDeviceProp_t kGpuA =
    makeProp("Sim GPU A", 17179869184, 49152, 65536, 64, 1024, 9, 4, 304, 2048, 163840);
// Each field also differs from kGpuA's, so output that swaps the two devices or repeats one fails
// the exact-text check.
const hipDeviceProp_t kGpuB =
    makeProp("Sim GPU B", 8589934592, 32768, 16384, 32, 512, 11, 1, 60, 1536, 98304);

// Resets the simulator first so nothing from an earlier setup carries over, sets the count, then
// gives device i the i-th record in vector order.
void setMachine(const std::vector<hipDeviceProp_t>& devices) {
  hipsim::reset();
  ASSERT_TRUE(hipsim::setDeviceCount(static_cast<int>(devices.size())));
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(hipsim::setDeviceProperties(static_cast<int>(i), devices[i]));
  }
}

// The text is the device records joined by "," with no enclosing brackets, keys in a fixed order;
// the first call is also when device ids are announced and the device count is logged.
TEST(DevicePropertiesTest, TwoDevicesGiveTheirExactTextInOrder) {
  // Outside a fresh process the test returns at once and so passes without checking anything.
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({kGpuA, kGpuB});
  // Set before the first query, because the verbose "Device count is 2" message checked below is
  // written during that query.
  Logger::verboseLogLevel_ = 0;
  test::CapturingLogObserver log;

  EXPECT_EQ(devicePropertiesJson(),
            R"({"id": 0, "name": "Sim GPU A", "totalGlobalMem": 17179869184, )"
            R"("computeMajor": 9, "computeMinor": 4, "maxThreadsPerBlock": 1024, )"
            R"("maxThreadsPerMultiprocessor": 2048, "regsPerBlock": 65536, "warpSize": 64, )"
            R"("sharedMemPerBlock": 49152, "numSms": 304, )"
            R"("maxSharedMemoryPerMultiProcessor": 163840},)"
            R"({"id": 1, "name": "Sim GPU B", "totalGlobalMem": 8589934592, )"
            R"("computeMajor": 11, "computeMinor": 1, "maxThreadsPerBlock": 512, )"
            R"("maxThreadsPerMultiprocessor": 1536, "regsPerBlock": 16384, "warpSize": 32, )"
            R"("sharedMemPerBlock": 32768, "numSms": 60, )"
            R"("maxSharedMemoryPerMultiProcessor": 98304})");
  // Wrapping the text in brackets must give a JSON array of exactly the two device objects.
  EXPECT_EQ(nlohmann::json::parse("[" + devicePropertiesJson() + "]").size(), 2u);
  EXPECT_EQ(log.devices(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(log.messages(LoggerOutputType::VERBOSE), std::vector<std::string>{"Device count is 2"});
  EXPECT_TRUE(log.messages(LoggerOutputType::ERROR).empty());
  EXPECT_EQ(smCount(0), 304);
  EXPECT_EQ(smCount(1), 60);
  // An index past the last device answers 0 rather than failing.
  EXPECT_EQ(smCount(2), 0);
}

// An empty machine makes the count query log an error with code 100; nothing is announced, the
// text is empty and smCount answers 0.
TEST(DevicePropertiesTest, NoDeviceGivesEmptyTextAndAnnouncesNothing) {
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({});
  test::CapturingLogObserver log;

  EXPECT_EQ(devicePropertiesJson(), "");
  EXPECT_EQ(smCount(0), 0);
  EXPECT_TRUE(log.devices().empty());
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR),
            std::vector<std::string>{"gpuGetDeviceCount failed with code 100"});
}

TEST(DevicePropertiesTest, FailedCountQueriesNoDevice) {
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({kGpuA, kGpuB});
  // Only the next count call fails; the query is never retried, so the later successful answer of
  // 2 is never seen.
  hipsim::failNext(Call::kGetDeviceCount, 1, hipErrorNotInitialized);
  test::CapturingLogObserver log;

  EXPECT_EQ(devicePropertiesJson(), "");
  EXPECT_EQ(smCount(0), 0);
  // With no count, no properties query is made at all.
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceProperties), 0u);
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR),
            std::vector<std::string>{"gpuGetDeviceCount failed with code 3"});
}

TEST(DevicePropertiesTest, FailureAtSecondDeviceDiscardsTheWholeList) {
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({kGpuA, kGpuB});
  // Device 0's properties are read successfully and only device 1's query fails.
  hipsim::failAtDevice(Call::kGetDeviceProperties, 1, hipErrorInvalidDevice);
  test::CapturingLogObserver log;

  // The record already built for device 0 is dropped too: the text is empty and smCount(0) is 0,
  // not 304.
  EXPECT_EQ(devicePropertiesJson(), "");
  EXPECT_EQ(smCount(0), 0);
  // The first device was announced before the failure and stays announced.
  EXPECT_EQ(log.devices(), std::vector<int64_t>{0});
  // This message reads "failed with" and has no "code", unlike the count message; the exact text
  // is compared.
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR),
            std::vector<std::string>{"gpuGetDeviceProperties failed with 101"});
}

TEST(DevicePropertiesTest, LaterCallsMakeNoHipCalls) {
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({kGpuA, kGpuB});

  // smCount is the first call here, so it alone triggers the query; devicePropertiesJson then
  // reads the same stored result.
  EXPECT_EQ(smCount(1), 60);
  // The address is kept to check that later calls return the very same stored string, not a
  // rebuilt one.
  const std::string* first = &devicePropertiesJson();
  const std::string text = *first;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceProperties), 2u);

  EXPECT_EQ(&devicePropertiesJson(), first);
  EXPECT_EQ(devicePropertiesJson(), text);
  EXPECT_EQ(smCount(0), 304);
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceProperties), 2u);
}

// Eight threads make the first call together; all must get the same string and the machine must be
// queried once, one count call and one properties call per device.
TEST(DevicePropertiesTest, ConcurrentFirstCallsQueryOnce) {
  if (!test::inFreshProcess()) {
    return;
  }
  setMachine({kGpuA, kGpuB});
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    // Each thread writes only its own slot of seen, which is never resized while the threads run,
    // so the references stay valid.
    threads.emplace_back([&s] { s = &devicePropertiesJson(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
  }
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceCount), 1u);
  EXPECT_EQ(hipsim::callCount(Call::kGetDeviceProperties), 2u);
}

// Names come from the driver; whatever they hold, the trace head must stay valid JSON.
TEST(DevicePropertiesTest, DeviceNameIsEscapedAndBoundedByItsRecord) {
  if (!test::inFreshProcess()) {
    return;
  }
  // Quote, backslash and tab each need escaping to stay valid JSON inside the name string.
  const std::string awkward = "Sim \"GPU\" \\ 7\tx";
  hipDeviceProp_t quoted = kGpuA;
  std::strncpy(quoted.name, awkward.c_str(), sizeof(quoted.name) - 1);
  hipDeviceProp_t unterminated = kGpuB;
  // Filling the whole name array leaves it without a terminating zero.
  std::memset(unterminated.name, 'x', sizeof(unterminated.name));
  // Non-zero bytes right after the name: a read that ran on would pick them up.
  unterminated.totalGlobalMem = 0x4242424242424242;
  setMachine({quoted, unterminated});

  const auto devices = nlohmann::json::parse("[" + devicePropertiesJson() + "]");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["name"], awkward);
  // The name must stop at the end of its array: exactly sizeof(name) 'x' characters, none of the
  // following bytes.
  EXPECT_EQ(devices[1]["name"], std::string(sizeof(unterminated.name), 'x'));
  // The bytes after the name still come out only as the memory field, unchanged.
  EXPECT_EQ(devices[1]["totalGlobalMem"], uint64_t{0x4242424242424242});
}

}  // namespace
}  // namespace libtessel
