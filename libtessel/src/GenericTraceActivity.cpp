/*
 * Implements the accessors of GenericTraceActivity, which mostly return its public fields as they
 * stand, and turns its typed metadata map into output. metadataJson feeds each entry through
 * visitTypedMetadata into a JsonTypedMetadataVisitor, while getMetadataValue renders a single
 * entry as plain text.
 */
#include "libtessel/GenericTraceActivity.h"

#include <fmt/format.h>

#include <type_traits>

#include "JsonTypedMetadataVisitor.h"
#include "Saturating.h"
#include "libtessel/ActivityLogger.h"

namespace libtessel {

GenericTraceActivity::GenericTraceActivity(const TraceSpan& span, ActivityType type,
                                           const std::string& name)
    : activityType(type), activityName(name), span(&span) {}

int64_t GenericTraceActivity::deviceId() const { return device; }

int64_t GenericTraceActivity::resourceId() const { return resource; }

int32_t GenericTraceActivity::getThreadId() const { return threadId; }

int64_t GenericTraceActivity::timestamp() const { return startTime; }

int64_t GenericTraceActivity::duration() const {
  // The difference goes through saturatingSub rather than plain subtraction, so extreme start and
  // end values do not wrap around.
  return internal::saturatingSub(endTime, startTime);
}

int64_t GenericTraceActivity::correlationId() const { return id; }

int32_t GenericTraceActivity::flowType() const { return static_cast<int32_t>(flow.type); }

int64_t GenericTraceActivity::flowId() const { return flow.id; }

// Any nonzero flow.start counts as the start of the flow.
bool GenericTraceActivity::flowStart() const { return flow.start != 0; }

ActivityType GenericTraceActivity::type() const { return activityType; }

std::string GenericTraceActivity::name() const { return activityName; }

const ITraceActivity* GenericTraceActivity::linkedActivity() const { return linked; }

const TraceSpan* GenericTraceActivity::traceSpan() const { return span; }

void GenericTraceActivity::log(ActivityLogger& logger) const {
  logger.handleGenericActivity(*this);
}

std::string GenericTraceActivity::metadataJson() const {
  internal::JsonTypedMetadataVisitor visitor;
  visitTypedMetadata(visitor);
  // json() is called on the moved-from visitor, so the visitor must not be used after this line.
  return std::move(visitor).json();
}

void GenericTraceActivity::visitTypedMetadata(ITypedMetadataVisitor& visitor) const {
  for (const auto& [key, value] : metadataMap) {
    std::visit(
        [&visitor, &key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Strings reach the visitor as string_view. Every other alternative goes through
            // MetadataField of its own type.
            visitor.visitValue(MetadataField<std::string>{key}, std::string_view(v));
          } else {
            visitor.visitValue(MetadataField<T>{key}, v);
          }
        },
        value);
  }
}

std::string GenericTraceActivity::getMetadataValue(const std::string& key) const {
  const auto it = metadataMap.find(key);
  if (it == metadataMap.end()) {
    // A missing key and a stored empty string both come back as "", so a caller cannot tell them
    // apart.
    return "";
  }
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, RawJson>) {
          return v.json;
        } else if constexpr (std::is_same_v<T, bool>) {
          // This branch must stay ahead of the arithmetic one, because is_arithmetic_v<bool> is
          // true.
          return v ? "true" : "false";
        } else if constexpr (std::is_arithmetic_v<T>) {
          return fmt::format("{}", v);
        } else {
          // Only the alternatives that are not a string, RawJson, bool or arithmetic get here, and
          // appendArray writes them as array text.
          std::string text;
          internal::JsonTypedMetadataVisitor::appendArray(text, v);
          return text;
        }
      },
      it->second);
}

const std::vector<std::pair<std::string, double>>& GenericTraceActivity::counterValues() const {
  return counters;
}

}  // namespace libtessel
