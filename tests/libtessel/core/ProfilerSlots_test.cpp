// The framework's compiled code calls the public profiler, trace and client interfaces slot by
// slot, and the GPU tracer overrides the core's hooks by slot; each operation must stay where it
// is. On the Itanium ABI a pointer to a virtual member holds 1 plus the byte offset of its vtable
// entry; the destructor takes entries 0 and 1, so the first operation sits at entry 2.
#include <gtest/gtest.h>

#include <vector>

#include "GenericActivityProfiler.h"
#include "libtessel/ActivityProfilerInterface.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ClientInterface.h"
#include "support/VtableSlots.h"

namespace libtessel {
namespace {

using test::expectConsecutiveFromTwo;
using test::slotOf;

TEST(ProfilerSlots, ActivityProfilerInterface) {
  using I = ActivityProfilerInterface;
  expectConsecutiveFromTwo({
      {"init", slotOf(&I::init)},
      {"isInitialized", slotOf(&I::isInitialized)},
      {"isActive", slotOf(&I::isActive)},
      {"isStopped", slotOf(&I::isStopped)},
      {"scheduleTrace", slotOf(&I::scheduleTrace)},
      {"step", slotOf(&I::step)},
      {"prepareTrace", slotOf(&I::prepareTrace)},
      {"toggleCollectionDynamic", slotOf(&I::toggleCollectionDynamic)},
      {"stopCollection", slotOf(&I::stopCollection)},
      {"startTrace", slotOf(&I::startTrace)},
      {"stopTrace", slotOf(&I::stopTrace)},
      {"pushCorrelationId", slotOf(&I::pushCorrelationId)},
      {"popCorrelationId", slotOf(&I::popCorrelationId)},
      {"transferCpuTrace", slotOf(&I::transferCpuTrace)},
      {"pushUserCorrelationId", slotOf(&I::pushUserCorrelationId)},
      {"popUserCorrelationId", slotOf(&I::popUserCorrelationId)},
      {"recordThreadInfo", slotOf(&I::recordThreadInfo)},
      {"addMetadata", slotOf(&I::addMetadata)},
      {"addChildActivityProfiler", slotOf(&I::addChildActivityProfiler)},
      {"logInvariantViolation", slotOf(&I::logInvariantViolation)},
  });
}

TEST(ProfilerSlots, ActivityTraceInterface) {
  using I = ActivityTraceInterface;
  expectConsecutiveFromTwo({
      {"activities", slotOf(&I::activities)},
      {"save", slotOf(&I::save)},
  });
}

TEST(ProfilerSlots, ClientInterface) {
  using I = ClientInterface;
  expectConsecutiveFromTwo({
      {"init", slotOf(&I::init)},
      {"prepare", slotOf(&I::prepare)},
      {"start", slotOf(&I::start)},
      {"stop", slotOf(&I::stop)},
      {"startMemoryProfile", slotOf(&I::startMemoryProfile)},
      {"stopMemoryProfile", slotOf(&I::stopMemoryProfile)},
      {"exportMemoryProfile", slotOf(&I::exportMemoryProfile)},
  });
}

TEST(ProfilerSlots, CoreGpuHooks) {
  using I = GenericActivityProfiler;
  expectConsecutiveFromTwo({
      {"isGpuCollectionStopped", slotOf(&I::isGpuCollectionStopped)},
      {"logGpuVersions", slotOf(&I::logGpuVersions)},
      {"setMaxGpuBufferSize", slotOf(&I::setMaxGpuBufferSize)},
      {"enableGpuTracing", slotOf(&I::enableGpuTracing)},
      {"disableGpuTracing", slotOf(&I::disableGpuTracing)},
      {"clearGpuActivities", slotOf(&I::clearGpuActivities)},
      {"processGpuActivities", slotOf(&I::processGpuActivities)},
      {"synchronizeGpuDevice", slotOf(&I::synchronizeGpuDevice)},
      {"pushCorrelationIdImpl", slotOf(&I::pushCorrelationIdImpl)},
      {"popCorrelationIdImpl", slotOf(&I::popCorrelationIdImpl)},
      {"onResetTraceData", slotOf(&I::onResetTraceData)},
      {"onFinalizeTrace", slotOf(&I::onFinalizeTrace)},
  });
}

}  // namespace
}  // namespace libtessel
