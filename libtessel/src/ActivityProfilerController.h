// The object behind the profiler proxy: owns the profiler core and the two request handlers,
// routes every request to one of them, refuses a new asynchronous request while any request is
// active, and serves the configuration loader as the handler of on-demand configurations.
//
// The proxy creates one controller at its init and deletes it with itself. Construction registers
// the controller with the loader (which starts the loader thread) as its last step; teardown
// unregisters it first, so the loader never calls a half-built or half-destroyed controller.
//
// Locking. mutex_ makes admission atomic: "check and schedule" (acceptConfig,
// asyncScheduleTrace), "cancel and prepare" (syncPrepareTrace) and the synchronous stop run
// under it, so an on-demand request can never slip in between a synchronous prepare's cancel and
// its set-up. Lock order: the loader's handler lock (held while the loader calls canAcceptConfig
// and acceptConfig), then mutex_, then the on-demand handler's locks, then the core's mutex.
// Construction and teardown never hold mutex_ while they add or remove the loader handler.
// isActive, isStopped and the correlation pushes and pops take no lock. A call that ends or
// opens a window reads its edge before it takes mutex_, so that no wait for it moves the edge.
//
// The writer choice and the process-wide trace-writer factory are static operations, defined
// with the factory (ActivityLoggerFactory.cpp). They are thread-safe; the factory lives from
// first use to process exit. So do the log-collector list and the invariant-violations logger,
// each guarded by a lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ActivityLoggerFactory.h"
#include "AsyncActivityProfilerHandler.h"
#include "ConfigLoader.h"
#include "GenericActivityProfiler.h"
#include "SyncActivityProfilerHandler.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/IActivityProfiler.h"
#include "libtessel/Registration.h"

namespace libtessel {

class ActivityProfilerController : public ConfigLoader::ConfigHandler {
 public:
  // The controller of the library: its core is the ROCm profiler over the process-wide GPU
  // facade (no GPU tracing at all when cpuOnly). Registers with `configLoader`. When a step
  // throws, everything already done is undone (observers removed, loader handler removed) and
  // the exception propagates.
  ActivityProfilerController(ConfigLoader& configLoader, bool cpuOnly);
  // The same over a given core and on-demand handler timing (tests and benchmarks).
  ActivityProfilerController(ConfigLoader& configLoader,
                             std::unique_ptr<GenericActivityProfiler> profiler,
                             AsyncActivityProfilerHandler::Timing asyncTiming = {});
  ~ActivityProfilerController() override;
  ActivityProfilerController(const ActivityProfilerController&) = delete;
  ActivityProfilerController& operator=(const ActivityProfilerController&) = delete;

  // A synchronous request is prepared and not yet stopped, or an asynchronous one is past
  // WaitForRequest.
  bool isActive();
  // GPU tracing is active and the GPU tracer stopped collecting on its own.
  bool isStopped() const;

  // ConfigLoader::ConfigHandler, called on the loader thread under its handler lock. False
  // while a request is active or an on-demand request is pending.
  bool canAcceptConfig() override;
  // An on-demand configuration; false, with the cancellation "Ignored request - profiler busy"
  // for the log observers and a WARNING, while a request is active.
  bool acceptConfig(const Config& config) override;

  // An asynchronous request of the application; refused like acceptConfig while busy.
  void asyncScheduleTrace(const Config& config);
  void asyncStep();
  // Stops the on-demand handler's threads for good, at exit; everything else stays usable.
  void stopThreads(std::chrono::steady_clock::time_point deadline) {
    asyncHandler_->stopThreads(deadline);
  }
  // The same for an exit on one of those threads: no join, no lock.
  void abandonThreads() { asyncHandler_->abandonThreads(); }

  // Cancels on-demand work and an active synchronous request, then prepares this one.
  void syncPrepareTrace(const Config& config);
  void syncToggleCollectionDynamic(bool enable);
  void syncStopCollection();
  void syncStartTrace();
  std::unique_ptr<ActivityTraceInterface> syncStopTrace();

  void pushCorrelationId(uint64_t id) { profiler_->pushCorrelationId(id); }
  void popCorrelationId() { profiler_->popCorrelationId(); }
  void pushUserCorrelationId(uint64_t id) { profiler_->pushUserCorrelationId(id); }
  void popUserCorrelationId() { profiler_->popUserCorrelationId(); }

  void transferCpuTrace(std::unique_ptr<CpuTraceBuffer> cpuTrace);
  // Joins every request prepared afterwards.
  void addChildActivityProfiler(std::unique_ptr<IActivityProfiler> profiler);
  void addMetadata(const std::string& key, const std::string& value);
  // Adds the calling thread's row (keyed by process and thread id) unless it is there already.
  void recordThreadInfo();
  // Passes the texts to the invariant-violations logger, when one is set.
  void logInvariantViolation(const std::string& profileId, const std::string& assertion,
                             const std::string& error, const std::string& groupProfileId);

  using LoggerCollectorFactory = std::function<std::shared_ptr<LoggerCollector>()>;
  using InvariantViolationsLoggerFactory =
      std::function<std::unique_ptr<InvariantViolationsLogger>()>;
  static void addLoggerCollectorFactory(const LoggerCollectorFactory& factory);
  static std::vector<std::shared_ptr<LoggerCollector>> getLoggerCollectors();
  static void setInvariantViolationsLoggerFactory(const InvariantViolationsLoggerFactory& factory);

  // A MemoryTraceLogger for a request of the application itself (Config::isClientRequest),
  // else the process-wide factory's writer for the config's activities log URL. Exceptions of
  // the factory (an unregistered protocol, a writer that cannot be made) propagate.
  static std::unique_ptr<ActivityLogger> makeLogger(const Config& config);

  // The process-wide factory; the "file" protocol (a ChromeTraceLogger for the path) is
  // registered on first use.
  static ActivityLoggerFactory& loggerFactory();

  // Registers or replaces the factory of a protocol; logs a WARNING naming the protocol (as
  // given) when it replaced one and `warnOnOverwrite` is set.
  static void addLoggerFactory(const std::string& protocol,
                               ActivityLoggerFactory::FactoryFunc factory, bool warnOnOverwrite);

 private:
  // Construction in its order: base time, collectors, core, handlers, loader registration.
  void construct(const std::function<std::unique_ptr<GenericActivityProfiler>()>& makeProfiler,
                 AsyncActivityProfilerHandler::Timing asyncTiming);
  // Undoes construction in reverse; safe after a construction that stopped at any step.
  void tearDown();

  std::unique_ptr<GenericActivityProfiler> profiler_;
  std::vector<std::shared_ptr<LoggerCollector>> loggerCollectors_;
  ConfigLoader& configLoader_;
  std::unique_ptr<SyncActivityProfilerHandler> syncHandler_;
  std::unique_ptr<AsyncActivityProfilerHandler> asyncHandler_;
  std::mutex mutex_;
};

}  // namespace libtessel
