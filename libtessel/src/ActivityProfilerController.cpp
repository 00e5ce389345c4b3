#include "ActivityProfilerController.h"

#include <utility>

#include "Logger.h"
#include "RocmActivityProfiler.h"
#include "RocprofActivityApi.h"
#include "libtessel/ThreadUtil.h"
#include "output_json.h"

namespace libtessel {

namespace {

constexpr const char* kProfilerBusy = "Ignored request - profiler busy";

struct LoggerCollectorList {
  std::mutex mutex;
  std::vector<std::shared_ptr<LoggerCollector>> collectors;  // guarded by mutex
};

// Both registries are never destroyed: threads still inside the library at exit use them.
LoggerCollectorList& loggerCollectors() {
  static auto* const list = new LoggerCollectorList();
  return *list;
}

// Shared so that replacing the logger never destroys one that another thread is calling.
struct InvariantViolationsLoggerSlot {
  std::mutex mutex;
  std::shared_ptr<InvariantViolationsLogger> logger;  // guarded by mutex
};

InvariantViolationsLoggerSlot& invariantViolationsLoggerFactory() {
  static auto* const slot = new InvariantViolationsLoggerSlot();
  return *slot;
}

void logRequestCancellation(const Config& config, const std::string& message) {
  Logger::writeStageCancellation(config.requestTraceID(), config.requestGroupTraceID(), message);
  LOG(WARNING) << message;
}

}  // namespace

ActivityProfilerController::ActivityProfilerController(ConfigLoader& configLoader, bool cpuOnly)
    : configLoader_(configLoader) {
  construct(
      [cpuOnly] {
        return std::make_unique<RocmActivityProfiler>(RocprofActivityApi::singleton(), cpuOnly);
      },
      {});
}

ActivityProfilerController::ActivityProfilerController(
    ConfigLoader& configLoader, std::unique_ptr<GenericActivityProfiler> profiler,
    AsyncActivityProfilerHandler::Timing asyncTiming)
    : configLoader_(configLoader) {
  construct([&profiler] { return std::move(profiler); }, std::move(asyncTiming));
}

void ActivityProfilerController::construct(
    const std::function<std::unique_ptr<GenericActivityProfiler>()>& makeProfiler,
    AsyncActivityProfilerHandler::Timing asyncTiming) {
  try {
    // Every trace of the process is relative to the base time fixed here.
    ChromeTraceBaseTime::singleton().get();
    loggerCollectors_ = getLoggerCollectors();
    for (const auto& collector : loggerCollectors_) {
      Logger::addLoggerObserver(collector.get());
    }
    profiler_ = makeProfiler();
    syncHandler_ = std::make_unique<SyncActivityProfilerHandler>(*profiler_);
    asyncHandler_ =
        std::make_unique<AsyncActivityProfilerHandler>(*profiler_, std::move(asyncTiming));
    // Last: from here on the loader thread may call us.
    configLoader_.addHandler(ConfigLoader::ConfigKind::ActivityProfiler, this);
  } catch (...) {
    // The loader may hold us even though addHandler threw (its thread failed to start).
    tearDown();
    throw;
  }
}

ActivityProfilerController::~ActivityProfilerController() { tearDown(); }

void ActivityProfilerController::tearDown() {
  // Not under mutex_: the loader calls us with its handler lock held, which comes first.
  configLoader_.removeHandler(ConfigLoader::ConfigKind::ActivityProfiler, this);
  for (const auto& collector : loggerCollectors_) {
    Logger::removeLoggerObserver(collector.get());
  }
  asyncHandler_.reset();
  syncHandler_.reset();
  loggerCollectors_.clear();
  profiler_.reset();
}

bool ActivityProfilerController::isActive() {
  return syncHandler_->isActive() || asyncHandler_->state() != RunloopState::WaitForRequest;
}

bool ActivityProfilerController::isStopped() const {
  return profiler_->isGpuTracingActive() && profiler_->isGpuCollectionStopped();
}

bool ActivityProfilerController::canAcceptConfig() {
  // A pending request counts too: the handler would refuse a second one, and the daemon would
  // not learn that it was dropped. The pending mark is read before the state (see the handler).
  return !asyncHandler_->hasPendingRequest() && !isActive();
}

bool ActivityProfilerController::acceptConfig(const Config& config) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (isActive()) {
    logRequestCancellation(config, kProfilerBusy);
    return false;
  }
  return asyncHandler_->acceptConfig(config);
}

void ActivityProfilerController::asyncScheduleTrace(const Config& config) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (isActive()) {
    logRequestCancellation(config, kProfilerBusy);
    return;
  }
  asyncHandler_->scheduleTrace(config);
}

void ActivityProfilerController::asyncStep() { asyncHandler_->step(); }

void ActivityProfilerController::syncPrepareTrace(const Config& config) {
  // A request this cancels ends where the call came in, not after the wait for mutex_.
  const WindowEdge asyncEnd = asyncHandler_->edgeNow();
  const WindowEdge syncEnd = SyncActivityProfilerHandler::edgeNow();
  std::lock_guard<std::mutex> guard(mutex_);
  asyncHandler_->cancel(asyncEnd);
  if (syncHandler_->isActive()) {
    syncHandler_->cancel(syncEnd);
  }
  syncHandler_->prepareTrace(config);
}

void ActivityProfilerController::syncToggleCollectionDynamic(bool enable) {
  syncHandler_->toggleCollectionDynamic(enable);
}

void ActivityProfilerController::syncStopCollection() { syncHandler_->stopCollection(); }

void ActivityProfilerController::syncStartTrace() { syncHandler_->startTrace(); }

std::unique_ptr<ActivityTraceInterface> ActivityProfilerController::syncStopTrace() {
  // The window ends at the call: whoever holds mutex_ (a request refused as busy, with its
  // log records) must not move it.
  const WindowEdge end = SyncActivityProfilerHandler::edgeNow();
  std::lock_guard<std::mutex> guard(mutex_);
  return syncHandler_->stopTrace(end);
}

void ActivityProfilerController::transferCpuTrace(std::unique_ptr<CpuTraceBuffer> cpuTrace) {
  profiler_->transferCpuTrace(std::move(cpuTrace));
}

void ActivityProfilerController::addChildActivityProfiler(
    std::unique_ptr<IActivityProfiler> profiler) {
  profiler_->addChildActivityProfiler(std::move(profiler));
}

void ActivityProfilerController::addMetadata(const std::string& key, const std::string& value) {
  profiler_->addMetadata(key, value);
}

void ActivityProfilerController::recordThreadInfo() {
  profiler_->recordThreadInfo(systemThreadId(), threadId(), processId());
}

void ActivityProfilerController::logInvariantViolation(const std::string& profileId,
                                                       const std::string& assertion,
                                                       const std::string& error,
                                                       const std::string& groupProfileId) {
  std::shared_ptr<InvariantViolationsLogger> logger;
  {
    auto& slot = invariantViolationsLoggerFactory();
    std::lock_guard<std::mutex> guard(slot.mutex);
    logger = slot.logger;
  }
  if (logger != nullptr) {
    logger->logInvariantViolation(profileId, assertion, error, groupProfileId);
  }
}

void ActivityProfilerController::addLoggerCollectorFactory(const LoggerCollectorFactory& factory) {
  // Called outside the lock: the factory is the embedder's code.
  auto collector = factory();
  auto& list = loggerCollectors();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.collectors.push_back(std::move(collector));
}

std::vector<std::shared_ptr<LoggerCollector>> ActivityProfilerController::getLoggerCollectors() {
  auto& list = loggerCollectors();
  std::lock_guard<std::mutex> guard(list.mutex);
  return list.collectors;
}

void ActivityProfilerController::setInvariantViolationsLoggerFactory(
    const InvariantViolationsLoggerFactory& factory) {
  std::shared_ptr<InvariantViolationsLogger> logger = factory();
  auto& slot = invariantViolationsLoggerFactory();
  {
    std::lock_guard<std::mutex> guard(slot.mutex);
    slot.logger.swap(logger);
  }
  // The previous logger goes here, outside the lock, unless a call still holds it.
}

void addLoggerCollectorFactory(const std::function<std::shared_ptr<LoggerCollector>()>& factory) {
  ActivityProfilerController::addLoggerCollectorFactory(factory);
}

void setInvariantViolationsLoggerFactory(
    const std::function<std::unique_ptr<InvariantViolationsLogger>()>& factory) {
  ActivityProfilerController::setInvariantViolationsLoggerFactory(factory);
}

}  // namespace libtessel
