/*
 * Forwards each profiler call to a controller that init creates once through a factory and
 * publishes through an atomic pointer. Until then, calls see a null pointer and either do nothing
 * or warn once. Child profilers registered early wait in a list that init drains into the
 * controller before publishing it. scheduleTrace parses text for the asynchronous path, while
 * prepareTrace builds a Config and prepares the trace synchronously.
 */
#include "ActivityProfilerProxy.h"

#include <chrono>
#include <utility>

#include "ConfigLineReports.h"
#include "Logger.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

namespace {

// The factory that the two-argument constructor installs.
std::unique_ptr<ActivityProfilerController> makeController(ConfigLoader& loader, bool cpuOnly) {
  return std::make_unique<ActivityProfilerController>(loader, cpuOnly);
}

// Once per process: a request made before init is dropped, and the application would
// otherwise never learn why it gets no trace.
void warnNotInitialized() {
  static std::atomic<bool> warned{false};
  // The relaxed load skips the atomic exchange once a warning has been written; the exchange lets
  // only the first of several racing callers log.
  if (!warned.load(std::memory_order_relaxed) && !warned.exchange(true)) {
    LOG(WARNING) << "Profiler not initialized; call libtessel::api().initProfilerIfRegistered() "
                    "first";
  }
}

}  // namespace

ActivityProfilerProxy::ActivityProfilerProxy(bool cpuOnly, ConfigLoader& configLoader)
    : ActivityProfilerProxy(cpuOnly, configLoader, makeController) {}

ActivityProfilerProxy::ActivityProfilerProxy(bool cpuOnly, ConfigLoader& configLoader,
                                             ControllerFactory factory)
    : cpuOnly_(cpuOnly), configLoader_(configLoader), controllerFactory_(std::move(factory)) {}

// Before init the pointer is null, and deleting null does nothing.
ActivityProfilerProxy::~ActivityProfilerProxy() { delete controller_.exchange(nullptr); }

void ActivityProfilerProxy::init() {
  // Tested before locking, since a parent thread may have held initMutex_ at the fork.
  if (inForkedChild()) {
    return;
  }
  std::lock_guard<std::mutex> guard(initMutex_);
  // A second init, or one that lost the race for the mutex, finds the controller and keeps it.
  if (controller() != nullptr) {
    return;
  }
  // If the factory throws, nothing has been moved out of earlyChildren_, so a later init can still
  // hand them over.
  std::unique_ptr<ActivityProfilerController> controller =
      controllerFactory_(configLoader_, cpuOnly_);
  // Before publishing, so that no later registration overtakes the early ones.
  for (auto& child : earlyChildren_) {
    controller->addChildActivityProfiler(std::move(child));
  }
  earlyChildren_.clear();
  // The release store pairs with the acquire load in controller(): a reader that sees the pointer
  // also sees the children added above.
  controller_.store(controller.release(), std::memory_order_release);
}

bool ActivityProfilerProxy::isInitialized() { return controller() != nullptr; }

bool ActivityProfilerProxy::isActive() {
  auto* c = controller();
  return c != nullptr && c->isActive();
}

bool ActivityProfilerProxy::isStopped() const {
  auto* c = controller();
  return c != nullptr && c->isStopped();
}

void ActivityProfilerProxy::scheduleTrace(const std::string& configStr) {
  if (inForkedChild()) {
    return;
  }
  resetTLS();
  Config config;
  if (!config.parse(configStr)) {
    LOG(WARNING) << "Failed to parse config : " << detail::quoteConfigLine(configStr);
  }
  // The overload tests for a forked child again because it can also be called directly.
  scheduleTrace(config);
}

void ActivityProfilerProxy::scheduleTrace(const Config& config) {
  if (inForkedChild()) {
    return;
  }
  if (auto* c = controller()) {
    c->asyncScheduleTrace(config);
  } else {
    warnNotInitialized();
  }
}

void ActivityProfilerProxy::step() {
  if (auto* c = controller()) {
    c->asyncStep();
  }
}

void ActivityProfilerProxy::prepareTrace(const std::set<ActivityType>& activityTypes,
                                         const std::string& configStr) {
  if (inForkedChild()) {
    return;
  }
  Config config;
  // Empty text is not parsed at all, so the Config starts from its defaults.
  if (!configStr.empty() && !config.parse(configStr)) {
    LOG(WARNING) << "Failed to parse config : " << detail::quoteConfigLine(configStr);
  }
  // The base file is applied last, so its keys win over the caller's.
  const std::string baseConfig = configLoader_.getConfString();
  if (!baseConfig.empty()) {
    config.parse(baseConfig);
  }
  config.setClientDefaults();
  config.setSelectedActivityTypes(activityTypes);
  // Only a request with no caller text is validated here, against the current system time in
  // nanoseconds.
  if (configStr.empty()) {
    config.validate(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  }
  if (auto* c = controller()) {
    c->syncPrepareTrace(config);
  } else {
    warnNotInitialized();
  }
}

void ActivityProfilerProxy::toggleCollectionDynamic(const bool enable) {
  if (auto* c = controller()) {
    c->syncToggleCollectionDynamic(enable);
  }
}

void ActivityProfilerProxy::stopCollection() {
  if (auto* c = controller()) {
    c->syncStopCollection();
  }
}

void ActivityProfilerProxy::startTrace() {
  if (auto* c = controller()) {
    c->syncStartTrace();
  } else if (!inForkedChild()) {
    warnNotInitialized();
  }
}

std::unique_ptr<ActivityTraceInterface> ActivityProfilerProxy::stopTrace() {
  if (auto* c = controller()) {
    return c->syncStopTrace();
  }
  if (!inForkedChild()) {
    warnNotInitialized();
  }
  // Null means no trace, either before init or in a forked child.
  return nullptr;
}

void ActivityProfilerProxy::pushCorrelationId(uint64_t id) {
  if (auto* c = controller()) {
    c->pushCorrelationId(id);
  }
}

void ActivityProfilerProxy::popCorrelationId() {
  if (auto* c = controller()) {
    c->popCorrelationId();
  }
}

void ActivityProfilerProxy::transferCpuTrace(std::unique_ptr<CpuTraceBuffer> traceBuffer) {
  if (auto* c = controller()) {
    c->transferCpuTrace(std::move(traceBuffer));
  }
}

void ActivityProfilerProxy::pushUserCorrelationId(uint64_t id) {
  if (auto* c = controller()) {
    c->pushUserCorrelationId(id);
  }
}

void ActivityProfilerProxy::popUserCorrelationId() {
  if (auto* c = controller()) {
    c->popUserCorrelationId();
  }
}

void ActivityProfilerProxy::recordThreadInfo() {
  if (auto* c = controller()) {
    c->recordThreadInfo();
  }
}

void ActivityProfilerProxy::addMetadata(const std::string& key, const std::string& value) {
  if (auto* c = controller()) {
    c->addMetadata(key, value);
  }
}

void ActivityProfilerProxy::addChildActivityProfiler(std::unique_ptr<IActivityProfiler> profiler) {
  if (inForkedChild()) {
    return;
  }
  // Once the controller is published, registration takes no lock.
  if (auto* c = controller()) {
    c->addChildActivityProfiler(std::move(profiler));
    return;
  }
  // Under initMutex_, init cannot publish between the check below and the push, so each profiler
  // is either handed over by init or added directly, never lost.
  std::unique_lock<std::mutex> guard(initMutex_);
  if (auto* c = controller()) {
    // Unlocked before the call, so the controller's registration runs without initMutex_ held.
    guard.unlock();
    c->addChildActivityProfiler(std::move(profiler));
    return;
  }
  earlyChildren_.push_back(std::move(profiler));
}

void ActivityProfilerProxy::stopThreads(std::chrono::steady_clock::time_point deadline) {
  // Before init there are no threads to stop, so repeated or early calls do nothing.
  auto* c = controller();
  if (c == nullptr) {
    return;
  }
  // An exit inside a log observer: the caller may hold any lock under which records are made.
  if (Logger::observerRunningHere()) {
    c->abandonThreads();
  } else {
    c->stopThreads(deadline);
  }
}

void ActivityProfilerProxy::abandonThreads() {
  if (auto* c = controller()) {
    c->abandonThreads();
  }
}

void ActivityProfilerProxy::logInvariantViolation(const std::string& profileId,
                                                  const std::string& assertion,
                                                  const std::string& error,
                                                  const std::string& groupProfileId) {
  if (auto* c = controller()) {
    c->logInvariantViolation(profileId, assertion, error, groupProfileId);
  }
}

}  // namespace libtessel
