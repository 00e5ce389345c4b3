#include "libtessel/ILoggerObserver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Logger.h"
#include "support/CapturingLogObserver.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;

TEST(LoggerOutputTypeTest, NamesRoundTripAndOutOfRangeIsUnknown) {
  // The range includes both VERBOSE and USDT, so every named severity must survive a round trip
  // through its name.
  for (int v = VERBOSE; v <= USDT; ++v) {
    const auto type = static_cast<LoggerOutputType>(v);
    SCOPED_TRACE(v);
    EXPECT_EQ(toLoggerOutputType(toString(type)), type);
  }
  EXPECT_STREQ(toString(WARNING), "WARNING");
  EXPECT_EQ(toLoggerOutputType("WARNING"), 2);
  for (int v : {6, 7, -1}) {
    SCOPED_TRACE(v);
    EXPECT_STREQ(toString(static_cast<LoggerOutputType>(v)), "???");
  }
}

TEST(LoggerOutputTypeTest, UnknownNameThrowsNamingIt) {
  for (const std::string bad : {"warning", "???", "", "INFO "}) {
    SCOPED_TRACE(bad);
    try {
      toLoggerOutputType(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

TEST(LoggerObserverRegistryTest, DuplicateAddKeepsOneAndNullIsIgnored) {
  // Only the explicit adds below register this observer, so a count of one proves the duplicate
  // add was merged.
  CapturingLogObserver observer(/*registerNow=*/false);
  Logger::addLoggerObserver(&observer);
  Logger::addLoggerObserver(&observer);
  Logger::addLoggerObserver(nullptr);
  LOG_ALWAYS(INFO) << "once";
  EXPECT_EQ(observer.countContaining("once"), 1u);

  Logger::removeLoggerObserver(&observer);
  LOG_ALWAYS(INFO) << "gone";
  EXPECT_FALSE(observer.contains("gone"));
}

TEST(LoggerObserverRegistryTest, RemoveAllDetachesEveryObserver) {
  CapturingLogObserver first;
  CapturingLogObserver second;
  // Both observers register when they are constructed, so empty logs show that one call detached
  // both.
  Logger::removeAllLoggerObservers();
  LOG_ALWAYS(ERROR) << "unseen";
  EXPECT_TRUE(first.entries().empty());
  EXPECT_TRUE(second.entries().empty());
}

TEST(LoggerObserverRegistryTest, BroadcastsReachEveryObserver) {
  CapturingLogObserver first;
  CapturingLogObserver second;
  Logger::resetLoggerObservers();
  Logger::addLoggerObserverDevice(3);
  Logger::setLoggerObserverTraceDurationMS(500);
  Logger::addLoggerObserverEventCount(7);
  Logger::addLoggerObserverEventCount(5);
  Logger::setLoggerObserverTraceID("trace");
  Logger::setLoggerObserverGroupTraceID("group");
  Logger::addLoggerObserverDestination("dest");
  Logger::setLoggerObserverOnDemand();
  Logger::addLoggerObserverAddMetadata("k", "v");
  Logger::addLoggerObserverPersistentMetadata("pk", "pv");
  Logger::writeStageCancellation("trace", "group", "Ignored request - profiler busy");

  for (const CapturingLogObserver* o : {&first, &second}) {
    EXPECT_EQ(o->resets(), 1);
    EXPECT_EQ(o->devices(), std::vector<int64_t>{3});
    EXPECT_EQ(o->traceDurationMs(), 500);
    // Event counts add up: 7 + 5 = 12.
    EXPECT_EQ(o->eventCount(), 12);
    EXPECT_EQ(o->traceId(), "trace");
    EXPECT_EQ(o->groupTraceId(), "group");
    EXPECT_EQ(o->destinations(), std::vector<std::string>{"dest"});
    EXPECT_TRUE(o->onDemand());
    // The added and persistent metadata each reach the observer as exactly one entry.
    EXPECT_EQ(o->metadata().size(), 1u);
    EXPECT_EQ(o->persistentMetadata().size(), 1u);
    ASSERT_EQ(o->cancellations().size(), 1u);
    EXPECT_EQ(o->cancellations()[0].message, "Ignored request - profiler busy");
  }
}

}  // namespace
}  // namespace libtessel
