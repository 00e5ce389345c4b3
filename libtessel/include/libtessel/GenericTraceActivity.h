// The CPU-side trace activity: a framework operation or user annotation with typed metadata.
//
// The framework builds these with its own inline code, groups them per span in a
// CpuTraceBuffer and hands the buffer to the profiler, so the field order and types below are
// part of the library's binary interface. The core also builds them (GPU user annotations),
// and the in-memory trace keeps deep copies. An activity owns its name, metadata and counters;
// the linked activity and the span must outlive it. Not thread-safe; it is filled by its
// creator and only read once handed over.
//
// Times are whatever the framework recorded, any int64 each. duration() is endTime minus
// startTime clamped to the int64 range (negative when the end lies before the start), so no
// pair of times overflows; the profiler core and the trace writers clamp what they derive
// from it the same way.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libtessel/ActivityType.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/ITypedMetadataVisitor.h"
#include "libtessel/TraceSpan.h"

namespace libtessel {

// The value of one metadata entry. Code switches on the index: keep the alternatives in order.
using MetadataValue =
    std::variant<int64_t, uint64_t, double, bool, std::string, std::vector<int64_t>,
                 std::vector<std::string>, RawJson, NestedIntList>;

class GenericTraceActivity : public ITraceActivity {
 public:
  // Times, ids, device, resource, thread and flow start at 0; the caller sets the fields.
  GenericTraceActivity(const TraceSpan& span, ActivityType type, const std::string& name);
  // Deep copy of name, metadata and counters; linked and span stay shared pointers.
  GenericTraceActivity(const GenericTraceActivity&) = default;
  ~GenericTraceActivity() override = default;

  int64_t deviceId() const override;
  int64_t resourceId() const override;
  int32_t getThreadId() const override;
  int64_t timestamp() const override;
  int64_t duration() const override;
  int64_t correlationId() const override;
  int32_t flowType() const override;
  int64_t flowId() const override;
  bool flowStart() const override;
  ActivityType type() const override;
  std::string name() const override;
  const ITraceActivity* linkedActivity() const override;
  const TraceSpan* traceSpan() const override;
  // Reaches handleGenericActivity (not handleActivity), so a writer may copy the record.
  void log(ActivityLogger& logger) const override;
  std::string metadataJson() const override;
  // One visitValue per entry, in the map's iteration order. Throws std::bad_variant_access
  // for a valueless entry.
  void visitTypedMetadata(ITypedMetadataVisitor& visitor) const override;
  // Throws std::bad_variant_access for a valueless entry.
  std::string getMetadataValue(const std::string& key) const override;
  const std::vector<std::pair<std::string, double>>& counterValues() const override;

  int64_t startTime{0};  // ns
  int64_t endTime{0};    // ns
  int32_t id{0};         // correlation id
  int32_t device{0};     // for framework CPU operations, the process id
  int64_t resource{0};
  int32_t threadId{0};
  ActivityType activityType;
  std::string activityName;
  struct Flow {
    uint32_t id{0};
    uint32_t type : 4 {0};
    uint32_t start : 1 {0};
  } flow;
  const ITraceActivity* linked{nullptr};  // not owned
  const TraceSpan* span{nullptr};         // not owned
  std::unordered_map<std::string, MetadataValue> metadataMap;
  std::vector<std::pair<std::string, double>> counters;
};

}  // namespace libtessel
