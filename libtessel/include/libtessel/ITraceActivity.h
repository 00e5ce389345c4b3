// The interface of every event a trace can hold.
//
// CPU records (GenericTraceActivity) and the GPU records implement it; the profiler core and
// the trace writers read activities only through it. Activities are built by one thread and
// read by the thread that processes the trace; none of the operations changes the activity.
//
// The order of the virtual operations is part of the library's binary interface: the
// framework's compiled code creates and reads activities slot by slot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libtessel/ActivityType.h"
#include "libtessel/ITypedMetadataVisitor.h"

namespace libtessel {

class ActivityLogger;
struct TraceSpan;

class ITraceActivity {
 public:
  virtual ~ITraceActivity() = default;

  // The process row of the trace.
  virtual int64_t deviceId() const = 0;
  // The thread or stream row within the device.
  virtual int64_t resourceId() const = 0;
  virtual int32_t getThreadId() const = 0;
  // Start and length, ns.
  virtual int64_t timestamp() const = 0;
  virtual int64_t duration() const = 0;
  virtual int64_t correlationId() const = 0;
  // Flow kind; 0 as flowId means no flow. flowStart tells whether this end starts it.
  virtual int32_t flowType() const = 0;
  virtual int64_t flowId() const = 0;
  virtual bool flowStart() const = 0;
  virtual ActivityType type() const = 0;
  virtual std::string name() const = 0;
  // The CPU activity this one belongs to, or null.
  virtual const ITraceActivity* linkedActivity() const = 0;
  // The span this activity belongs to, or null.
  virtual const TraceSpan* traceSpan() const = 0;
  // Writes this activity into the writer.
  virtual void log(ActivityLogger& logger) const = 0;
  // The metadata as a JSON fragment of "key": value pairs without braces.
  virtual std::string metadataJson() const = 0;
  virtual void visitTypedMetadata(ITypedMetadataVisitor& /*visitor*/) const {}
  // One metadata value as text; empty when absent.
  virtual std::string getMetadataValue(const std::string& key) const = 0;
  virtual const std::vector<std::pair<std::string, double>>& counterValues() const {
    // Never destroyed: activities may still be written while the process exits. Named apart
    // from the destroyed object that older builds of this inline function define.
    static const auto* const kNoCounterValues = new std::vector<std::pair<std::string, double>>();
    return *kNoCounterValues;
  }
};

}  // namespace libtessel
