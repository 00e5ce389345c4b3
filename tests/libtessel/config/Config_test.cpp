/*
 * Unit tests for Config and the line-based KEY=value text it parses. They cover the defaults, how
 * each key sets its option, which values fail a parse and how much of the text still applies, the
 * per-process log-file URL, the on-demand directory limit, validation rules, the printed summary,
 * feature factories with deep copies, and a seeded random robustness run. Tests that change
 * process-wide state, such as environment variables read once or the factory registry, return
 * early unless test::inFreshProcess() reports a fresh process. Helpers capture log messages and
 * pin TZ so that printed times are predictable.
 */
#include "libtessel/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Logger.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLogLevels.h"

namespace libtessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::CapturingLogObserver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = Config::TimePoint;

// Process id as text; the default log file name and every URL with a .json path embed it.
const std::string kPid = std::to_string(getpid());

// Wall-clock now in milliseconds since the epoch, the unit PROFILE_START_TIME takes.
int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Summary text that printActivityProfilerConfig writes for cfg; tests compare it whole or line by
// line.
std::string printed(const Config& cfg) {
  std::ostringstream out;
  cfg.printActivityProfilerConfig(out);
  return out.str();
}

// Sets TZ for a scope; the zone in use follows the variable both ways.
class ScopedTimeZone {
 public:
  // tzset must follow the TZ change so that localtime_r, and the times printed in the summary, use
  // the new zone.
  explicit ScopedTimeZone(const char* zone) {
    env_.emplace("TZ", zone);
    tzset();
  }
  // The override is dropped before tzset runs, so tzset re-reads the restored TZ and later tests
  // see the previous zone.
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }

 private:
  // Held in an optional so the destructor body can end the override before calling tzset; a plain
  // member would only be destroyed after the body had run.
  std::optional<test::ScopedEnv> env_;
};

// Default activity types as a set: the selection validation fills in when no types are chosen.
std::set<ActivityType> defaultSelection() {
  const auto defaults = defaultActivityTypes();
  return {defaults.begin(), defaults.end()};
}

// Every getter of a Config that was never parsed. ipcFabricEnabled follows whether the daemon
// variable is set, and the perfetto flags are free functions checked alongside.
TEST(ConfigTest, NewConfigHoldsTheDefaults) {
  const Config cfg;
  EXPECT_EQ(cfg.verboseLogLevel(), -1);
  EXPECT_THAT(cfg.verboseLogModules(), IsEmpty());
  EXPECT_TRUE(cfg.activityProfilerEnabled());
  EXPECT_FALSE(cfg.perThreadBufferEnabled());
  EXPECT_FALSE(cfg.rocprofPerThreadBufferEnabled());
  EXPECT_EQ(cfg.rocprofDispatchRecordWait(), milliseconds(20));
  EXPECT_TRUE(cfg.deviceTracingEnabled());
  EXPECT_THAT(cfg.selectedActivityTypes(), IsEmpty());
  EXPECT_EQ(cfg.activitiesLogFile(), "/tmp/libtessel_activities_" + kPid + ".json");
  EXPECT_EQ(cfg.activitiesLogUrl(), "file:///tmp/libtessel_activities_" + kPid + ".json");
  EXPECT_FALSE(cfg.isClientRequest());
  EXPECT_FALSE(cfg.isOnDemand());
  // 134217728 bytes, which the summary prints as 128MB.
  EXPECT_EQ(cfg.maxGpuBufferSize(), 134217728);
  EXPECT_EQ(cfg.activitiesWarmupDuration(), seconds(5));
  EXPECT_EQ(cfg.activitiesWarmupIterations(), 0);
  EXPECT_TRUE(cfg.showSyncWaitEvents());
  EXPECT_FALSE(cfg.reportInputShapes());
  EXPECT_FALSE(cfg.profileMemory());
  EXPECT_FALSE(cfg.withStack());
  EXPECT_FALSE(cfg.withFlops());
  EXPECT_FALSE(cfg.withModules());
  EXPECT_EQ(cfg.activitiesDuration(), milliseconds(500));
  EXPECT_EQ(cfg.activitiesRunIterations(), 0);
  EXPECT_EQ(cfg.requestReceivedTime(), TimePoint{});
  EXPECT_EQ(cfg.profileStartTime(), TimePoint{});
  EXPECT_EQ(cfg.profileStartIteration(), -1);
  EXPECT_EQ(cfg.profileStartIterationRoundUp(), -1);
  EXPECT_EQ(cfg.ipcFabricEnabled(), isDaemonEnvVarSet());
  EXPECT_EQ(cfg.onDemandConfigUpdateInterval(), seconds(5));
  EXPECT_EQ(cfg.requestTraceID(), "");
  EXPECT_EQ(cfg.requestGroupTraceID(), "");
  EXPECT_THAT(cfg.performanceMetrics(), IsEmpty());
  EXPECT_EQ(cfg.performanceMetricsDeviceId(), -1);
  EXPECT_FALSE(cfg.performanceMetricsSamplingInterval().has_value());
  EXPECT_EQ(cfg.performanceMetricsLookbackWindow(), seconds(1));
  EXPECT_FALSE(cfg.memoryProfilerEnabled());
  EXPECT_EQ(cfg.memoryProfilerDuration(), milliseconds(1000));
  EXPECT_EQ(cfg.customConfig(), "");
  EXPECT_EQ(cfg.maxGpuEvents(), 5000000);
  EXPECT_EQ(cfg.maxRequestAge(), seconds(10));
  EXPECT_FALSE(get_perfetto_trace_enabled());
  EXPECT_TRUE(get_perfetto_packet_compression_enabled());
}

// Table test: each text is parsed into a fresh Config, its check reads the affected getter, and no
// warning or error may be logged. Within one text a later line overrides an earlier one, which
// several cases rely on, e.g. MSECS after SECS wins and SECS after MSECS wins.
TEST(ConfigTest, EveryKeySetsItsSetting) {
  // One minute ahead, so the value stays clear of the more-than-10s-in-the-past rejection.
  const int64_t startMs = nowMs() + 60000;
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"VERBOSE_LOG_LEVEL=3", [](const Config& c) { EXPECT_EQ(c.verboseLogLevel(), 3); }},
      {"VERBOSE_LOG_MODULES= a.cpp, B.cpp ,,",
       [](const Config& c) {
         // Items are trimmed but empty items are kept: the two commas after B.cpp give two empty
         // strings.
         EXPECT_THAT(c.verboseLogModules(), ElementsAre("a.cpp", "B.cpp", "", ""));
       }},
      {"ACTIVITIES_ENABLED=false",
       [](const Config& c) { EXPECT_FALSE(c.activityProfilerEnabled()); }},
      {"CUPTI_PER_THREAD_BUFFER_ENABLED=true",
       [](const Config& c) { EXPECT_TRUE(c.perThreadBufferEnabled()); }},
      {"ROCPROF_PER_THREAD_BUFFER_ENABLED=yes",
       [](const Config& c) { EXPECT_TRUE(c.rocprofPerThreadBufferEnabled()); }},
      {"ROCPROF_DISPATCH_RECORD_WAIT_MSECS=75",
       [](const Config& c) { EXPECT_EQ(c.rocprofDispatchRecordWait(), milliseconds(75)); }},
      {"DEVICE_TRACING_ENABLED=0", [](const Config& c) { EXPECT_FALSE(c.deviceTracingEnabled()); }},
      {"ACTIVITY_TYPES=CPU_OP, kernel ,Cpu_Op",
       [](const Config& c) {
         // Names match case-insensitively, duplicates collapse and the result is ordered like a
         // set of enum values; kernel maps to CONCURRENT_KERNEL. Booleans in the other cases
         // accept true, yes, TRUE, 0 and f.
         EXPECT_THAT(c.selectedActivityTypes(),
                     ElementsAre(ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL));
       }},
      {"ACTIVITY_TYPES=kernel\nACTIVITY_TYPES=",
       [](const Config& c) { EXPECT_EQ(c.selectedActivityTypes(), defaultSelection()); }},
      {"ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=2147483647",
       [](const Config& c) { EXPECT_EQ(c.maxGpuBufferSize(), int64_t{2147483647} * 1048576); }},
      {"ACTIVITIES_WARMUP_PERIOD_SECS=2147483647",
       [](const Config& c) { EXPECT_EQ(c.activitiesWarmupDuration(), seconds(2147483647)); }},
      {"ACTIVITIES_WARMUP_ITERATIONS=4",
       [](const Config& c) { EXPECT_EQ(c.activitiesWarmupIterations(), 4); }},
      {"ACTIVITIES_DISPLAY_CUDA_SYNC_WAIT_EVENTS=f",
       [](const Config& c) { EXPECT_FALSE(c.showSyncWaitEvents()); }},
      {"PROFILE_REPORT_INPUT_SHAPES=true",
       [](const Config& c) { EXPECT_TRUE(c.reportInputShapes()); }},
      {"CLIENT_INTERFACE_ENABLE_OP_INPUTS_COLLECTION=true",
       [](const Config& c) { EXPECT_TRUE(c.reportInputShapes()); }},
      {"PROFILE_REPORT_INPUT_SHAPES=true\nCLIENT_INTERFACE_ENABLE_OP_INPUTS_COLLECTION=false",
       [](const Config& c) { EXPECT_FALSE(c.reportInputShapes()); }},
      {"PROFILE_PROFILE_MEMORY=true", [](const Config& c) { EXPECT_TRUE(c.profileMemory()); }},
      {"PROFILE_WITH_STACK=true", [](const Config& c) { EXPECT_TRUE(c.withStack()); }},
      {"PYTHON_STACK_TRACE=true", [](const Config& c) { EXPECT_TRUE(c.withStack()); }},
      {"PYTHON_STACK_TRACE=true\nPROFILE_WITH_STACK=false",
       [](const Config& c) { EXPECT_FALSE(c.withStack()); }},
      {"PROFILE_WITH_FLOPS=true", [](const Config& c) { EXPECT_TRUE(c.withFlops()); }},
      {"PROFILE_WITH_MODULES=true", [](const Config& c) { EXPECT_TRUE(c.withModules()); }},
      {"ACTIVITIES_DURATION_SECS=2",
       [](const Config& c) { EXPECT_EQ(c.activitiesDuration(), milliseconds(2000)); }},
      {"ACTIVITIES_DURATION_SECS=2\nACTIVITIES_DURATION_MSECS=300",
       [](const Config& c) { EXPECT_EQ(c.activitiesDuration(), milliseconds(300)); }},
      {"ACTIVITIES_DURATION_MSECS=300\nACTIVITIES_DURATION_SECS=2",
       [](const Config& c) { EXPECT_EQ(c.activitiesDuration(), milliseconds(2000)); }},
      {"ACTIVITIES_DURATION_SECS=2147483647",
       [](const Config& c) {
         // 2147483647 seconds is kept exactly as milliseconds; the expected side needs int64 for
         // the product.
         EXPECT_EQ(c.activitiesDuration(), milliseconds(int64_t{2147483647} * 1000));
       }},
      {"ACTIVITIES_ITERATIONS=12",
       [](const Config& c) { EXPECT_EQ(c.activitiesRunIterations(), 12); }},
      {"PROFILE_START_TIME=" + std::to_string(startMs),
       [startMs](const Config& c) {
         // The value is milliseconds since the epoch, read as an absolute start time.
         EXPECT_EQ(c.profileStartTime(), TimePoint(milliseconds(startMs)));
       }},
      {"PROFILE_START_ITERATION=3",
       [](const Config& c) { EXPECT_EQ(c.profileStartIteration(), 3); }},
      {"PROFILE_START_ITERATION_ROUNDUP=4",
       [](const Config& c) { EXPECT_EQ(c.profileStartIterationRoundUp(), 4); }},
      {"ENABLE_IPC_FABRIC=true\nENABLE_IPC_FABRIC=false\nENABLE_IPC_FABRIC=TRUE",
       [](const Config& c) { EXPECT_TRUE(c.ipcFabricEnabled()); }},
      {"ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS=30",
       [](const Config& c) { EXPECT_EQ(c.onDemandConfigUpdateInterval(), seconds(30)); }},
      {"REQUEST_TRACE_ID= abc def ",
       [](const Config& c) { EXPECT_EQ(c.requestTraceID(), "abc def"); }},
      {"REQUEST_GROUP_TRACE_ID=g1",
       [](const Config& c) { EXPECT_EQ(c.requestGroupTraceID(), "g1"); }},
      {"PERFORMANCE_METRICS=x, y",
       [](const Config& c) { EXPECT_THAT(c.performanceMetrics(), ElementsAre("x", "y")); }},
      {"PERFORMANCE_METRICS_DEVICE_ID=2",
       [](const Config& c) { EXPECT_EQ(c.performanceMetricsDeviceId(), 2); }},
      {"PERFORMANCE_METRICS_SAMPLING_INTERVAL_MS=0.5",
       [](const Config& c) {
         // Fractional milliseconds become nanoseconds: 0.5 ms gives 500000 ns, and 2.5 ms in the
         // next case gives 2500000 ns.
         EXPECT_EQ(c.performanceMetricsSamplingInterval(), nanoseconds(500000));
       }},
      {"PERFORMANCE_METRICS_LOOKBACK_WINDOW_MS=2.5",
       [](const Config& c) {
         EXPECT_EQ(c.performanceMetricsLookbackWindow(), nanoseconds(2500000));
       }},
      {"PROFILE_MEMORY=true",
       [](const Config& c) {
         // PROFILE_MEMORY=true switches the log file to a pid-named memory snapshot pickle, while
         // the URL stays derived from the json path in force before it.
         EXPECT_TRUE(c.memoryProfilerEnabled());
         EXPECT_EQ(c.activitiesLogFile(), "/tmp/memory_snapshot_" + kPid + ".pickle");
         EXPECT_EQ(c.activitiesLogUrl(), "file:///tmp/libtessel_activities_" + kPid + ".json");
       }},
      {"PROFILE_MEMORY=false",
       [](const Config& c) {
         // Turning memory profiling off leaves the default log file untouched.
         EXPECT_FALSE(c.memoryProfilerEnabled());
         EXPECT_EQ(c.activitiesLogFile(), "/tmp/libtessel_activities_" + kPid + ".json");
       }},
      {"PROFILE_MEMORY=true\nACTIVITIES_LOG_FILE=/tmp/later.json",
       [](const Config& c) { EXPECT_EQ(c.activitiesLogFile(), "/tmp/later.json"); }},
      {"ACTIVITIES_LOG_FILE=/tmp/earlier.json\nPROFILE_MEMORY=true",
       [](const Config& c) {
         // Order matters: PROFILE_MEMORY after ACTIVITIES_LOG_FILE replaces the file, but the URL
         // keeps the earlier path with _pid inserted before .json. In the previous case the later
         // log file line won instead.
         EXPECT_EQ(c.activitiesLogFile(), "/tmp/memory_snapshot_" + kPid + ".pickle");
         EXPECT_EQ(c.activitiesLogUrl(), "file:///tmp/earlier_" + kPid + ".json");
       }},
      {"PROFILE_MEMORY_DURATION_MSECS=2500",
       [](const Config& c) { EXPECT_EQ(c.memoryProfilerDuration(), milliseconds(2500)); }},
      {"CUSTOM_CONFIG=a;b c", [](const Config& c) { EXPECT_EQ(c.customConfig(), "a;b c"); }},
      {"ROCTRACER_MAX_EVENTS=10", [](const Config& c) { EXPECT_EQ(c.maxGpuEvents(), 10); }},
  };
  // Cases run in sequence; the ASSERT ends the test at the first text that fails to parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The observer lives for one case, so messages are checked per text.
    CapturingLogObserver logs;
    Config cfg;
    ASSERT_TRUE(cfg.parse(c.text));
    c.check(cfg);
    EXPECT_THAT(logs.messages(WARNING), IsEmpty());
    EXPECT_THAT(logs.messages(ERROR), IsEmpty());
  }
}

// Keys that define a request (duration, iterations, log file) stamp requestReceivedTime during the
// parse, no later than parseTime. A warmup key alone leaves it at the epoch until
// updateActivityProfilerRequestReceivedTime sets it.
TEST(ConfigTest, RequestKeysStampTheParseTime) {
  for (const char* text : {"ACTIVITIES_DURATION_SECS=1", "ACTIVITIES_DURATION_MSECS=1",
                           "ACTIVITIES_ITERATIONS=1", "ACTIVITIES_LOG_FILE=/tmp/x.json"}) {
    SCOPED_TRACE(text);
    Config cfg;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(cfg.parse(text));
    EXPECT_GE(cfg.requestReceivedTime(), before);
    // The stamp is taken within the parse, before parseTime is recorded.
    EXPECT_LE(cfg.requestReceivedTime(), cfg.parseTime());
  }
  Config cfg;
  ASSERT_TRUE(cfg.parse("ACTIVITIES_WARMUP_PERIOD_SECS=1"));
  EXPECT_EQ(cfg.requestReceivedTime(), TimePoint{});
  const auto before = std::chrono::system_clock::now();
  cfg.updateActivityProfilerRequestReceivedTime();
  EXPECT_GE(cfg.requestReceivedTime(), before);
}

// Each bad line sits between good ones: the lines before it apply, the line after it is never
// applied, and exactly one error names the exception text and the offending line. A parse
// therefore stops at the first bad line without undoing the earlier ones.
TEST(ConfigTest, RejectedValuesFailTheParse) {
  struct Case {
    std::string line;
    std::string exception;
  };
  // Activity types are lowercased before they appear in the message; 20 nines saturate to
  // INT64_MAX before the int32 range check; an empty integer is rejected outright.
  const Case cases[] = {
      {"ACTIVITY_TYPES=CPU_OP,Kernal", "Invalid activity type: kernal"},
      {"VERBOSE_LOG_LEVEL=-1", "Invalid argument: -1 - expected range [0, 2147483647]"},
      {"ACTIVITIES_ITERATIONS=" + std::string(20, '9'),
       "Invalid argument: 9223372036854775807 - expected range [0, 2147483647]"},
      {"ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=2147483648",
       "Invalid argument: 2147483648 - expected range [0, 2147483647]"},
      {"ACTIVITIES_ENABLED=on", "Invalid bool argument: on"},
      {"ROCTRACER_MAX_EVENTS=", "Invalid integer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturingLogObserver logs;
    Config cfg;
    EXPECT_FALSE(cfg.parse("ACTIVITY_TYPES=cpu_op\nPROFILE_WITH_FLOPS=true\n" + c.line +
                           "\nPROFILE_WITH_MODULES=true"));
    // PROFILE_WITH_FLOPS came before the bad line and stays set; PROFILE_WITH_MODULES came after
    // it and is never applied.
    EXPECT_TRUE(cfg.withFlops());
    EXPECT_FALSE(cfg.withModules());
    // The first line's selection survives the failure.
    EXPECT_THAT(cfg.selectedActivityTypes(), ElementsAre(ActivityType::CPU_OP));
    EXPECT_THAT(logs.messages(ERROR),
                ElementsAre("Failed to parse config: " + c.exception + " ; line: " + c.line));
  }
  Config cfg;
  // setActivityTypes skips the empty name and throws at bogus, keeping cpu_op and kernel;
  // gpu_memcpy after the bad name is never added.
  EXPECT_THROW(cfg.setActivityTypes({"cpu_op", "", "kernel", "bogus", "gpu_memcpy"}),
               std::invalid_argument);
  EXPECT_THAT(cfg.selectedActivityTypes(),
              ElementsAre(ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL));
}

// setSelectedActivityTypes replaces the parsed kernel selection wholesale, and the result reads
// back in enum order rather than insertion order.
TEST(ConfigTest, SelectedTypesCanBeReplaced) {
  Config cfg;
  ASSERT_TRUE(cfg.parse("ACTIVITY_TYPES=kernel"));
  cfg.setSelectedActivityTypes({ActivityType::XPU_SYNC, ActivityType::CPU_OP});
  EXPECT_THAT(cfg.selectedActivityTypes(),
              ElementsAre(ActivityType::CPU_OP, ActivityType::XPU_SYNC));
  // setClientDefaults marks the config as a client request.
  cfg.setClientDefaults();
  EXPECT_TRUE(cfg.isClientRequest());
}

// A millisecond value is converted to nanoseconds only when the result lies in [1 ns, INT64_MAX
// ns]. Anything else, unparsable text included, is dropped with no log entry: the lookback window
// keeps its 1 s default and the sampling interval stays unset.
TEST(ConfigTest, MillisecondValuesOutsideOneNanosecondToInt64AreIgnored) {
  struct Case {
    const char* value;
    int64_t lookbackNs;
  };
  // 0.000001 ms is exactly 1 ns; 0.0000009 ms is below 1 ns; 9000000000000 ms is 9e18 ns, under
  // INT64_MAX (about 9.22e18 ns), while 9223372036855 ms exceeds it; 1e-400 underflows to zero.
  const Case cases[] = {
      {"2.5", 2500000},
      {"0.000001", 1},
      {"9000000000000", 9000000000000000000},
      {"0", 1000000000},
      {"0.0000009", 1000000000},
      {"-1", 1000000000},
      {"inf", 1000000000},
      {"nan", 1000000000},
      {"1e300", 1000000000},
      {"1e-400", 1000000000},
      {"9223372036855", 1000000000},
      {"1x", 1000000000},
      {"abc", 1000000000},
      {"", 1000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CapturingLogObserver logs;
    Config cfg;
    ASSERT_TRUE(cfg.parse(std::string("PERFORMANCE_METRICS_LOOKBACK_WINDOW_MS=") + c.value +
                          "\nPERFORMANCE_METRICS_SAMPLING_INTERVAL_MS=" + c.value));
    EXPECT_EQ(cfg.performanceMetricsLookbackWindow(), nanoseconds(c.lookbackNs));
    // 1000000000 ns is the lookback default, which doubles as the marker for a rejected value.
    if (c.lookbackNs == 1000000000) {
      EXPECT_FALSE(cfg.performanceMetricsSamplingInterval().has_value());
    } else {
      EXPECT_EQ(cfg.performanceMetricsSamplingInterval(), nanoseconds(c.lookbackNs));
    }
    EXPECT_THAT(logs.entries(), IsEmpty());
  }
}

TEST(ConfigTest, LogFileUrlCarriesTheProcessId) {
  struct Case {
    const char* path;
    std::string url;
  };
  const Case cases[] = {
      {"/data/run.lx.trace.json", "file:///data/run_" + kPid + ".lx.trace.json"},
      {"/data/run.json", "file:///data/run_" + kPid + ".json"},
      {"/data/run.txt", "file:///data/run.txt"},
      {"/data/a.json/b.json", "file:///data/a_" + kPid + ".json/b.json"},
      {"/data/a.json.lx.trace.json", "file:///data/a.json_" + kPid + ".lx.trace.json"},
      {"relative.json", "file://relative_" + kPid + ".json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg;
    ASSERT_TRUE(cfg.parse(std::string("ACTIVITIES_LOG_FILE=") + c.path));
    // Only the URL carries the pid; the file keeps the text as given.
    EXPECT_EQ(cfg.activitiesLogFile(), c.path);
    EXPECT_EQ(cfg.activitiesLogUrl(), c.url);
  }
}

// On-demand configs accept a log file only inside /tmp/, including its trailing slash, and only
// when the path has no .. component. A rejected path logs one warning and keeps the default file
// and URL, yet the parse still succeeds and still stamps the request time.
TEST(ConfigTest, OnDemandLogFileMustStayInTheAllowedDirectory) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"/tmp/t.json", true},  {"/tmp/sub/t.lx.trace.json", true},
      {"/var/t.json", false}, {"/tmp/../etc/t.json", false},
      {"/tmp/sub/..", false}, {"/tmpx/t.json", false},
      {"tmp/t.json", false},  {"/tmp", false},
  };
  // The default file a rejected path falls back to.
  const std::string defaultFile = "/tmp/libtessel_activities_" + kPid + ".json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturingLogObserver logs;
    Config cfg;
    cfg.setOnDemand(true);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(cfg.parse(std::string("ACTIVITIES_LOG_FILE=") + c.path));
    EXPECT_GE(cfg.requestReceivedTime(), before);
    if (c.accepted) {
      EXPECT_EQ(cfg.activitiesLogFile(), c.path);
      EXPECT_THAT(logs.messages(WARNING), IsEmpty());
    } else {
      EXPECT_EQ(cfg.activitiesLogFile(), defaultFile);
      EXPECT_EQ(cfg.activitiesLogUrl(), "file://" + defaultFile);
      EXPECT_THAT(logs.messages(WARNING),
                  ElementsAre(std::string("Ignoring on-demand ACTIVITIES_LOG_FILE outside "
                                          "allowed directory /tmp/: ") +
                              c.path + " (trace will use the default path)"));
    }
  }
}

// The allowed directory comes from TESSEL_ONDEMAND_TRACE_DIR, with a trailing slash added, and is
// read once per process. The second setenv therefore changes nothing, and the test needs a fresh
// process.
TEST(ConfigEnvTest, OnDemandDirectoryComesFromTheEnvironment) {
  if (!test::inFreshProcess()) {
    return;
  }
  setenv("TESSEL_ONDEMAND_TRACE_DIR", "/data/traces", 1);
  CapturingLogObserver logs;
  Config cfg;
  cfg.setOnDemand(true);
  ASSERT_TRUE(
      cfg.parse("ACTIVITIES_LOG_FILE=/data/traces/a.json\nACTIVITIES_LOG_FILE=/tmp/b.json"));
  EXPECT_EQ(cfg.activitiesLogFile(), "/data/traces/a.json");
  EXPECT_THAT(logs.messages(WARNING),
              ElementsAre("Ignoring on-demand ACTIVITIES_LOG_FILE outside allowed directory "
                          "/data/traces/: /tmp/b.json (trace will use the default path)"));
  // Read once per process.
  setenv("TESSEL_ONDEMAND_TRACE_DIR", "/elsewhere/", 1);
  // Built after the variable changed, yet it still checks against /data/traces/.
  Config again;
  again.setOnDemand(true);
  ASSERT_TRUE(again.parse("ACTIVITIES_LOG_FILE=/data/traces/c.json"));
  EXPECT_EQ(again.activitiesLogFile(), "/data/traces/c.json");
}

// An empty directory variable falls back to /tmp/.
TEST(ConfigEnvTest, EmptyOnDemandDirectoryMeansTmp) {
  if (!test::inFreshProcess()) {
    return;
  }
  setenv("TESSEL_ONDEMAND_TRACE_DIR", "", 1);
  Config cfg;
  cfg.setOnDemand(true);
  ASSERT_TRUE(cfg.parse("ACTIVITIES_LOG_FILE=/tmp/a.json"));
  EXPECT_EQ(cfg.activitiesLogFile(), "/tmp/a.json");
}

// TESSEL_USE_DAEMON counts as set even when empty, and the answer is cached: unsetting the
// variable later still reports true.
TEST(ConfigEnvTest, DaemonVariableCountsWhenEmpty) {
  if (!test::inFreshProcess()) {
    return;
  }
  setenv("TESSEL_USE_DAEMON", "", 1);
  EXPECT_TRUE(isDaemonEnvVarSet());
  EXPECT_TRUE(Config().ipcFabricEnabled());
  unsetenv("TESSEL_USE_DAEMON");
  EXPECT_TRUE(isDaemonEnvVarSet());
}

// The mirror case: an absent variable reads false, and setting it afterwards keeps false.
TEST(ConfigEnvTest, DaemonVariableAbsent) {
  if (!test::inFreshProcess()) {
    return;
  }
  unsetenv("TESSEL_USE_DAEMON");
  EXPECT_FALSE(isDaemonEnvVarSet());
  EXPECT_FALSE(Config().ipcFabricEnabled());
  setenv("TESSEL_USE_DAEMON", "1", 1);
  EXPECT_FALSE(isDaemonEnvVarSet());
}

// A parse also validates. Empty text selects all 18 default types and, with the default warmup,
// places the start 7 s after the parse.
TEST(ConfigTest, ValidateFillsStartTimeAndSelection) {
  Config cfg;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(cfg.parse(""));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(cfg.selectedActivityTypes(), defaultSelection());
  EXPECT_EQ(cfg.selectedActivityTypes().size(), 18u);
  EXPECT_GE(cfg.profileStartTime(), before + seconds(7));
  EXPECT_LE(cfg.profileStartTime(), after + seconds(7));

  Config warm;
  ASSERT_TRUE(warm.parse("ACTIVITIES_WARMUP_PERIOD_SECS=1\nACTIVITY_TYPES=kernel"));
  // Validation with an explicit reference time keeps the parsed selection.
  warm.validate(TimePoint(seconds(1000)));
  EXPECT_THAT(warm.selectedActivityTypes(), ElementsAre(ActivityType::CONCURRENT_KERNEL));
  // Already set by the parse: a later validate keeps it.
  EXPECT_GT(warm.profileStartTime(), TimePoint(seconds(1003)));

  // A config that was never parsed takes its start from the time given to validate: 1000 s plus 7
  // s.
  Config direct;
  direct.validate(TimePoint(seconds(1000)));
  EXPECT_EQ(direct.profileStartTime(), TimePoint(seconds(1007)));
}

// Round-up rule as the cases show it: a roundup below 1 warns and resets to -1 while keeping the
// start iteration. A valid roundup makes the start iteration 0 unless both ACTIVITIES_ITERATIONS
// and PROFILE_START_ITERATION are given.
TEST(ConfigTest, ValidateRoundUpRule) {
  struct Case {
    const char* text;
    int32_t roundUp;
    int32_t startIteration;
    bool warns;
  };
  const Case cases[] = {
      {"PROFILE_START_ITERATION_ROUNDUP=0", -1, -1, true},
      {"PROFILE_START_ITERATION_ROUNDUP=0\nPROFILE_START_ITERATION=3", -1, 3, true},
      {"PROFILE_START_ITERATION_ROUNDUP=4", 4, 0, false},
      {"PROFILE_START_ITERATION_ROUNDUP=4\nPROFILE_START_ITERATION=3", 4, 0, false},
      {"PROFILE_START_ITERATION_ROUNDUP=4\nPROFILE_START_ITERATION=3\nACTIVITIES_ITERATIONS=10", 4,
       3, false},
      {"PROFILE_START_ITERATION_ROUNDUP=4\nACTIVITIES_ITERATIONS=10", 4, 0, false},
      {"PROFILE_START_ITERATION=3", -1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CapturingLogObserver logs;
    Config cfg;
    ASSERT_TRUE(cfg.parse(c.text));
    EXPECT_EQ(cfg.profileStartIterationRoundUp(), c.roundUp);
    EXPECT_EQ(cfg.profileStartIteration(), c.startIteration);
    if (c.warns) {
      EXPECT_THAT(logs.messages(WARNING),
                  ElementsAre("Profiler start iteration round up should be >= 1."));
    } else {
      EXPECT_THAT(logs.messages(WARNING), IsEmpty());
    }
  }
}

// HH:MM:SS of a millisecond epoch time in the current local zone, as rejected start times appear
// in error messages; the 16-byte buffer holds the 8 characters and the NUL.
std::string localClock(int64_t ms) {
  const time_t secs = ms / 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  return buf;
}

// With TZ pinned to UTC+3, start times from 10 s in the past up to maxMs are accepted. Older times
// fail with their local clock in the message, so ms 1 prints 03:00:00; larger values fail the
// range check; negative or non-numeric text fails integer parsing.
TEST(ConfigTest, ProfileStartTimeEdges) {
  ScopedTimeZone zone("ABC-3");
  const int64_t now = nowMs();
  // 9223372036854: the largest millisecond count whose nanosecond value still fits in int64.
  const int64_t maxMs = INT64_MAX / 1000000;
  struct Case {
    std::string value;
    std::string exception;  // empty: accepted
    int64_t startMs;
  };
  // now - 9000 lies inside the 10 s window and now - 11000 outside it.
  const Case cases[] = {
      {std::to_string(now - 9000), "", now - 9000},
      {std::to_string(now + 3600000), "", now + 3600000},
      {std::to_string(maxMs), "", maxMs},
      {std::to_string(now - 11000),
       "Invalid PROFILE_START_TIME: " + localClock(now - 11000) +
           " - start time is more than 10s in the past",
       0},
      {"1", "Invalid PROFILE_START_TIME: 03:00:00 - start time is more than 10s in the past", 0},
      {std::to_string(maxMs + 1),
       "Invalid argument: " + std::to_string(maxMs + 1) + " - expected range [0, " +
           std::to_string(maxMs) + "]",
       0},
      {std::to_string(INT64_MAX),
       "Invalid argument: " + std::to_string(INT64_MAX) + " - expected range [0, " +
           std::to_string(maxMs) + "]",
       0},
      {"-5", "Invalid argument: -5 - expected range [0, 9223372036854775807]", 0},
      {"5x", "Invalid integer: 5x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CapturingLogObserver logs;
    Config cfg;
    const std::string line = "PROFILE_START_TIME=" + c.value;
    if (c.exception.empty()) {
      ASSERT_TRUE(cfg.parse(line));
      EXPECT_EQ(cfg.profileStartTime(), TimePoint(milliseconds(c.startMs)));
      // An accepted time must also print without failing.
      EXPECT_FALSE(printed(cfg).empty());
    } else {
      EXPECT_FALSE(cfg.parse(line));
      // A failed parse leaves the start at the epoch, because validation never fills it in.
      EXPECT_EQ(cfg.profileStartTime(), TimePoint{});
      EXPECT_THAT(logs.messages(ERROR),
                  ElementsAre("Failed to parse config: " + c.exception + " ; line: " + line));
    }
  }

  // 0 means "not set": validation picks the start.
  Config unset;
  // The later 0 overrides the hour-ahead time, so validation places the start about 7 s out, far
  // below the hour-ahead value.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(unset.parse("PROFILE_START_TIME=" + std::to_string(now + 3600000) +
                          "\nPROFILE_START_TIME=0"));
  EXPECT_GE(unset.profileStartTime(), before + seconds(7));
  EXPECT_LT(unset.profileStartTime(), before + seconds(60));
}

// The log file comes from outside (a caller's or the daemon's text): its line in the summary
// stays one bounded line.
TEST(ConfigTest, SummaryQuotesTheLogFileBoundedAndEscaped) {
  struct Case {
    const char* name;
    std::string file;
    std::string shown;
  };
  // A 1 MiB path is cut to 256 characters, /tmp/ plus 251, and marked with an ellipsis; CR and ESC
  // print as \r and \x1b escapes, so the line holds no raw control bytes.
  const Case cases[] = {
      {"short path unchanged", "/tmp/x.json", "/tmp/x.json"},
      {"a megabyte path", "/tmp/" + std::string(1 << 20, 'p'),
       "/tmp/" + std::string(251, 'p') + "..."},
      {"control characters", "/tmp/a\rb\x1b[2J.json", "/tmp/a\\rb\\x1b[2J.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    ASSERT_TRUE(config.parse("ACTIVITIES_LOG_FILE=" + c.file));
    const std::string text = printed(config);
    // Only the first summary line is compared, through its newline.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "  Log file: " + c.shown + "\n");
  }
}

// Summary layout: the log file and buffer size always appear. A time-based trace adds the start in
// local time, the duration and the warmup, while an iteration-based one adds four iteration lines.
// Enabled activities come last, in enum order.
TEST(ConfigTest, PrintsTheSummary) {
  ScopedTimeZone zone("ABC-3");
  const std::string defaultFile = "/tmp/libtessel_activities_" + kPid + ".json";
  // A config that was never parsed prints an empty activity list, since only validation fills the
  // selection.
  EXPECT_EQ(printed(Config()), "  Log file: " + defaultFile +
                                   "\n  Max GPU buffer size: 128MB\n  Enabled activities: \n");

  Config timed;
  // 2100-01-01 00:00:00 UTC.
  ASSERT_TRUE(
      timed.parse("PROFILE_START_TIME=4102444800000\nACTIVITIES_DURATION_MSECS=1500\n"
                  "ACTIVITIES_WARMUP_PERIOD_SECS=3\nACTIVITY_TYPES=xpu_sync,kernel,cpu_op\n"
                  "ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=3\nACTIVITIES_LOG_FILE=/tmp/x.json"));
  // TZ at UTC+3 turns 00:00 UTC into 03:00; activities print in enum order whatever the order in
  // the text.
  EXPECT_EQ(printed(timed),
            "  Log file: /tmp/x.json\n"
            "  Trace start time: 2100-01-01 03:00:00\n"
            "  Trace duration: 1500ms\n"
            "  Warmup duration: 3s\n"
            "  Max GPU buffer size: 3MB\n"
            "  Enabled activities: cpu_op,kernel,xpu_sync\n");

  Config iterations;
  ASSERT_TRUE(
      iterations.parse("PROFILE_START_ITERATION=10\nACTIVITIES_ITERATIONS=5\n"
                       "ACTIVITIES_WARMUP_ITERATIONS=2\nPROFILE_START_ITERATION_ROUNDUP=4\n"
                       "ACTIVITY_TYPES=gpu_memset\nACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=0"));
  // With a start iteration, the iteration lines replace the time lines; because both the iteration
  // count and the start are given, start 10 survives roundup 4. A size of 0 MB is accepted and
  // printed.
  EXPECT_EQ(printed(iterations), "  Log file: " + defaultFile +
                                     "\n"
                                     "  Trace start Iteration: 10\n"
                                     "  Trace warmup Iterations: 2\n"
                                     "  Trace profile Iterations: 5\n"
                                     "  Trace start iteration roundup : 4\n"
                                     "  Max GPU buffer size: 0MB\n"
                                     "  Enabled activities: gpu_memset\n");

  Config defaults;
  ASSERT_TRUE(defaults.parse("ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB=2147483647"));
  const std::string text = printed(defaults);
  // 2147483647 MB prints back unchanged, matching the 64-bit byte count checked earlier.
  EXPECT_THAT(text, ::testing::HasSubstr("  Max GPU buffer size: 2147483647MB\n"));
  // The default selection, in enum order: the same 18 types validation picks.
  EXPECT_THAT(text, ::testing::EndsWith(
                        "  Enabled activities: cpu_op,user_annotation,gpu_user_annotation,"
                        "gpu_memcpy,gpu_memset,kernel,external_correlation,cuda_runtime,"
                        "cuda_driver,cpu_instant_event,python_function,overhead,zorva_runtime,"
                        "zorva_ccp_events,zorva_insight,cuda_sync,cuda_event,zorva_counters\n"));
}

// A feature configuration that knows its parent, so a clone pointing at the wrong parent
// shows in its summary.
class ParentAwareFeature : public AbstractConfig {
 public:
  // Count of live instances, so the tests can check that each owner creates and destroys its own
  // feature.
  static inline int alive = 0;

  explicit ParentAwareFeature(Config& parent, int level = 0) : parent_(parent), level_(level) {
    ++alive;
  }
  ~ParentAwareFeature() override { --alive; }

  // The clone binds to the new parent passed in, not to the original's parent_, and keeps the
  // level.
  AbstractConfig* cloneDerived(AbstractConfig& parent) const override {
    return new ParentAwareFeature(static_cast<Config&>(parent), level_);
  }
  // Claims FEATURE_LEVEL and returns false for any other key.
  bool handleOption(const std::string& name, std::string& value) override {
    if (name != "FEATURE_LEVEL") {
      return false;
    }
    level_ = toInt32(value);
    return true;
  }
  void validate(const TimePoint&) override {}
  // Prints the parent's log file, so a clone still bound to the original parent would show the
  // original's path.
  void printActivityProfilerConfig(std::ostream& s) const override {
    s << "  Feature level " << level_ << " for " << parent_.activitiesLogFile() << "\n";
  }

 private:
  // A reference, which is why cloneDerived must rebind to the new parent rather than copy this
  // one.
  Config& parent_;
  int level_;
};

// Copy construction and clone() each produce their own feature, bound to themselves. After the
// original is destroyed, both still print its summary, and reparsing the clone leaves the copy
// unchanged. Registering a factory is process-wide, hence the fresh-process guard.
TEST(ConfigFactoryTest, CopiesAndClonesAreDeep) {
  if (!test::inFreshProcess()) {
    return;
  }
  // Assignment would share the owned feature configurations.
  static_assert(!std::is_copy_assignable_v<Config>);
  Config::addConfigFactory("feature",
                           [](Config& parent) { return new ParentAwareFeature(parent); });
  auto original = std::make_unique<Config>();
  ASSERT_TRUE(
      original->parse("FEATURE_LEVEL=3\nACTIVITIES_LOG_FILE=/tmp/a.json\nACTIVITY_"
                      "TYPES=kernel\nREQUEST_TRACE_ID=r1"));
  const std::string summary = printed(*original);
  EXPECT_THAT(summary, ::testing::EndsWith("  Feature level 3 for /tmp/a.json\n"));

  std::unique_ptr<Config> clone = original->clone();
  Config copy(*original);
  // Original, clone and copy each own one feature.
  EXPECT_EQ(ParentAwareFeature::alive, 3);
  EXPECT_EQ(clone->source(), original->source());
  EXPECT_EQ(clone->parseTime(), original->parseTime());
  EXPECT_EQ(copy.parseTime(), original->parseTime());
  EXPECT_EQ(clone->requestTraceID(), "r1");
  EXPECT_EQ(clone->profileStartTime(), original->profileStartTime());
  EXPECT_NE(clone->feature("feature"), original->feature("feature"));
  // The original goes first, so a feature still pointing at it would print through a destroyed
  // parent.
  original.reset();
  EXPECT_EQ(printed(*clone), summary);
  EXPECT_EQ(printed(copy), summary);

  ASSERT_TRUE(clone->parse("FEATURE_LEVEL=4\nACTIVITIES_LOG_FILE=/tmp/b.json"));
  EXPECT_THAT(printed(*clone), ::testing::EndsWith("  Feature level 4 for /tmp/b.json\n"));
  EXPECT_EQ(printed(copy), summary);
  clone.reset();
  // Only the copy's feature remains.
  EXPECT_EQ(ParentAwareFeature::alive, 1);
}

// A second factory under an existing name is ignored. Features are created per Config and
// destroyed with it, so none outlive the temporary. The lifetime handle is non-null and the same
// object on every call.
TEST(ConfigFactoryTest, FirstRegistrationOfANameWins) {
  if (!test::inFreshProcess()) {
    return;
  }
  Config::addConfigFactory("f", [](Config& parent) { return new ParentAwareFeature(parent, 1); });
  Config::addConfigFactory("f", [](Config& parent) { return new ParentAwareFeature(parent, 2); });
  EXPECT_THAT(printed(Config()), ::testing::HasSubstr("Feature level 1"));
  EXPECT_EQ(ParentAwareFeature::alive, 0);
  const std::shared_ptr<void> handle = Config::getStaticObjectsLifetimeHandle();
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(handle, Config::getStaticObjectsLifetimeHandle());
}

// A throwing factory makes the constructor throw, and any feature already created by another
// factory is destroyed, so the count returns to 0.
TEST(ConfigFactoryTest, FailingFactoryFailsConstruction) {
  if (!test::inFreshProcess()) {
    return;
  }
  Config::addConfigFactory("a", [](Config& parent) { return new ParentAwareFeature(parent); });
  Config::addConfigFactory(
      "b", [](Config&) -> AbstractConfig* { throw std::runtime_error("no feature"); });
  EXPECT_THROW(Config(), std::runtime_error);
  EXPECT_EQ(ParentAwareFeature::alive, 0);
}

// A factory returning nullptr adds no feature; a key no one claims still parses, and the clone
// prints like the original.
TEST(ConfigFactoryTest, NullFeatureIsNotKept) {
  if (!test::inFreshProcess()) {
    return;
  }
  Config::addConfigFactory("null", [](Config&) -> AbstractConfig* { return nullptr; });
  Config cfg;
  EXPECT_EQ(cfg.feature("null"), nullptr);
  EXPECT_TRUE(cfg.parse("SOME_FEATURE_KEY=1"));
  EXPECT_EQ(printed(*cfg.clone()), printed(cfg));
}

// An empty std::function registered as a factory is still called at construction and throws
// std::bad_function_call.
TEST(ConfigFactoryTest, EmptyFactoryFailsConstruction) {
  if (!test::inFreshProcess()) {
    return;
  }
  Config::addConfigFactory("empty", nullptr);
  EXPECT_THROW(Config(), std::bad_function_call);
}

// Random and mutated texts: no crash, and every config stays usable afterwards.
class RandomConfigText {
 public:
  // The value pool mixes valid, boundary and malformed texts for every option kind, plus start
  // times outside, inside and after the 10 s window and one far-future time.
  explicit RandomConfigText(uint64_t seed) : rng_(seed) {
    const int64_t now = nowMs();
    for (std::string v : {"0",
                          "1",
                          "-1",
                          "5x",
                          "",
                          "true",
                          "FALSE",
                          "on",
                          "Yes",
                          "2147483647",
                          "2147483648",
                          "99999999999999999999",
                          "kernel,cpu_op",
                          "CPU_OP, bogus",
                          ",,,",
                          "/tmp/a.json",
                          "/tmp/../x.lx.trace.json",
                          "/var/t.json",
                          "2.5",
                          "nan",
                          "inf",
                          "-0.0",
                          "1e300",
                          "0.000001",
                          "9223372036854",
                          "9223372036855",
                          " a b ",
                          "\r",
                          "xpu_sync , hardware_counters"}) {
      values_.push_back(v);
    }
    for (int64_t t : {now - 60000, now - 9000, now + 60000, int64_t{4102444800000}}) {
      values_.push_back(std::to_string(t));
    }
  }

  // Builds 0 to 7 lines: mostly known keys with 1 in 10 unknown, a random separator and value,
  // sometimes a trailing comment or CRLF. Then up to 3 mutations replace or insert one random
  // byte, or erase 1 to 4 characters.
  std::string next() {
    std::string text;
    const int lines = pick(8);
    for (int i = 0; i < lines; ++i) {
      text += pick(10) == 0 ? kUnknownKeys[pick(std::size(kUnknownKeys))]
                            : kKeys[pick(std::size(kKeys))];
      text += kSeparators[pick(std::size(kSeparators))];
      text += values_[pick(values_.size())];
      if (pick(8) == 0) {
        text += " # note=1";
      }
      text += pick(10) == 0 ? "\r\n" : "\n";
    }
    // The non-empty check stops mutation once erasures empty the text, because pick(0) would wrap
    // n - 1 to SIZE_MAX and return a position out of range.
    for (int mutations = pick(4); mutations > 0 && !text.empty(); --mutations) {
      const size_t pos = pick(text.size());
      // The literal holds 8 characters counting the embedded \0, so indexes 0 to 7 can yield a NUL
      // byte; otherwise any of the 256 byte values is used.
      const char c = pick(3) == 0 ? "=#\n\r\t ,\0"[pick(8)] : static_cast<char>(pick(256));
      switch (pick(3)) {
        case 0:
          text[pos] = c;
          break;
        case 1:
          text.insert(text.begin() + pos, c);
          break;
        default:
          // erase clamps the count at the end of the string, so erasing near the end is fine.
          text.erase(pos, 1 + pick(4));
      }
    }
    return text;
  }

 private:
  // Every key the table test covers, so random lines mostly reach real options.
  static constexpr const char* kKeys[] = {"VERBOSE_LOG_LEVEL",
                                          "VERBOSE_LOG_MODULES",
                                          "ACTIVITIES_ENABLED",
                                          "CUPTI_PER_THREAD_BUFFER_ENABLED",
                                          "ROCPROF_PER_THREAD_BUFFER_ENABLED",
                                          "ROCPROF_DISPATCH_RECORD_WAIT_MSECS",
                                          "DEVICE_TRACING_ENABLED",
                                          "ACTIVITY_TYPES",
                                          "ACTIVITIES_LOG_FILE",
                                          "ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB",
                                          "ACTIVITIES_WARMUP_PERIOD_SECS",
                                          "ACTIVITIES_WARMUP_ITERATIONS",
                                          "ACTIVITIES_DISPLAY_CUDA_SYNC_WAIT_EVENTS",
                                          "PROFILE_REPORT_INPUT_SHAPES",
                                          "CLIENT_INTERFACE_ENABLE_OP_INPUTS_COLLECTION",
                                          "PROFILE_PROFILE_MEMORY",
                                          "PROFILE_WITH_STACK",
                                          "PYTHON_STACK_TRACE",
                                          "PROFILE_WITH_FLOPS",
                                          "PROFILE_WITH_MODULES",
                                          "ACTIVITIES_DURATION_SECS",
                                          "ACTIVITIES_DURATION_MSECS",
                                          "ACTIVITIES_ITERATIONS",
                                          "PROFILE_START_TIME",
                                          "PROFILE_START_ITERATION",
                                          "PROFILE_START_ITERATION_ROUNDUP",
                                          "ENABLE_IPC_FABRIC",
                                          "ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS",
                                          "REQUEST_TRACE_ID",
                                          "REQUEST_GROUP_TRACE_ID",
                                          "PERFORMANCE_METRICS",
                                          "PERFORMANCE_METRICS_DEVICE_ID",
                                          "PERFORMANCE_METRICS_SAMPLING_INTERVAL_MS",
                                          "PERFORMANCE_METRICS_LOOKBACK_WINDOW_MS",
                                          "PROFILE_MEMORY",
                                          "PROFILE_MEMORY_DURATION_MSECS",
                                          "CUSTOM_CONFIG",
                                          "ROCTRACER_MAX_EVENTS"};
  // Near-misses: a lowercase key, an empty key, a comment marker and a blank.
  static constexpr const char* kUnknownKeys[] = {"activity_types", "", "#", "UNKNOWN", " "};
  // Separators include none at all, a doubled = and = followed by a comment marker.
  static constexpr const char* kSeparators[] = {"=", " = ", "\t=", "==", "", "=#"};

  // Uniform index in [0, n - 1]; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Fixed seed, so every run produces the same sequence of texts and a failure can be reproduced.
  std::mt19937_64 rng_;
  std::vector<std::string> values_;
};

// Empty when the config is usable: it validates, prints and clones.
std::string unusable(Config& cfg, bool parsed, const std::string& text) {
  // An accepted parse must already have validated: a non-empty selection, a positive start time
  // and source() equal to the parsed text.
  if (parsed && (cfg.selectedActivityTypes().empty() ||
                 cfg.profileStartTime().time_since_epoch().count() <= 0 || cfg.source() != text)) {
    return "accepted but not validated";
  }
  // Validate even after a rejected parse, then require a summary that starts with the log file
  // line, lists activities and matches the clone's.
  cfg.validate(std::chrono::system_clock::now());
  const std::string summary = printed(cfg);
  if (summary.rfind("  Log file: ", 0) != 0 ||
      summary.find("  Enabled activities: ") == std::string::npos) {
    return "bad summary: " + summary;
  }
  if (printed(*cfg.clone()) != summary) {
    return "clone prints differently";
  }
  return "";
}

// Feeds 100000 seeded random texts, with on-demand mode on for every even index, and stops at the
// first unusable config, reporting the escaped text and its index.
TEST(ConfigRobustnessTest, RandomTextsLeaveUsableConfigs) {
  test::ScopedLogLevels levels;
  Logger::severityLevel_ = USDT;  // keep 100,000 bad lines off stderr
  RandomConfigText texts(20261212);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string text = texts.next();
    Config cfg;
    // Even indexes are on-demand, so the allowed-directory rule is exercised too.
    cfg.setOnDemand(i % 2 == 0);
    const bool parsed = cfg.parse(text);
    // The bool adds 1 per accepted text.
    accepted += parsed;
    const std::string problem = unusable(cfg, parsed, text);
    if (!problem.empty()) {
      ADD_FAILURE() << problem << "\ntext #" << i << ": " << ::testing::PrintToString(text);
      // Stops at the first problem so that one report is printed, not thousands.
      break;
    }
  }
  // Both outcomes must be well represented for the test to mean anything.
  EXPECT_GT(accepted, 10000);
  // Both bounds together keep the accept rate between 10% and 90%.
  EXPECT_LT(accepted, 90000);
}

}  // namespace
}  // namespace libtessel
