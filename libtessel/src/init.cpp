#include "libtessel/init.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "ActivityProfilerProxy.h"
#include "ConfigLoader.h"
#include "DaemonConfigLoader.h"
#include "ForkGuard.h"
#include "Logger.h"
#include "RocprofLogger.h"
#include "libtessel/Config.h"
#include "libtessel/libtessel.h"

namespace libtessel {
namespace {

// strtol in base 10, clamped to the severity's 32-bit range so that a huge
// level still silences everything; a text without digits gives 0.
int32_t parseLogLevel(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

// Serialises installation, so that concurrent first calls install one proxy.
std::mutex& initMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace
}  // namespace libtessel

using namespace libtessel;

extern "C" {

void libtessel_init(bool cpuOnly, bool /*logOnError*/) {
  // A forked child is not profiled.
  if (inForkedChild()) {
    return;
  }
  if (const char* level = std::getenv("TESSEL_LOG_LEVEL")) {
    Logger::severityLevel_ = parseLogLevel(level);
  }
  LibtesselApi& libtesselApi = api();
  bool installed = false;
  bool haveProfiler = false;
  {
    std::lock_guard<std::mutex> guard(initMutex());
    if (libtesselApi.activityProfiler() == nullptr) {
      if (isDaemonEnvVarSet() && !ConfigLoader::hasDaemonConfigLoaderFactory()) {
        LOG(INFO) << "Registering daemon config loader, cpuOnly = " << (cpuOnly ? 1 : 0);
        DaemonConfigLoader::registerFactory();
      }
      if (!cpuOnly) {
        RocprofLogger::ensureRegistered();
      }
      libtesselApi.setActivityProfiler(
          std::make_unique<ActivityProfilerProxy>(cpuOnly, libtesselApi.configLoader()));
      installed = true;
    }
    haveProfiler = libtesselApi.activityProfiler() != nullptr;
  }
  // Outside the lock: the client's init is the framework's code and may call
  // back into us.
  if (installed) {
    libtesselApi.initClientIfRegistered();
  }
  if (isDaemonEnvVarSet()) {
    if (haveProfiler) {
      libtesselApi.initProfilerIfRegistered();
    }
    VLOG(0) << "libtessel profilers activated";
  }
}

int InitializeInjection() {
  if (inForkedChild()) {
    return 1;
  }
  LOG(INFO) << "Injection mode: Initializing libtessel";
  libtessel_init(false, true);
  if (api().activityProfiler() != nullptr) {
    api().initProfilerIfRegistered();
  }
  return 1;
}

bool hasTestEnvVar() {
  for (const char* name : {"GTEST_OUTPUT", "QV_TEST", "LANTHE_TEST", "RUNWARDEN"}) {
    if (std::getenv(name) != nullptr) {
      return true;
    }
  }
  return false;
}

void suppressLibtesselLogMessages() {
  const char* level = std::getenv("TESSEL_LOG_LEVEL");
  if (!hasTestEnvVar() && (level == nullptr || *level == '\0')) {
    Logger::severityLevel_ = ERROR;
  }
}

}  // extern "C"
