#include "DaemonConfigLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LoaderTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeDaemon.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using test::FakeDaemon;
using test::RecordingHandler;

constexpr std::chrono::seconds kWait(10);

int32_t configTypeOf(const FakeDaemon::Datagram& datagram) {
  int32_t type = -1;
  std::memcpy(&type, datagram.payload.data(), sizeof(type));
  return type;
}

TEST(DaemonConfigLoaderTest, TalksToTheDaemonThroughItsClient) {
  CapturingLogObserver log;
  FakeDaemon daemon;
  daemon.script("a=b");
  daemon.script("c=d");
  DaemonConfigLoader loader;

  EXPECT_EQ(loader.readOnDemandConfig(false), "a=b");
  EXPECT_EQ(loader.readOnDemandConfig(true), "c=d");
  ASSERT_TRUE(daemon.waitForReceived(2, kWait));
  const auto received = daemon.received();
  EXPECT_EQ(configTypeOf(received[0]), 0);
  EXPECT_EQ(configTypeOf(received[1]), 2);

  EXPECT_EQ(loader.readBaseConfig(), "");
  EXPECT_EQ(log.countContaining("Reading base config"), 1u);

  loader.setCommunicationFabric(false);
  EXPECT_EQ(log.countContaining("Setting communication fabric enabled = 0"), 1u);
  EXPECT_EQ(loader.readOnDemandConfig(true), "");
  loader.setCommunicationFabric(true);
  loader.readOnDemandConfig(true);
  ASSERT_TRUE(daemon.waitForReceived(3, kWait));
  EXPECT_EQ(daemon.received().size(), 3u);  // nothing was sent while switched off
}

TEST(DaemonConfigLoaderTest, RegisteredFactoryLinksTheLoaderToTheDaemon) {
  setenv("TESSEL_USE_DAEMON", "", 1);  // the base configuration keeps the fabric on
  setenv("TESSEL_CONFIG", "", 1);      // no base file
  CapturingLogObserver log;
  FakeDaemon daemon;
  const char kGarbage[] = "\xff=\n==\n\0";
  daemon.script(std::string(kGarbage, sizeof(kGarbage)));

  DaemonConfigLoader::registerFactory();
  EXPECT_TRUE(ConfigLoader::hasDaemonConfigLoaderFactory());
  ConfigLoader loader(ConfigLoader::Timing{});
  RecordingHandler handler;
  loader.addHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);
  ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(1, 10000));
  loader.removeHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);

  EXPECT_GE(log.countContaining("Setting communication fabric enabled = 1"), 1u);
  EXPECT_EQ(log.countContaining("Setting communication fabric enabled = 0"), 0u);
  ASSERT_TRUE(daemon.waitForReceived(1, kWait));
  EXPECT_EQ(daemon.received()[0].type, "req");
  EXPECT_EQ(configTypeOf(daemon.received()[0]), 2);
  // A reply that does not parse still reaches the handler, as an on-demand request.
  const auto seen = handler.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].onDemand);
}

}  // namespace
}  // namespace libtessel
