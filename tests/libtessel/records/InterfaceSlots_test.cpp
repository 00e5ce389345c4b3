// Code compiled outside the library calls these interfaces by vtable slot, so each operation
// must stay at its slot. On the Itanium ABI a pointer to a virtual member holds 1 plus the
// byte offset of its vtable entry; the destructor takes entries 0 and 1, so the operation
// numbered n (the destructor being 1) sits at entry n.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtessel/ActivityLogger.h"
#include "libtessel/IActivityProfiler.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/ITypedMetadataVisitor.h"
#include "support/VtableSlots.h"

namespace libtessel {
namespace {

using test::expectConsecutiveFromTwo;
using test::slotOf;

// The list is the slot order: deviceId must sit at entry 2 (on a 64-bit target its member pointer
// holds 1 + 2 * 8 = 17) and counterValues at entry 19. visitTypedMetadata between metadataJson and
// getMetadataValue is pinned like the rest.
TEST(InterfaceSlotsTest, TraceActivity) {
  using I = ITraceActivity;
  expectConsecutiveFromTwo({
      {"deviceId", slotOf(&I::deviceId)},
      {"resourceId", slotOf(&I::resourceId)},
      {"getThreadId", slotOf(&I::getThreadId)},
      {"timestamp", slotOf(&I::timestamp)},
      {"duration", slotOf(&I::duration)},
      {"correlationId", slotOf(&I::correlationId)},
      {"flowType", slotOf(&I::flowType)},
      {"flowId", slotOf(&I::flowId)},
      {"flowStart", slotOf(&I::flowStart)},
      {"type", slotOf(&I::type)},
      {"name", slotOf(&I::name)},
      {"linkedActivity", slotOf(&I::linkedActivity)},
      {"traceSpan", slotOf(&I::traceSpan)},
      {"log", slotOf(&I::log)},
      {"metadataJson", slotOf(&I::metadataJson)},
      {"visitTypedMetadata", slotOf(&I::visitTypedMetadata)},
      {"getMetadataValue", slotOf(&I::getMetadataValue)},
      {"counterValues", slotOf(&I::counterValues)},
  });
}

// visitValue is overloaded once per metadata kind, so each pointer needs a static_cast to one
// exact signature. uint64 and nested list come after raw json rather than beside the other numbers
// and lists, because position alone fixes each slot.
TEST(InterfaceSlotsTest, TypedMetadataVisitor) {
  using I = ITypedMetadataVisitor;
  // Forwards to slotOf unchanged; its generic parameter takes each distinct overload's
  // member-pointer type.
  auto visit = [](auto pmf) { return slotOf(pmf); };
  expectConsecutiveFromTwo({
      {"beginDict", slotOf(&I::beginDict)},
      {"endDict", slotOf(&I::endDict)},
      {"visitUnsupported", slotOf(&I::visitUnsupported)},
      {"int64",
       visit(static_cast<void (I::*)(const MetadataField<int64_t>&, int64_t)>(&I::visitValue))},
      {"double",
       visit(static_cast<void (I::*)(const MetadataField<double>&, double)>(&I::visitValue))},
      {"bool", visit(static_cast<void (I::*)(const MetadataField<bool>&, bool)>(&I::visitValue))},
      {"text", visit(static_cast<void (I::*)(const MetadataField<std::string>&, std::string_view)>(
                   &I::visitValue))},
      {"int list", visit(static_cast<void (I::*)(const MetadataField<std::vector<int64_t>>&,
                                                 const std::vector<int64_t>&)>(&I::visitValue))},
      {"text list",
       visit(static_cast<void (I::*)(const MetadataField<std::vector<std::string>>&,
                                     const std::vector<std::string>&)>(&I::visitValue))},
      {"raw json", visit(static_cast<void (I::*)(const MetadataField<RawJson>&, const RawJson&)>(
                       &I::visitValue))},
      {"uint64",
       visit(static_cast<void (I::*)(const MetadataField<uint64_t>&, uint64_t)>(&I::visitValue))},
      {"nested list",
       visit(static_cast<void (I::*)(const MetadataField<NestedIntList>&, const NestedIntList&)>(
           &I::visitValue))},
  });
}

// Ten handlers at entries 2 to 11; handleGenericActivity, the one GenericTraceActivity::log calls,
// must stay at entry 7.
TEST(InterfaceSlotsTest, ActivityLogger) {
  using I = ActivityLogger;
  expectConsecutiveFromTwo({
      {"handleDeviceInfo", slotOf(&I::handleDeviceInfo)},
      {"handleResourceInfo", slotOf(&I::handleResourceInfo)},
      {"handleOverheadInfo", slotOf(&I::handleOverheadInfo)},
      {"handleTraceSpan", slotOf(&I::handleTraceSpan)},
      {"handleActivity", slotOf(&I::handleActivity)},
      {"handleGenericActivity", slotOf(&I::handleGenericActivity)},
      {"handleTraceStart", slotOf(&I::handleTraceStart)},
      {"finalizeMemoryTrace", slotOf(&I::finalizeMemoryTrace)},
      {"finalizeTrace", slotOf(&I::finalizeTrace)},
      {"writeError", slotOf(&I::writeError)},
  });
}

// reservedSlot keeps entry 4 taken, so processTrace stays at 5; without it every later operation
// would move down one entry. The logger-only processTrace overload comes before the four-argument
// one.
TEST(InterfaceSlotsTest, ProfilerSessionKeepsAPlaceholderInSlotFour) {
  using I = IActivityProfilerSession;
  expectConsecutiveFromTwo({
      {"start", slotOf(&I::start)},
      {"stop", slotOf(&I::stop)},
      {"placeholder", slotOf(&I::reservedSlot)},
      {"processTrace(logger)", slotOf(static_cast<void (I::*)(ActivityLogger&)>(&I::processTrace))},
      {"processTrace(logger, cpuActivity, start, end)",
       slotOf(static_cast<void (I::*)(ActivityLogger&, std::function<const ITraceActivity*(int)>,
                                      int64_t, int64_t)>(&I::processTrace))},
      {"getDeviceInfo", slotOf(&I::getDeviceInfo)},
      {"getResourceInfos", slotOf(&I::getResourceInfos)},
      {"getTraceBuffer", slotOf(&I::getTraceBuffer)},
      {"pushCorrelationId", slotOf(&I::pushCorrelationId)},
      {"popCorrelationId", slotOf(&I::popCorrelationId)},
      {"pushUserCorrelationId", slotOf(&I::pushUserCorrelationId)},
      {"popUserCorrelationId", slotOf(&I::popUserCorrelationId)},
      {"toggleCollectionDynamic", slotOf(&I::toggleCollectionDynamic)},
      {"getDeviceProperties", slotOf(&I::getDeviceProperties)},
      {"getMetadata", slotOf(&I::getMetadata)},
  });
}

// Both configure overloads follow name and availableActivities: the two-argument one at entry 4,
// the four-argument one at 5.
TEST(InterfaceSlotsTest, Profiler) {
  using I = IActivityProfiler;
  using Session = std::unique_ptr<IActivityProfilerSession>;
  expectConsecutiveFromTwo({
      {"name", slotOf(&I::name)},
      {"availableActivities", slotOf(&I::availableActivities)},
      {"configure(types, config)",
       slotOf(static_cast<Session (I::*)(const std::set<ActivityType>&, const Config&)>(
           &I::configure))},
      {"configure(start, duration, types, config)",
       slotOf(static_cast<Session (I::*)(int64_t, int64_t, const std::set<ActivityType>&,
                                         const Config&)>(&I::configure))},
  });
}

}  // namespace
}  // namespace libtessel
