// Small builders shared by the profiler-core tests: configs from text, CPU buffers and collapsed
// call sequences.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"

namespace libtessel::test {

using TimePoint = Config::TimePoint;

// Builds a time point that lies the given number of nanoseconds after the epoch.
inline TimePoint atNs(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

inline TimePoint nowTime() {
  // Cast to nanoseconds so that it matches Config's TimePoint.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

inline std::unique_ptr<Config> makeConfig(const std::string& text) {
  auto config = std::make_unique<Config>();
  // A parse failure is recorded without ending the test, and the config is still returned.
  EXPECT_TRUE(config->parse(text)) << text;
  return config;
}

// A CPU activity as the framework makes it.
struct CpuOp {
  int32_t id = 0;
  int64_t start = 0;
  int64_t end = 0;
  ActivityType type = ActivityType::CPU_OP;
  int32_t device = 100;
  int32_t threadId = 11;
  int64_t resource = 21;
  // The defaults let a test give just an id, a start and an end, such as {n, 1, 2}.
  std::string name = "op";
};

inline std::unique_ptr<CpuTraceBuffer> makeBuffer(const std::string& spanName,
                                                  const std::vector<CpuOp>& ops,
                                                  int32_t gpuOpCount = 0) {
  auto buffer = std::make_unique<CpuTraceBuffer>();
  // Each activity is built from buffer->span, so the span must be set before the loop.
  buffer->span = TraceSpan(1, 2, spanName, "");
  buffer->gpuOpCount = gpuOpCount;
  for (const CpuOp& op : ops) {
    auto activity = std::make_unique<GenericTraceActivity>(buffer->span, op.type, op.name);
    activity->id = op.id;
    activity->startTime = op.start;
    activity->endTime = op.end;
    activity->device = op.device;
    activity->threadId = op.threadId;
    activity->resource = op.resource;
    buffer->activities.push_back(std::move(activity));
  }
  return buffer;
}

// The sequence with runs of the same call collapsed to one.
inline std::vector<std::string> collapsed(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    // For example, {"a", "a", "b", "a"} becomes {"a", "b", "a"}.
    if (out.empty() || out.back() != call) {
      out.push_back(call);
    }
  }
  return out;
}

}  // namespace libtessel::test
