// The fixture of the end-to-end tests of the daemon link: a base configuration file that
// keeps the fabric on, shared by the suite, and the daemon configuration loader's factory
// installed for each test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ConfigLoader.h"
#include "DaemonConfigLoader.h"
#include "LoaderTestUtil.h"

namespace libtessel::test {

class DaemonLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    baseFile_ = new BaseConfigFile();
    baseFile_->write("ENABLE_IPC_FABRIC=1\n");
  }
  static void TearDownTestSuite() {
    delete baseFile_;
    baseFile_ = nullptr;
  }
  void SetUp() override { DaemonConfigLoader::registerFactory(); }
  void TearDown() override { ConfigLoader::setDaemonConfigLoaderFactory(nullptr); }

  static inline BaseConfigFile* baseFile_ = nullptr;
};

// Waits, at most `wait`, until `handler` has taken `count` configurations, then stops `loader`
// and removes the handler; the trace ids of what it took, in order, each checked to be on
// demand.
inline std::vector<std::string> stopWhenHandled(ConfigLoader& loader, RecordingHandler& handler,
                                                size_t count, std::chrono::milliseconds wait) {
  for (auto deadline = std::chrono::steady_clock::now() + wait;
       handler.accepted() < count && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loader.stopThread();
  loader.removeHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);
  std::vector<std::string> handled;
  for (const auto& seen : handler.seen()) {
    EXPECT_TRUE(seen.onDemand);
    handled.push_back(seen.traceId);
  }
  return handled;
}

}  // namespace libtessel::test
