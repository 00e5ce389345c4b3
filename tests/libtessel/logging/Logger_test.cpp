#include "Logger.h"

#include <gtest/gtest.h>

#include "support/CapturingLogObserver.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;

TEST(LoggerTest, InfoReachesObserverWithInitialSettings) {
  CapturingLogObserver observer;
  LOG(INFO) << "hello " << 42;
  VLOG(0) << "verbose";
  ASSERT_EQ(observer.entries().size(), 1u);
  EXPECT_EQ(observer.messages(INFO), std::vector<std::string>{"hello 42"});
}

}  // namespace
}  // namespace libtessel
