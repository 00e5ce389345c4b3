// A profiler core whose GPU hooks are a script: it records every hook call and, when the core
// asks for the GPU activities, turns scripted GPU records into activities and feeds them back
// through the core's own tools, the way the ROCm profiler does.
//
// Records are made only while the test adds them; clearGpuActivities drops the records not yet
// processed, as the GPU tracer would. Correlation pairs fill the core's correlation maps before
// the records are processed. Runtime records (kind "cuda_runtime") take the runtime path
// (order check, window test, write); every other record goes through handleGpuActivity.
// Hook calls are recorded under a lock, so hooks may run on any thread; push and pop only
// count, so they neither lock nor allocate. Also exposes the core's protected state to tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GenericActivityProfiler.h"
#include "libtessel/GenericTraceActivity.h"

namespace libtessel::test {

struct FakeGpuRecord {
  uint64_t correlationId = 0;
  int64_t device = 0;
  int64_t stream = 0;
  int64_t start = 0;  // ns
  int64_t end = 0;    // ns
  ActivityType type = ActivityType::CONCURRENT_KERNEL;
  std::string name = "kernel";
};

struct FakeCorrelation {
  uint64_t correlationId = 0;  // GPU side
  int64_t externalId = 0;      // the CPU operation's or the user annotation's correlation id
  CorrelationFlowType flow = CorrelationFlowType::DEFAULT;
};

class FakeGpuProfiler : public GenericActivityProfiler {
 public:
  explicit FakeGpuProfiler(bool cpuOnly = false) : GenericActivityProfiler(cpuOnly) {}

  using GenericActivityProfiler::activityMap_;
  using GenericActivityProfiler::captureWindowEnd_;
  using GenericActivityProfiler::captureWindowOpen_;
  using GenericActivityProfiler::captureWindowStart_;
  using GenericActivityProfiler::children_;
  using GenericActivityProfiler::collectionEnabled_;
  using GenericActivityProfiler::cpuCorrelationMap_;
  using GenericActivityProfiler::cpuOnly_;
  using GenericActivityProfiler::errorCounts_;
  using GenericActivityProfiler::gpuTracingActive_;
  using GenericActivityProfiler::iterationCounters_;
  using GenericActivityProfiler::metadata_;
  using GenericActivityProfiler::resourceInfos_;
  using GenericActivityProfiler::sessions_;
  using GenericActivityProfiler::traceBuffers_;
  using GenericActivityProfiler::traceSpans_;
  using GenericActivityProfiler::userCorrelationMap_;
  using GenericActivityProfiler::versionMetadata_;

  // Scripted GPU work, processed at the next processGpuActivities.
  void addGpuRecord(FakeGpuRecord record) {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    records_.push_back(std::move(record));
  }
  void addCorrelation(FakeCorrelation pair) {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    correlations_.push_back(pair);
  }

  // Hook calls other than push and pop, in order, with their argument where they take one.
  std::vector<std::string> hookCalls() const {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    return hookCalls_;
  }
  void clearHookCalls() {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    hookCalls_.clear();
  }

  // Behaviour switches.
  std::atomic<bool> gpuCollectionStopped{false};
  // enableGpuTracing finds no GPU and switches the core to CPU-only, as the ROCm profiler does.
  std::atomic<bool> noGpu{false};
  // Runs inside synchronizeGpuDevice, before it returns; lets a test hold a toggle midway.
  std::function<void()> onSynchronize;
  // Runs after each recorded hook call, with its record; set before the core is driven.
  std::function<void(const std::string&)> onHook;

  std::atomic<int64_t> pushes{0};
  std::atomic<int64_t> pops{0};
  std::atomic<int64_t> userPushes{0};
  std::atomic<int64_t> userPops{0};

  bool isGpuCollectionStopped() const override { return gpuCollectionStopped.load(); }
  void setMaxGpuBufferSize(int64_t bytes) override {
    record("setMaxGpuBufferSize " + std::to_string(bytes));
  }
  void enableGpuTracing() override {
    record("enableGpuTracing");
    if (noGpu) {
      cpuOnly_ = true;
      collectionEnabled_ = false;
    }
  }
  void disableGpuTracing() override { record("disableGpuTracing"); }
  void clearGpuActivities() override {
    record("clearGpuActivities");
    std::lock_guard<std::mutex> lock(scriptMutex_);
    records_.clear();
    correlations_.clear();
  }
  void synchronizeGpuDevice() override {
    record("synchronizeGpuDevice");
    if (onSynchronize) {
      onSynchronize();
    }
  }
  void pushCorrelationIdImpl(uint64_t /*id*/, CorrelationFlowType type) override {
    (type == CorrelationFlowType::USER ? userPushes : pushes).fetch_add(1);
  }
  void popCorrelationIdImpl(CorrelationFlowType type) override {
    (type == CorrelationFlowType::USER ? userPops : pops).fetch_add(1);
  }
  void onResetTraceData() override { record("onResetTraceData"); }
  void onFinalizeTrace(const Config& /*config*/, ActivityLogger& /*logger*/) override {
    record("onFinalizeTrace");
  }

  void processGpuActivities(ActivityLogger& logger) override {
    record("processGpuActivities");
    std::vector<FakeGpuRecord> records;
    std::vector<FakeCorrelation> correlations;
    {
      std::lock_guard<std::mutex> lock(scriptMutex_);
      records.swap(records_);
      correlations.swap(correlations_);
    }
    for (const FakeCorrelation& pair : correlations) {
      auto& map = pair.flow == CorrelationFlowType::USER ? userCorrelationMap_ : cpuCorrelationMap_;
      map[static_cast<int64_t>(pair.correlationId)] = pair.externalId;
    }
    for (const FakeGpuRecord& r : records) {
      auto activity =
          std::make_unique<GenericTraceActivity>(defaultTraceSpan().second, r.type, r.name);
      activity->startTime = r.start;
      activity->endTime = r.end;
      activity->id = static_cast<int32_t>(r.correlationId);
      activity->device = static_cast<int32_t>(r.device);
      activity->resource = r.stream;
      activity->linked = linkedActivity(static_cast<int64_t>(r.correlationId), cpuCorrelationMap_);
      const ITraceActivity& ref = *activity;
      traceBuffers_->gpuActivities.push_back(std::move(activity));
      if (r.type == ActivityType::CUDA_RUNTIME) {
        checkTimestampOrder(&ref);
        if (!outOfRange(ref)) {
          ref.log(logger);
          gpuTraceProcessed_ = true;
        }
      } else {
        handleGpuActivity(ref, &logger);
      }
    }
  }

 private:
  void record(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(scriptMutex_);
      hookCalls_.push_back(call);
    }
    if (onHook) {
      onHook(call);
    }
  }

  mutable std::mutex scriptMutex_;
  std::vector<std::string> hookCalls_;         // guarded by scriptMutex_
  std::vector<FakeGpuRecord> records_;         // guarded by scriptMutex_
  std::vector<FakeCorrelation> correlations_;  // guarded by scriptMutex_
};

}  // namespace libtessel::test
