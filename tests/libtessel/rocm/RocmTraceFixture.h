// A fixture that runs synchronous requests on a RocmActivityProfiler over the simulated GPUs:
// the tool is registered once, each test starts from a reset simulator and an empty tracer,
// and the request runs as the synchronous handler drives it (configure, start, stop, process,
// reset) with the CPU operations the test hands over.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <hip/hip_runtime.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include "RocmActivityProfiler.h"
#include "RocprofLogger.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ThreadUtil.h"
#include "support/CapturingLogObserver.h"

// Reads the tracer's store (a friend of RocprofLogger).
class RocprofLoggerPeer {
 public:
  // Rows and pairs the tracer still holds, merged or in thread buffers.
  static size_t heldItems() {
    RocprofLogger& logger = *RocprofLogger::singleton();
    std::lock_guard<std::mutex> registry(logger.threadBuffersMutex_);
    std::lock_guard<std::mutex> rows(logger.rowsMutex_);
    std::lock_guard<std::mutex> pairs(logger.correlationMutex_);
    size_t count = logger.rows_.size() + logger.pendingThreadRows_.load();
    for (const auto& buffer : logger.threadBuffers_) {
      std::lock_guard<std::mutex> guard(buffer->mutex);
      count += buffer->global ? buffer->rows.size() : 0;
    }
    for (const auto& list : logger.externalCorrelations_) {
      count += list.size();
    }
    return count;
  }
};

namespace libtessel::test {

// The core's protected state, for assertions.
class TestRocmProfiler : public RocmActivityProfiler {
 public:
  using GenericActivityProfiler::captureWindowEnd_;
  using GenericActivityProfiler::captureWindowStart_;
  using GenericActivityProfiler::collectionEnabled_;
  using GenericActivityProfiler::cpuCorrelationMap_;
  using GenericActivityProfiler::cpuOnly_;
  using GenericActivityProfiler::errorCounts_;
  using GenericActivityProfiler::gpuTraceProcessed_;
  using GenericActivityProfiler::traceBuffers_;
  using GenericActivityProfiler::traceWindowEnd_;
  using GenericActivityProfiler::traceWindowStart_;
  using GenericActivityProfiler::userCorrelationMap_;
  using GenericActivityProfiler::versionMetadata_;
  using RocmActivityProfiler::RocmActivityProfiler;
};

inline int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline Config::TimePoint timeAt(int64_t ns) {
  return Config::TimePoint(std::chrono::nanoseconds(ns));
}

// One CPU operation of the framework: pushes its correlation id around `work`.
struct CpuOperation {
  int32_t id;
  std::string name;
  int64_t start = 0;
  int64_t end = 0;
};

class RocmTraceTest : public ::testing::Test {
 protected:
  static constexpr const char* kDefaultConfig = "ACTIVITIES_DURATION_MSECS=500";

  static void SetUpTestSuite() { RocprofLogger::ensureRegistered(); }

  void SetUp() override {
    rocprofsim::reset();
    hipsim::reset();
    RocprofActivityApi::singleton().clearActivities();
  }

  void TearDown() override {
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    profiler_.resetInternal();
  }

  static std::unique_ptr<Config> config(const std::string& text) {
    auto cfg = std::make_unique<Config>();
    EXPECT_TRUE(cfg->parse(text)) << text;
    return cfg;
  }

  // Set-up and start of a request.
  void begin(const std::string& configText = kDefaultConfig) {
    profiler_.configure(*config(configText), timeAt(wallNs()));
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    windowStart_ = wallNs();
    profiler_.startTraceInternal(edgeAt(timeAt(windowStart_)));
  }

  // Runs `work` as the CPU operation `op` of the test thread: pushes its id around it and
  // keeps the operation for the CPU buffer handed over at the end.
  void operation(CpuOperation op, const std::function<void()>& work) {
    op.start = wallNs();
    profiler_.pushCorrelationId(static_cast<uint64_t>(op.id));
    work();
    profiler_.popCorrelationId();
    op.end = wallNs();
    ops_.push_back(std::move(op));
  }

  // Hands the operations over, stops and processes into `writer`, then resets.
  void finish(ActivityLogger& writer, const std::function<void()>& beforeReset = {}) {
    handOverOperations();
    // GPU work ends after its call returns; let it finish inside the window, as an application
    // synchronises before it stops a trace.
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::lock_guard<std::recursive_mutex> lock(profiler_.mutex());
    windowEnd_ = wallNs();
    profiler_.stopTraceInternal(edgeAt(timeAt(windowEnd_)));
    profiler_.processTraceInternal(writer);
    if (beforeReset) {
      beforeReset();
    }
    profiler_.resetInternal();
  }

  void handOverOperations() {
    if (ops_.empty()) {
      return;
    }
    auto buffer = std::make_unique<CpuTraceBuffer>();
    buffer->span = TraceSpan(ops_.front().start, ops_.back().end, "step", "");
    buffer->gpuOpCount = static_cast<int32_t>(ops_.size());
    for (const CpuOperation& op : ops_) {
      auto activity =
          std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, op.name);
      activity->id = op.id;
      activity->startTime = op.start;
      activity->endTime = op.end;
      activity->device = processId();
      activity->resource = systemThreadId();
      activity->threadId = threadId();
      buffer->activities.push_back(std::move(activity));
    }
    ops_.clear();
    profiler_.transferCpuTrace(std::move(buffer));
  }

  TestRocmProfiler profiler_{RocprofActivityApi::singleton(), false};
  std::vector<CpuOperation> ops_;
  int64_t windowStart_ = 0;
  int64_t windowEnd_ = 0;
  CapturingLogObserver log_;
};

}  // namespace libtessel::test
