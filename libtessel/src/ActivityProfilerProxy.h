// The library's implementation of the public profiler interface, installed in libtessel::api()
// by libtessel_init.
//
// It creates the controller at init, turns configuration text into a Config for the two kinds
// of request (a synchronous prepare merges the base configuration file over the caller's text)
// and forwards every other operation to the controller unchanged.
//
// Thread-safety: init is serialised by initMutex_ and publishes the controller with a release
// store; every forwarding operation reads it with one acquire load and takes no lock. Before
// init there is no controller: queries answer false, stopTrace answers null, other operations
// do nothing, and child profilers are kept and handed to the controller by init, in order. The
// first prepareTrace, startTrace, stopTrace or scheduleTrace made before init writes one
// WARNING for the process.
// In a forked child every operation returns at once (queries answer false, stopTrace null):
// the child is not profiled, and the controller's locks may be held by parent threads that
// do not exist there.
// Lifetime: the proxy owns the controller. The api's proxy is never destroyed: at exit only its
// threads stop (stopThreads), while application threads may still be calling in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ActivityProfilerController.h"
#include "ConfigLoader.h"
#include "ForkGuard.h"
#include "libtessel/ActivityProfilerInterface.h"
#include "libtessel/Config.h"

namespace libtessel {

class ActivityProfilerProxy : public ActivityProfilerInterface {
 public:
  using ControllerFactory =
      std::function<std::unique_ptr<ActivityProfilerController>(ConfigLoader&, bool cpuOnly)>;

  ActivityProfilerProxy(bool cpuOnly, ConfigLoader& configLoader);
  // The same with another way to make the controller at init (tests and benchmarks).
  ActivityProfilerProxy(bool cpuOnly, ConfigLoader& configLoader, ControllerFactory factory);
  ~ActivityProfilerProxy() override;
  ActivityProfilerProxy(const ActivityProfilerProxy&) = delete;
  ActivityProfilerProxy& operator=(const ActivityProfilerProxy&) = delete;

  // Creates the controller unless there is one; a failure propagates and leaves none.
  void init() override;
  bool isInitialized() override;
  bool isActive() override;
  bool isStopped() const override;
  // Parses the text into a default Config (a parse failure is logged, the request goes on).
  void scheduleTrace(const std::string& configStr) override;
  // Hands the config to the controller as it is.
  void scheduleTrace(const Config& config);
  void step() override;
  // The caller's text, then the base configuration file over it, client defaults, and the given
  // activity types in place of whatever either text selected.
  void prepareTrace(const std::set<ActivityType>& activityTypes,
                    const std::string& configStr) override;
  void toggleCollectionDynamic(const bool enable) override;
  void stopCollection() override;
  void startTrace() override;
  std::unique_ptr<ActivityTraceInterface> stopTrace() override;
  void pushCorrelationId(uint64_t id) override;
  void popCorrelationId() override;
  void transferCpuTrace(std::unique_ptr<CpuTraceBuffer> traceBuffer) override;
  void pushUserCorrelationId(uint64_t id) override;
  void popUserCorrelationId() override;
  void recordThreadInfo() override;
  void addMetadata(const std::string& key, const std::string& value) override;
  void addChildActivityProfiler(std::unique_ptr<IActivityProfiler> profiler) override;
  void logInvariantViolation(const std::string& profileId, const std::string& assertion,
                             const std::string& error, const std::string& groupProfileId) override;
  // Stops the controller's own threads for good, at exit, waiting until `deadline` at most (see
  // AsyncActivityProfilerHandler::stopThreads); the proxy and the controller stay for threads
  // still calling in. Inside a log observer it abandons them instead. Nothing before init; safe
  // to call again.
  void stopThreads(std::chrono::steady_clock::time_point deadline);
  // For an exit on one of the library's own threads: asks the threads to end, joins none.
  void abandonThreads();

 private:
  // Null before init and in a forked child.
  ActivityProfilerController* controller() const {
    return inForkedChild() ? nullptr : controller_.load(std::memory_order_acquire);
  }

  const bool cpuOnly_;
  ConfigLoader& configLoader_;
  // Owned; written once, by init.
  std::atomic<ActivityProfilerController*> controller_{nullptr};
  const ControllerFactory controllerFactory_;
  std::mutex initMutex_;
  std::vector<std::unique_ptr<IActivityProfiler>> earlyChildren_;  // guarded by initMutex_
};

}  // namespace libtessel
