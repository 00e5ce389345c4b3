/*
 * Tests library start-up: what libtessel_init installs with and without the daemon variable, what
 * repeated calls change, the injection entry point, and how the log level is read from the
 * environment and suppressed. Every test except the suppression one runs its body only where
 * inFreshProcess() holds, since start-up state belongs to the whole process. Loader registration
 * is checked through captured INFO records, and SDK use through the simulator's call counts and
 * rocprofiler_is_initialized.
 */
#include "libtessel/init.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sim/rocprofiler_control.h>

#include "ConfigLoader.h"
#include "Logger.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeClient.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLogLevels.h"

namespace libtessel::test {
namespace {

// Followed by the cpuOnly flag as "1" or "0", as the expectations below show.
constexpr const char* kRegistering = "Registering daemon config loader, cpuOnly = ";

// The loader-registration records, whole.
std::vector<std::string> registrations(const CapturingLogObserver& log) {
  // Whole records are kept, not counts, so a test checks the cpuOnly digit and sees duplicates.
  std::vector<std::string> out;
  for (const std::string& message : log.messages(LoggerOutputType::INFO)) {
    if (message.starts_with(kRegistering)) {
      out.push_back(message);
    }
  }
  return out;
}

TEST(LibtesselInit, CpuOnlyInstallsAnUninitialisedProxyAndLeavesTheSdkAlone) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  CapturingLogObserver log;
  FakeClient client;
  api().registerClient(&client);

  // Without the daemon variable and with cpuOnly true, the proxy exists but is not initialised,
  // the client's init runs once, and neither the loader factory nor any rocprofiler call is made.
  libtessel_init(true, false);
  ActivityProfilerInterface* proxy = api().activityProfiler();
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->isInitialized());
  EXPECT_EQ(client.count("init"), 1);
  EXPECT_FALSE(ConfigLoader::hasDaemonConfigLoaderFactory());
  EXPECT_FALSE(log.contains(kRegistering));
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_is_initialized"), 0u);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_force_configure"), 0u);

  // A second call keeps the same proxy and does not call the client's init again.
  libtessel_init(true, false);
  EXPECT_EQ(api().activityProfiler(), proxy);
  EXPECT_EQ(client.count("init"), 1);
  // The client is a local, so it is unregistered before it is destroyed.
  api().registerClient(nullptr);
}

TEST(LibtesselInit, DaemonVariableRegistersTheLoaderAndActivatesTheProfiler) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", "");
  if (!inFreshProcess()) {
    return;
  }
  FakeDaemon daemon;  // the loader thread's polls find a daemon that does not answer
  ScopedLogLevels levels;
  Logger::verboseLogLevel_ = 0;
  CapturingLogObserver log;

  libtessel_init(true, false);
  ActivityProfilerInterface* proxy = api().activityProfiler();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isInitialized());
  EXPECT_TRUE(ConfigLoader::hasDaemonConfigLoaderFactory());
  // cpuOnly true gives the suffix "1".
  EXPECT_EQ(registrations(log), std::vector<std::string>{std::string(kRegistering) + "1"});
  EXPECT_EQ(log.countContaining("libtessel profilers activated"), 1u);

  libtessel_init(true, false);
  EXPECT_EQ(api().activityProfiler(), proxy);
  EXPECT_EQ(log.countContaining(kRegistering), 1u);
  // Registration happens once, but activation is logged on every call: two calls, two records.
  EXPECT_EQ(log.countContaining("libtessel profilers activated"), 2u);
  // While the daemon is still there: a poll of a vanished one would keep exit waiting for its
  // retries.
  api().configLoader().stopThread();
}

TEST(LibtesselInit, DaemonVariableWithGpuTracingRegistersTheLoaderOnce) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", "");
  if (!inFreshProcess()) {
    return;
  }
  FakeDaemon daemon;
  CapturingLogObserver log;

  libtessel_init(false, true);
  EXPECT_TRUE(ConfigLoader::hasDaemonConfigLoaderFactory());
  // With cpuOnly false the record ends in "0", and GPU tracing leaves the SDK initialised.
  EXPECT_EQ(registrations(log), std::vector<std::string>{std::string(kRegistering) + "0"});
  int initialized = 0;
  rocprofiler_is_initialized(&initialized);
  EXPECT_EQ(initialized, 1);

  libtessel_init(false, true);
  EXPECT_EQ(registrations(log).size(), 1u);
  api().configLoader().stopThread();
}

TEST(LibtesselInit, InjectionStartsTheLibraryWithTheGpuTool) {
  ScopedEnv daemonVariable("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  CapturingLogObserver log;
  // Returns 1 and leaves both an initialised proxy and an initialised SDK.
  EXPECT_EQ(InitializeInjection(), 1);
  EXPECT_TRUE(log.contains("Injection mode: Initializing libtessel"));
  ASSERT_NE(api().activityProfiler(), nullptr);
  EXPECT_TRUE(api().activityProfiler()->isInitialized());
  int initialized = 0;
  rocprofiler_is_initialized(&initialized);
  EXPECT_EQ(initialized, 1);
}

// Every call applies the variable, parsed as strtol does, and a value beyond the 32-bit range
// is clamped instead of wrapping: 2^32 would wrap to 0 and switch every record on.
TEST(LibtesselInit, LogLevelComesFromTheEnvironmentClampedToItsRange) {
  if (!inFreshProcess()) {
    return;
  }
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* value;
    int32_t severity;
  };
  // Traced: " 4x" skips the space and stops at 'x', giving 4; "abc" and "" give 0; 2147483648 is
  // one past the int32 maximum, so it clamps to kMax; -2147483649 clamps to kMin.
  const Case cases[] = {{"3", 3},
                        {"abc", 0},
                        {"", 0},
                        {" 4x", 4},
                        {"4294967296", kMax},
                        {"2147483648", kMax},
                        {"-2147483649", kMin}};
  ScopedLogLevels levels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv level("TESSEL_LOG_LEVEL", c.value);
    // Reset before each call so the checked value comes from this call's parse, not the previous
    // case's.
    Logger::severityLevel_ = INFO;
    libtessel_init(true, false);
    EXPECT_EQ(Logger::severityLevel_.load(), c.severity);
  }
  // With the variable unset, init leaves the level as it was, INFO here.
  ScopedEnv level("TESSEL_LOG_LEVEL", nullptr);
  Logger::severityLevel_ = INFO;
  libtessel_init(true, false);
  EXPECT_EQ(Logger::severityLevel_.load(), INFO);
}

TEST(LibtesselInit, SuppressionYieldsToTestHarnessesAndAnExplicitLevel) {
  struct Case {
    const char* name;
    const char* logLevel;  // null: unset
    const char* testVariable;
    bool suppressed;
  };
  // Only an unset or empty TESSEL_LOG_LEVEL with no test variable set leads to ERROR; "other
  // harness" has an empty level but a test variable, so it keeps VERBOSE.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, true},
      {"empty level", "", nullptr, true},
      {"explicit level", "2", nullptr, false},
      {"googletest output, empty", nullptr, "GTEST_OUTPUT", false},
      {"other harness", "", "RUNWARDEN", false},
  };
  ScopedLogLevels levels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Each variable is set to empty for the case that names it and unset otherwise, so at most one
    // is present.
    for (const char* name : {"GTEST_OUTPUT", "QV_TEST", "LANTHE_TEST", "RUNWARDEN"}) {
      const bool set = c.testVariable != nullptr && std::string(c.testVariable) == name;
      env.push_back(std::make_unique<ScopedEnv>(name, set ? "" : nullptr));
    }
    env.push_back(std::make_unique<ScopedEnv>("TESSEL_LOG_LEVEL", c.logLevel));
    EXPECT_EQ(hasTestEnvVar(), c.testVariable != nullptr);
    // Starting at VERBOSE shows whether suppression lowered the output to ERROR.
    Logger::severityLevel_ = VERBOSE;
    suppressLibtesselLogMessages();
    EXPECT_EQ(Logger::severityLevel_.load(), c.suppressed ? ERROR : VERBOSE);
  }
}

}  // namespace
}  // namespace libtessel::test
