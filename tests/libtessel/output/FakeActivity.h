// A trace activity whose every answer the test sets, including metadata text of any shape.
// Stands in for the GPU activity records, which reach writers through handleActivity.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libtessel/ActivityLogger.h"
#include "libtessel/ITraceActivity.h"

namespace libtessel::test {

// A test double of ITraceActivity whose getters each return a public field the test sets. A test
// can build activities with any ids, times, flow data, metadata text or counters this way. log()
// hands the object itself to the logger's handleActivity. The thread id is always 0, and
// traceSpan() is always null.
struct FakeActivity : ITraceActivity {
  int64_t device = 0;
  int64_t resource = 0;
  int64_t start = 0;
  int64_t length = 0;
  int64_t correlation = 0;
  int32_t flowKind = 0;
  int64_t flow = 0;
  bool startsFlow = false;
  ActivityType kind = ActivityType::CPU_OP;
  std::string activityName = "op";
  // Returned by linkedActivity(). Null means no link; otherwise the pointee must outlive every
  // call the writer makes through it.
  const ITraceActivity* linked = nullptr;
  std::string metadata;                       // metadataJson(), as it stands
  std::map<std::string, std::string> values;  // getMetadataValue()
  std::vector<std::pair<std::string, double>> counters;

  int64_t deviceId() const override { return device; }
  int64_t resourceId() const override { return resource; }
  int32_t getThreadId() const override { return 0; }
  int64_t timestamp() const override { return start; }
  int64_t duration() const override { return length; }
  int64_t correlationId() const override { return correlation; }
  int32_t flowType() const override { return flowKind; }
  int64_t flowId() const override { return flow; }
  bool flowStart() const override { return startsFlow; }
  ActivityType type() const override { return kind; }
  std::string name() const override { return activityName; }
  const ITraceActivity* linkedActivity() const override { return linked; }
  const TraceSpan* traceSpan() const override { return nullptr; }
  void log(ActivityLogger& logger) const override { logger.handleActivity(*this); }
  std::string metadataJson() const override { return metadata; }
  std::string getMetadataValue(const std::string& key) const override {
    auto it = values.find(key);
    // A key that is not in values yields an empty string, not an error.
    return it == values.end() ? std::string() : it->second;
  }
  const std::vector<std::pair<std::string, double>>& counterValues() const override {
    return counters;
  }
};

}  // namespace libtessel::test
