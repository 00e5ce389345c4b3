// The object behind the profiler proxy: owns the profiler core and the two request handlers,
// and chooses the trace writer of a request.
//
// The writer choice and the process-wide trace-writer factory are static operations, defined
// with the factory (ActivityLoggerFactory.cpp) so that they link without the GPU tracer. They
// are thread-safe; the factory lives from first use to process exit.
#pragma once

#include <memory>
#include <string>

#include "ActivityLoggerFactory.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/Config.h"

namespace libtessel {

class ActivityProfilerController {
 public:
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
};

}  // namespace libtessel
