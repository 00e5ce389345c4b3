/*
 * Config holds the activity profiler settings in `s_`. handleOption fills them one key/value pair
 * at a time, and validate then completes them. Each new Config runs every factory registered with
 * addConfigFactory to add its features, while a copy clones the features of its source instead.
 * Several keys also stamp requestReceivedTime with parseTime(). For on-demand configs, the log
 * file must sit under an allowed directory, and rejected paths are reported through
 * BadLineReports. printActivityProfilerConfig writes out the settled values.
 */
#include "libtessel/Config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ConfigLineReports.h"
#include "Logger.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Used both ways: handleOption multiplies by it to turn the megabytes given into bytes, and the
// printout divides by it to turn them back.
constexpr int64_t kBytesPerMB = 1024 * 1024;
// A start time older than now minus this is refused by handleProfileStartTime; maxRequestAge
// reports the same value.
constexpr seconds kMaxRequestAge{10};
// Beyond this many milliseconds since the epoch the start time overflows 64-bit nanoseconds.
constexpr int64_t kMaxProfileStartTimeMs = INT64_MAX / 1000000;

// The map keeps names sorted, so the constructor adds features in name order.
struct FactoryMap {
  std::mutex mutex;
  std::map<std::string, Config::FeatureFactory> factories;  // guarded by mutex
};

// The registry dies at exit with `registry`; the weak handle is never destroyed, so callers
// after that (or holders of a lifetime handle) find out whether it is still there.
std::shared_ptr<FactoryMap> configFactories() {
  static std::shared_ptr<FactoryMap> registry = std::make_shared<FactoryMap>();
  static const auto* weak = new std::weak_ptr<FactoryMap>(registry);
  // While a caller holds the returned pointer, the map stays alive even if the static `registry`
  // has been destroyed.
  return weak->lock();
}

// Milliseconds as text to nanoseconds; absent for anything unusable, below 1 ns or too large.
std::optional<nanoseconds> parseMilliseconds(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Reset so that an ERANGE left by an earlier call is not taken for this one.
  errno = 0;
  const double ms = std::strtod(begin, &end);
  // The end check rejects trailing text such as "5ms"; strtod skips leading whitespace, so " 5" is
  // accepted; "nan" and "inf" fail isfinite.
  if (errno == ERANGE || end == begin || end != begin + text.size() || !std::isfinite(ms)) {
    return std::nullopt;
  }
  const double ns = ms * 1e6;
  // 9223372036854775808.0 is 2^63, the first value an int64 cannot hold. Example: "0.5" gives
  // 500000 ns, while "0.0000001" gives 0.1 ns and is refused; negative values fail too.
  if (ns < 1.0 || ns >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return nanoseconds(static_cast<int64_t>(ns));
}

// Never destroyed: the config loader's thread parses daemon requests until the
// process-wide loader is torn down, after statics made later than it are gone.
const std::string& allowedOnDemandTraceDir() {
  // The lambda runs once, at the first call, so later changes to the variable are ignored. A
  // trailing slash is added so the prefix check matches whole directories: "/data/traces" becomes
  // "/data/traces/", and then "/data/traces2/x" does not pass.
  static const std::string* const dir = new std::string([] {
    const char* env = std::getenv("TESSEL_ONDEMAND_TRACE_DIR");
    if (env == nullptr || *env == '\0') {
      return std::string("/tmp/");
    }
    std::string d = env;
    if (d.back() != '/') {
      d += '/';
    }
    return d;
  }());
  return *dir;
}

// Truncated to whole seconds before conversion; used only for formatting times in messages.
std::tm localTime(AbstractConfig::TimePoint t) {
  const time_t secs = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  get_local_time(&secs, &tm);
  return tm;
}

}  // namespace

bool isDaemonEnvVarSet() {
  // Read once, at the first call; later changes to the environment do not change the result.
  static const bool set = std::getenv(kUseDaemonEnvVar) != nullptr;
  return set;
}

// Callers read and set the flag through the returned reference; it starts off.
bool& get_perfetto_trace_enabled() {
  static bool enabled = false;
  return enabled;
}

// Same pattern as above, but the flag starts on.
bool& get_perfetto_packet_compression_enabled() {
  static bool enabled = true;
  return enabled;
}

Config::Config() {
  // The process id in the default name keeps processes from writing the same file.
  s_.activitiesLogFile = fmt::format("/tmp/libtessel_activities_{}.json", processId(true));
  s_.activitiesLogUrl = fmt::format("file://{}", s_.activitiesLogFile);
  // No features are added once the registry is gone at exit. The registry lock is held while each
  // factory runs, so a factory must not call addConfigFactory.
  if (auto registry = configFactories()) {
    std::lock_guard<std::mutex> lock(registry->mutex);
    for (const auto& [name, factory] : registry->factories) {
      addFeature(name, factory(*this));
    }
  }
  // The default comes from the daemon environment variable; a later ENABLE_IPC_FABRIC key
  // overrides it.
  s_.ipcFabricEnabled = isDaemonEnvVarSet();
}

// Features are cloned rather than made by the factories, so the copy carries the source's feature
// state.
Config::Config(const Config& other) : AbstractConfig(other), s_(other.s_) {
  other.cloneFeaturesInto(*this);
}

Config::~Config() = default;

void Config::addConfigFactory(std::string name, FeatureFactory factory) {
  if (auto registry = configFactories()) {
    std::lock_guard<std::mutex> lock(registry->mutex);
    // try_emplace keeps the first factory registered under a name; a later one with the same name
    // is dropped.
    registry->factories.try_emplace(std::move(name), std::move(factory));
  }
}

std::shared_ptr<void> Config::getStaticObjectsLifetimeHandle() { return configFactories(); }

void Config::setClientDefaults() {
  AbstractConfig::setClientDefaults();
  s_.clientRequest = true;
}

void Config::setActivityTypes(const std::vector<std::string>& names) {
  // Each call replaces the previous selection. Empty names, as "a,,b" produces, are skipped; if
  // all are empty, validate later fills in the defaults.
  s_.selectedActivityTypes.clear();
  for (const auto& name : names) {
    if (!name.empty()) {
      s_.selectedActivityTypes.insert(toActivityType(name));
    }
  }
}

void Config::updateActivityProfilerRequestReceivedTime() {
  s_.requestReceivedTime = std::chrono::system_clock::now();
}

std::chrono::seconds Config::maxRequestAge() const { return kMaxRequestAge; }

// Returns false for a key it does not know, leaving `s_` untouched. When a key is given twice, the
// later line wins.
bool Config::handleOption(const std::string& name, std::string& value) {
  if (name == kActivitiesDurationKey) {
    s_.activitiesDuration = seconds(toInt32(value));
    s_.requestReceivedTime = parseTime();
  } else if (name == kActivityTypesKey) {
    // The list is lowercased before splitting and trimming, so type names match in any case.
    setActivityTypes(splitAndTrim(toLower(value), ','));
  } else if (name == kActivitiesDurationMsecsKey) {
    s_.activitiesDuration = milliseconds(toInt32(value));
    s_.requestReceivedTime = parseTime();
  } else if (name == kActivitiesIterationsKey) {
    s_.activitiesRunIterations = toInt32(value);
    s_.requestReceivedTime = parseTime();
  } else if (name == kLogVerboseLevelKey) {
    s_.verboseLogLevel = toInt32(value);
  } else if (name == kLogVerboseModulesKey) {
    s_.verboseLogModules = splitAndTrim(value, ',');
  } else if (name == kActivitiesEnabledKey) {
    s_.activityProfilerEnabled = toBool(value);
  } else if (name == kCuptiPerThreadBufferEnabledKey) {
    s_.perThreadBufferEnabled = toBool(value);
  } else if (name == kRocprofPerThreadBufferEnabledKey) {
    s_.rocprofPerThreadBufferEnabled = toBool(value);
  } else if (name == kRocprofDispatchRecordWaitMsecsKey) {
    s_.rocprofDispatchRecordWait = milliseconds(toInt32(value));
  } else if (name == kDeviceTracingEnabledKey) {
    s_.deviceTracingEnabled = toBool(value);
  } else if (name == kPerformanceMetricsKey) {
    s_.performanceMetrics = splitAndTrim(value, ',');
  } else if (name == kPerformanceMetricsDeviceIdKey) {
    s_.performanceMetricsDeviceId = toInt32(value);
  } else if (name == kPerformanceMetricsSamplingIntervalMsecsKey) {
    // An unusable value is ignored silently and the previous interval stays.
    if (auto ns = parseMilliseconds(value)) {
      s_.performanceMetricsSamplingInterval = *ns;
    }
  } else if (name == kPerformanceMetricsLookbackWindowMsecsKey) {
    if (auto ns = parseMilliseconds(value)) {
      s_.performanceMetricsLookbackWindow = *ns;
    }
  } else if (name == kProfileMemory) {
    s_.memoryProfilerEnabled = toBool(value);
    if (s_.memoryProfilerEnabled) {
      // Only the file path changes; activitiesLogUrl keeps its earlier value. A later log-file key
      // still overrides this path.
      s_.activitiesLogFile = fmt::format("/tmp/memory_snapshot_{}.pickle", processId(true));
    }
  } else if (name == kProfileMemoryDuration) {
    s_.memoryProfilerDurationMs = toInt32(value);
  } else if (name == kActivitiesLogFileKey) {
    handleActivitiesLogFile(value);
  } else if (name == kActivitiesMaxGpuBufferSizeKey) {
    // Widened to int64 before multiplying, so 4096 MB becomes 4294967296 bytes without 32-bit
    // overflow.
    s_.maxGpuBufferSize = int64_t{toInt32(value)} * kBytesPerMB;
  } else if (name == kActivitiesWarmupDurationSecsKey) {
    s_.activitiesWarmupDuration = seconds(toInt32(value));
  } else if (name == kActivitiesWarmupIterationsKey) {
    s_.activitiesWarmupIterations = toInt32(value);
  } else if (name == kActivitiesDisplayCudaSyncWaitEvents) {
    s_.showSyncWaitEvents = toBool(value);
  } else if (name == kRequestTraceID) {
    s_.requestTraceID = value;
  } else if (name == kRequestGroupTraceID) {
    s_.requestGroupTraceID = value;
  } else if (name == kRoctracerSetMaxEvents) {
    s_.maxGpuEvents = toInt32(value);
  } else if (name == kProfileReportInputShapes ||
             name == kClientInterfaceEnableOpInputsCollection) {
    // Both keys set the same field, so whichever is parsed last wins; the same holds for withStack
    // below.
    s_.reportInputShapes = toBool(value);
  } else if (name == kProfileProfileMemory) {
    s_.profileMemory = toBool(value);
  } else if (name == kProfileWithStack || name == kPythonStackTrace) {
    s_.withStack = toBool(value);
  } else if (name == kProfileWithFlops) {
    s_.withFlops = toBool(value);
  } else if (name == kProfileWithModules) {
    s_.withModules = toBool(value);
  } else if (name == kProfileStartTimeKey) {
    handleProfileStartTime(value);
  } else if (name == kProfileStartIterationKey) {
    s_.profileStartIteration = toInt32(value);
  } else if (name == kProfileStartIterationRoundUpKey) {
    s_.profileStartIterationRoundUp = toInt32(value);
  } else if (name == kEnableIpcFabricKey) {
    s_.ipcFabricEnabled = toBool(value);
  } else if (name == kOnDemandConfigUpdateIntervalSecsKey) {
    s_.onDemandConfigUpdateInterval = seconds(toInt32(value));
  } else if (name == kCustomConfigKey) {
    s_.customConfig = value;
  } else {
    return false;
  }
  return true;
}

void Config::handleActivitiesLogFile(const std::string& value) {
  // Checked only for on-demand configs. With the default directory, "/tmp/t.json" passes, while
  // "/tmp/a/../../etc/x" is refused for its "..". A refused value keeps the earlier path and URL
  // but still stamps the request time.
  if (s_.onDemand) {
    const std::string& dir = allowedOnDemandTraceDir();
    if (value.compare(0, dir.size(), dir) != 0 || value.find("..") != std::string::npos) {
      if (detail::BadLineReports::admit(detail::BadLineReports::Kind::kLogFileOutsideAllowedDir)) {
        LOG(WARNING) << "Ignoring on-demand " << kActivitiesLogFileKey
                     << " outside allowed directory " << dir << ": "
                     << detail::quoteConfigLine(value) << " (trace will use the default path)";
      }
      s_.requestReceivedTime = parseTime();
      return;
    }
  }
  s_.activitiesLogFile = value;
  s_.activitiesLogUrl = fmt::format("file://{}", value);
  // The URL names this process's file; the setting keeps the path as configured.
  static constexpr std::pair<const char*, const char*> kSuffixes[] = {
      {".lx.trace.json", "_{}.lx.trace.json"}, {".json", "_{}.json"}};
  for (const auto& [suffix, replacement] : kSuffixes) {
    const auto pos = s_.activitiesLogUrl.find(suffix);
    if (pos != std::string::npos) {
      s_.activitiesLogUrl.replace(pos, std::char_traits<char>::length(suffix),
                                  fmt::format(fmt::runtime(replacement), processId(true)));
      break;
    }
  }
  s_.requestReceivedTime = parseTime();
}

void Config::handleProfileStartTime(const std::string& value) {
  // Negative values pass the range check but then fall before the epoch, so the age check below
  // refuses them.
  const int64_t ms = toInt64(value);
  if (ms > kMaxProfileStartTimeMs) {
    throw std::invalid_argument(
        fmt::format("Invalid argument: {} - expected range [0, {}]", ms, kMaxProfileStartTimeMs));
  }
  // Zero clears the time back to the epoch, which validate treats as unset and replaces.
  if (ms == 0) {
    s_.profileStartTime = TimePoint{};
    return;
  }
  const TimePoint startTime{milliseconds(ms)};
  // Only the past is bounded: a start time any distance in the future is accepted.
  if (std::chrono::system_clock::now() - startTime > kMaxRequestAge) {
    throw std::invalid_argument(
        fmt::format("Invalid {}: {:%H:%M:%S} - start time is more than {}s in the past",
                    kProfileStartTimeKey, localTime(startTime), kMaxRequestAge.count()));
  }
  s_.profileStartTime = startTime;
}

void Config::validate(const TimePoint& fallbackProfileStartTime) {
  // Example: with a warmup of 5 s, the start becomes the fallback time plus 7 s.
  if (s_.profileStartTime.time_since_epoch().count() <= 0) {
    VLOG(0) << "No explicit timestamp has been set. "
            << "Defaulting it to now + activitiesWarmupDuration with a buffer of double the "
               "period of the monitoring thread.";
    s_.profileStartTime = fallbackProfileStartTime + s_.activitiesWarmupDuration + seconds(2);
  }

  // A round-up of 0 is turned into -1, which the positive checks below and in the printout treat
  // as off.
  if (s_.profileStartIterationRoundUp == 0) {
    LOG(WARNING) << "Profiler start iteration round up should be >= 1.";
    s_.profileStartIterationRoundUp = -1;
  } else if (s_.profileStartIterationRoundUp > 0 &&
             (s_.profileStartIteration < 0 || s_.activitiesRunIterations < 1)) {
    VLOG(0) << "Setting profiler start iteration to 0 so this config is "
            << "triggered via iteration count.";
    s_.profileStartIteration = 0;
  }

  // This also covers a selection that came out empty because every listed name was empty.
  if (s_.selectedActivityTypes.empty()) {
    for (ActivityType t : defaultActivityTypes()) {
      s_.selectedActivityTypes.insert(t);
    }
  }

  // Runs last, so it sees the start time, iterations and activity types as settled above.
  setActivityDependentConfig();
}

void Config::printActivityProfilerConfig(std::ostream& s) const {
  s << fmt::format("  Log file: {}\n", detail::quoteConfigLine(s_.activitiesLogFile));
  // Iteration settings take precedence; with neither a start iteration nor a start time, no start
  // line is written.
  if (s_.profileStartIteration >= 0 && s_.activitiesRunIterations >= 1) {
    s << fmt::format(
        "  Trace start Iteration: {}\n  Trace warmup Iterations: {}\n"
        "  Trace profile Iterations: {}\n",
        s_.profileStartIteration, s_.activitiesWarmupIterations, s_.activitiesRunIterations);
    if (s_.profileStartIterationRoundUp > 0) {
      s << fmt::format("  Trace start iteration roundup : {}\n", s_.profileStartIterationRoundUp);
    }
  } else if (s_.profileStartTime.time_since_epoch().count() > 0) {
    s << fmt::format(
        "  Trace start time: {:%Y-%m-%d %H:%M:%S}\n  Trace duration: {}ms\n"
        "  Warmup duration: {}s\n",
        localTime(s_.profileStartTime), s_.activitiesDuration.count(),
        s_.activitiesWarmupDuration.count());
  }
  // For example, 268435456 bytes prints as "256MB"; fractions of a megabyte are rounded by the
  // format.
  s << fmt::format("  Max GPU buffer size: {:.0f}MB\n",
                   static_cast<double>(s_.maxGpuBufferSize) / kBytesPerMB);
  s << "  Enabled activities: ";
  // Starts empty, so the list has no leading comma.
  const char* separator = "";
  for (ActivityType t : s_.selectedActivityTypes) {
    s << separator << toString(t);
    separator = ",";
  }
  s << "\n";
  AbstractConfig::printActivityProfilerConfig(s);
}

}  // namespace libtessel
