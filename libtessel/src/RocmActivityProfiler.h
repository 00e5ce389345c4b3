// The profiler core that the controller runs: a GenericActivityProfiler whose GPU hooks drive
// rocprofiler-sdk through the facade RocprofActivityApi.
//
// At the first request it asks once whether a GPU is usable: with one it records the GPU
// software versions, without one it switches the core to CPU-only for good. Around each
// request it passes the tracer settings on and enables and disables the selected kinds; in
// post-processing it wraps every row the facade hands out in a trace activity (which owns the
// row), links it to the CPU operation that launched it, and fills the core's correlation maps.
//
// Threads: the hooks run on the thread that drives the request, mostly under the core's
// mutex_. The enable and disable hooks also run from the collection toggle, which holds only
// the core's toggle lock: they read the settings saved at set-up (settingsMutex_, taken alone
// and briefly), never config_, and take no core mutex (the one-time availability check and
// version record run at the first set-up, which holds mutex_). The correlation hooks run on
// application threads and reach only the facade's static forwarding.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "GenericActivityProfiler.h"
#include "RocprofActivity.h"
#include "RocprofActivityApi.h"

namespace libtessel {

class RocmActivityProfiler : public GenericActivityProfiler {
 public:
  RocmActivityProfiler(RocprofActivityApi& api, bool cpuOnly);
  ~RocmActivityProfiler() override;

  bool isGpuCollectionStopped() const override;
  // Called by configure only, with mutex_ held, just before enableGpuTracing: also saves the
  // request's tracer settings for the enable and disable hooks.
  void setMaxGpuBufferSize(int64_t bytes) override;
  void enableGpuTracing() override;
  void disableGpuTracing() override;
  void clearGpuActivities() override;
  void processGpuActivities(ActivityLogger& logger) override;
  void synchronizeGpuDevice() override;
  void pushCorrelationIdImpl(uint64_t id, CorrelationFlowType type) override;
  void popCorrelationIdImpl(CorrelationFlowType type) override;
  void onResetTraceData() override;
  void onFinalizeTrace(const Config& config, ActivityLogger& logger) override;

  // The facade's row handler: takes ownership of `row` (a row of unknown type is counted and
  // freed). Caller holds mutex_ and trace buffers exist.
  void handleRocprofActivity(const rocprofBase* row, ActivityLogger* logger);
  // The facade's correlation handler; a pair of an unknown domain is counted and dropped.
  void handleCorrelationActivity(uint64_t correlationId, uint64_t externalId,
                                 RocLogger::CorrelationDomain domain);

  // Whether the availability check found a GPU (false before the first enableGpuTracing).
  bool gpuAvailable() const { return gpuAvailable_.load(); }

 private:
  // The request's tracer settings, saved at set-up.
  struct TracingSettings {
    uint32_t maxEvents = 0;
    bool perThreadBuffers = false;
    std::chrono::milliseconds dispatchRecordWait{0};
    std::set<ActivityType> activityTypes;
  };

  void recordGpuVersions();
  // Marks the trace stopped early and says how many rows the tracer refused, if any.
  void reportRefusedRows();
  template <typename T>
  void handleRuntimeActivity(const T* row, detail::PendingRow& pending, ActivityLogger* logger);
  // GpuActivity::demangledName of a kernel row, found for most rows without a lookup.
  const std::string* kernelName(const rocprofAsyncRow& row);

  std::once_flag gpuInitOnce_;
  std::atomic<bool> gpuAvailable_{false};
  RocprofActivityApi& api_;

  std::mutex settingsMutex_;
  TracingSettings settings_;  // guarded by settingsMutex_

  // The names last found, by the address of the tracer's text that the rows view: rows of one
  // kernel view the same text, so most rows need no hashing of their name.
  struct RecentName {
    const char* text = nullptr;
    size_t size = 0;
    const std::string* name = nullptr;
  };
  std::array<RecentName, 128> recentNames_;  // 64 sets of two; guarded by mutex_
};

}  // namespace libtessel
