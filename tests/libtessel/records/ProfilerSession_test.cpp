#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtessel/IActivityProfiler.h"
#include "support/RecordingActivityLogger.h"
#include "support/RecordingProfilerSession.h"

namespace libtessel {
namespace {

using test::PureOnlyProfilerSession;
using test::RecordingActivityLogger;
using test::SessionRecord;
using test::SessionScript;

// What the core relies on from a session that overrides only what it must: the four-argument
// processTrace falls through to the one-argument form, and the other defaults add nothing.
TEST(ProfilerSessionTest, DefaultsOfASessionThatOverridesOnlyWhatItMust) {
  auto record = std::make_shared<SessionRecord>();
  SessionScript script;
  script.writeActivities = [](ActivityLogger& logger, const auto&) {
    logger.handleTraceSpan(TraceSpan(1, 2, "child", ""));
  };
  PureOnlyProfilerSession session(script, record);
  IActivityProfilerSession& s = session;
  RecordingActivityLogger logger;

  s.pushCorrelationId(1);
  s.popCorrelationId();
  s.pushUserCorrelationId(2);
  s.popUserCorrelationId();
  s.toggleCollectionDynamic(false);
  s.reservedSlot();
  s.processTrace(
      logger, [](int) { return nullptr; }, 10, 20);

  EXPECT_EQ(s.getDeviceProperties(), "");
  EXPECT_TRUE(s.getMetadata().empty());
  EXPECT_EQ(record->calls(), std::vector<std::string>{"processTrace(1)"});
  EXPECT_EQ(logger.calls, std::vector<std::string>{"handleTraceSpan"});
}

}  // namespace
}  // namespace libtessel
