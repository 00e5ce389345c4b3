/*
 * Stress test for concurrent Config use: four worker threads repeatedly build on-demand configs,
 * parse a two-line text and check the clone's log file, while the main thread registers 50 feature
 * factories. Any worker failure sets a shared atomic flag, which is checked only after every
 * thread is joined. The last check shows that the final registration reaches configs built
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/Config.h"

namespace libtessel {
namespace {

// Minimal feature configuration: its clone is a fresh instance and it accepts any validation, so
// the factories registered with it add no options of their own.
class CountingFeature : public AbstractConfig {
 public:
  AbstractConfig* cloneDerived(AbstractConfig&) const override { return new CountingFeature; }
  void validate(const TimePoint&) override {}
};

// Threads build, parse and clone configs (racing on the first environment reads and the
// factory registry) while factories are being registered.
TEST(ConfigThreadsTest, ConfigsAreBuiltWhileFactoriesAreRegistered) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failed] {
      for (int i = 0; i < 300; ++i) {
        Config cfg;
        cfg.setOnDemand(true);
        if (!cfg.parse("ACTIVITY_TYPES=kernel\nACTIVITIES_LOG_FILE=/tmp/t.json")) {
          failed = true;
        }
        if (cfg.clone()->activitiesLogFile() != "/tmp/t.json") {
          failed = true;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    Config::addConfigFactory("feature" + std::to_string(i),
                             [](Config&) { return new CountingFeature; });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(failed);
  EXPECT_NE(Config().feature("feature49"), nullptr);
}

}  // namespace
}  // namespace libtessel
