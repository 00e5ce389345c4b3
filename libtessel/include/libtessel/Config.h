// The complete configuration of one profiler request, and of the process-wide base
// configuration.
//
// Built with defaults, filled by AbstractConfig::parse (each successful parse ends in validate),
// adjusted by the proxy (client defaults, selected kinds) or the loader (on-demand flag), then
// cloned for the request that runs. Feature configurations come from factories registered with
// addConfigFactory and are made by every Config built afterwards.
//
// A Config has no lock: one thread builds and parses it, others only read it afterwards. The
// factory registry has its own mutex; factories run under it. isDaemonEnvVarSet reads the
// environment once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "libtessel/AbstractConfig.h"
#include "libtessel/ActivityType.h"

namespace libtessel {

inline constexpr const char* kLogVerboseLevelKey = "VERBOSE_LOG_LEVEL";
inline constexpr const char* kLogVerboseModulesKey = "VERBOSE_LOG_MODULES";
inline constexpr const char* kActivitiesEnabledKey = "ACTIVITIES_ENABLED";
inline constexpr const char* kCuptiPerThreadBufferEnabledKey = "CUPTI_PER_THREAD_BUFFER_ENABLED";
inline constexpr const char* kRocprofPerThreadBufferEnabledKey =
    "ROCPROF_PER_THREAD_BUFFER_ENABLED";
inline constexpr const char* kRocprofDispatchRecordWaitMsecsKey =
    "ROCPROF_DISPATCH_RECORD_WAIT_MSECS";
inline constexpr const char* kDeviceTracingEnabledKey = "DEVICE_TRACING_ENABLED";
inline constexpr const char* kActivityTypesKey = "ACTIVITY_TYPES";
inline constexpr const char* kActivitiesLogFileKey = "ACTIVITIES_LOG_FILE";
inline constexpr const char* kActivitiesMaxGpuBufferSizeKey = "ACTIVITIES_MAX_GPU_BUFFER_SIZE_MB";
inline constexpr const char* kActivitiesWarmupDurationSecsKey = "ACTIVITIES_WARMUP_PERIOD_SECS";
inline constexpr const char* kActivitiesWarmupIterationsKey = "ACTIVITIES_WARMUP_ITERATIONS";
inline constexpr const char* kActivitiesDisplayCudaSyncWaitEvents =
    "ACTIVITIES_DISPLAY_CUDA_SYNC_WAIT_EVENTS";
inline constexpr const char* kProfileReportInputShapes = "PROFILE_REPORT_INPUT_SHAPES";
inline constexpr const char* kClientInterfaceEnableOpInputsCollection =
    "CLIENT_INTERFACE_ENABLE_OP_INPUTS_COLLECTION";
inline constexpr const char* kProfileProfileMemory = "PROFILE_PROFILE_MEMORY";
inline constexpr const char* kProfileWithStack = "PROFILE_WITH_STACK";
inline constexpr const char* kPythonStackTrace = "PYTHON_STACK_TRACE";
inline constexpr const char* kProfileWithFlops = "PROFILE_WITH_FLOPS";
inline constexpr const char* kProfileWithModules = "PROFILE_WITH_MODULES";
inline constexpr const char* kActivitiesDurationKey = "ACTIVITIES_DURATION_SECS";
inline constexpr const char* kActivitiesDurationMsecsKey = "ACTIVITIES_DURATION_MSECS";
inline constexpr const char* kActivitiesIterationsKey = "ACTIVITIES_ITERATIONS";
inline constexpr const char* kProfileStartTimeKey = "PROFILE_START_TIME";
inline constexpr const char* kProfileStartIterationKey = "PROFILE_START_ITERATION";
inline constexpr const char* kProfileStartIterationRoundUpKey = "PROFILE_START_ITERATION_ROUNDUP";
inline constexpr const char* kEnableIpcFabricKey = "ENABLE_IPC_FABRIC";
inline constexpr const char* kOnDemandConfigUpdateIntervalSecsKey =
    "ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS";
inline constexpr const char* kRequestTraceID = "REQUEST_TRACE_ID";
inline constexpr const char* kRequestGroupTraceID = "REQUEST_GROUP_TRACE_ID";
inline constexpr const char* kPerformanceMetricsKey = "PERFORMANCE_METRICS";
inline constexpr const char* kPerformanceMetricsDeviceIdKey = "PERFORMANCE_METRICS_DEVICE_ID";
inline constexpr const char* kPerformanceMetricsSamplingIntervalMsecsKey =
    "PERFORMANCE_METRICS_SAMPLING_INTERVAL_MS";
inline constexpr const char* kPerformanceMetricsLookbackWindowMsecsKey =
    "PERFORMANCE_METRICS_LOOKBACK_WINDOW_MS";
inline constexpr const char* kProfileMemory = "PROFILE_MEMORY";
inline constexpr const char* kProfileMemoryDuration = "PROFILE_MEMORY_DURATION_MSECS";
inline constexpr const char* kCustomConfigKey = "CUSTOM_CONFIG";
inline constexpr const char* kRoctracerSetMaxEvents = "ROCTRACER_MAX_EVENTS";

inline constexpr const char* kUseDaemonEnvVar = "TESSEL_USE_DAEMON";

class Config : public AbstractConfig {
 public:
  using TimePoint = AbstractConfig::TimePoint;
  // Makes a new feature configuration for the Config being built; the Config owns it.
  using FeatureFactory = std::function<AbstractConfig*(Config&)>;

  // Every default; runs the registered feature factories (an exception from one, or an
  // empty factory, leaves the constructor).
  Config();
  // Equal in every setting, parse time and source; feature configurations are cloned.
  Config(const Config& other);
  // Feature configurations are owned: copy by construction or clone().
  Config& operator=(const Config&) = delete;
  ~Config() override;

  std::unique_ptr<Config> clone() const { return std::make_unique<Config>(*this); }

  // A Config is never a feature configuration.
  AbstractConfig* cloneDerived(AbstractConfig& /*parent*/) const override { return nullptr; }
  void setClientDefaults() override;
  bool handleOption(const std::string& name, std::string& value) override;
  void validate(const TimePoint& fallbackProfileStartTime) override;
  void printActivityProfilerConfig(std::ostream& s) const override;

  // Empties the selection, then adds each non-empty name. Throws std::invalid_argument at an
  // unknown name, keeping the names before it.
  void setActivityTypes(const std::vector<std::string>& names);
  void setSelectedActivityTypes(const std::set<ActivityType>& types) {
    s_.selectedActivityTypes = types;
  }
  void setOnDemand(bool onDemand) { s_.onDemand = onDemand; }
  // The on-demand handler re-bases or drops the start iteration of a pending request.
  void setProfileStartIteration(int32_t iteration) { s_.profileStartIteration = iteration; }
  void updateActivityProfilerRequestReceivedTime();
  std::chrono::seconds maxRequestAge() const;

  // Registers a factory used by every Config built afterwards; the first registration of a
  // name wins. Does nothing once the registry is gone at process exit.
  static void addConfigFactory(std::string name, FeatureFactory factory);
  // Keeps the factory registry alive while held; empty once the registry is gone.
  static std::shared_ptr<void> getStaticObjectsLifetimeHandle();

  int32_t verboseLogLevel() const { return s_.verboseLogLevel; }
  const std::vector<std::string>& verboseLogModules() const { return s_.verboseLogModules; }
  bool activityProfilerEnabled() const { return s_.activityProfilerEnabled; }
  bool perThreadBufferEnabled() const { return s_.perThreadBufferEnabled; }
  bool rocprofPerThreadBufferEnabled() const { return s_.rocprofPerThreadBufferEnabled; }
  std::chrono::milliseconds rocprofDispatchRecordWait() const {
    return s_.rocprofDispatchRecordWait;
  }
  bool deviceTracingEnabled() const { return s_.deviceTracingEnabled; }
  const std::set<ActivityType>& selectedActivityTypes() const { return s_.selectedActivityTypes; }
  const std::string& activitiesLogFile() const { return s_.activitiesLogFile; }
  const std::string& activitiesLogUrl() const { return s_.activitiesLogUrl; }
  bool isClientRequest() const { return s_.clientRequest; }
  bool isOnDemand() const { return s_.onDemand; }
  int64_t maxGpuBufferSize() const { return s_.maxGpuBufferSize; }
  std::chrono::seconds activitiesWarmupDuration() const { return s_.activitiesWarmupDuration; }
  int32_t activitiesWarmupIterations() const { return s_.activitiesWarmupIterations; }
  bool showSyncWaitEvents() const { return s_.showSyncWaitEvents; }
  bool reportInputShapes() const { return s_.reportInputShapes; }
  bool profileMemory() const { return s_.profileMemory; }
  bool withStack() const { return s_.withStack; }
  bool withFlops() const { return s_.withFlops; }
  bool withModules() const { return s_.withModules; }
  std::chrono::milliseconds activitiesDuration() const { return s_.activitiesDuration; }
  int32_t activitiesRunIterations() const { return s_.activitiesRunIterations; }
  TimePoint requestReceivedTime() const { return s_.requestReceivedTime; }
  TimePoint profileStartTime() const { return s_.profileStartTime; }
  int32_t profileStartIteration() const { return s_.profileStartIteration; }
  int32_t profileStartIterationRoundUp() const { return s_.profileStartIterationRoundUp; }
  bool ipcFabricEnabled() const { return s_.ipcFabricEnabled; }
  std::chrono::seconds onDemandConfigUpdateInterval() const {
    return s_.onDemandConfigUpdateInterval;
  }
  const std::string& requestTraceID() const { return s_.requestTraceID; }
  const std::string& requestGroupTraceID() const { return s_.requestGroupTraceID; }
  const std::vector<std::string>& performanceMetrics() const { return s_.performanceMetrics; }
  int32_t performanceMetricsDeviceId() const { return s_.performanceMetricsDeviceId; }
  std::optional<std::chrono::nanoseconds> performanceMetricsSamplingInterval() const {
    return s_.performanceMetricsSamplingInterval;
  }
  std::chrono::nanoseconds performanceMetricsLookbackWindow() const {
    return s_.performanceMetricsLookbackWindow;
  }
  bool memoryProfilerEnabled() const { return s_.memoryProfilerEnabled; }
  std::chrono::milliseconds memoryProfilerDuration() const {
    return std::chrono::milliseconds(s_.memoryProfilerDurationMs);
  }
  const std::string& customConfig() const { return s_.customConfig; }
  int32_t maxGpuEvents() const { return s_.maxGpuEvents; }

 private:
  // Kept together so that copying a Config cannot miss one.
  struct Settings {
    int32_t verboseLogLevel = -1;
    std::vector<std::string> verboseLogModules;
    bool activityProfilerEnabled = true;
    bool perThreadBufferEnabled = false;
    bool rocprofPerThreadBufferEnabled = false;
    std::chrono::milliseconds rocprofDispatchRecordWait{20};
    bool deviceTracingEnabled = true;
    std::set<ActivityType> selectedActivityTypes;
    std::string activitiesLogFile;
    std::string activitiesLogUrl;
    bool clientRequest = false;
    bool onDemand = false;
    int64_t maxGpuBufferSize = 128 * 1024 * 1024;
    std::chrono::seconds activitiesWarmupDuration{5};
    int32_t activitiesWarmupIterations = 0;
    bool showSyncWaitEvents = true;
    bool reportInputShapes = false;
    bool profileMemory = false;
    bool withStack = false;
    bool withFlops = false;
    bool withModules = false;
    std::chrono::milliseconds activitiesDuration{500};
    int32_t activitiesRunIterations = 0;
    TimePoint requestReceivedTime{};
    TimePoint profileStartTime{};
    int32_t profileStartIteration = -1;
    int32_t profileStartIterationRoundUp = -1;
    bool ipcFabricEnabled = false;
    std::chrono::seconds onDemandConfigUpdateInterval{5};
    std::string requestTraceID;
    std::string requestGroupTraceID;
    std::vector<std::string> performanceMetrics;
    int32_t performanceMetricsDeviceId = -1;
    std::optional<std::chrono::nanoseconds> performanceMetricsSamplingInterval;
    std::chrono::nanoseconds performanceMetricsLookbackWindow{1000000000};
    bool memoryProfilerEnabled = false;
    int32_t memoryProfilerDurationMs = 1000;
    std::string customConfig;
    int32_t maxGpuEvents = 5000000;
  };

  void handleActivitiesLogFile(const std::string& value);
  void handleProfileStartTime(const std::string& value);

  Settings s_;
};

// True when TESSEL_USE_DAEMON exists in the environment, whatever its value; read once.
bool isDaemonEnvVarSet();

// Process-wide flags, initially false and true.
bool& get_perfetto_trace_enabled();
bool& get_perfetto_packet_compression_enabled();

}  // namespace libtessel
