// Which library activity types reach a child profiler when the framework prepares a
// synchronous trace for a choice of its activity kinds and filter names. The mapping lives in
// the framework's library; the test sees its result from inside the profiler library, through
// a child profiler that records what it is configured with. CPU-only: no GPU needed.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "libtessel/IActivityProfiler.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "quill/profiler/tessel.h"
#include "zent/util/env.h"

namespace {

using libtessel::ActivityType;
using quill::profiler::impl::tessel::ActivityFilters;
using FrameworkKind = quill::profiler::impl::ActivityType;

// What the child profiler saw of the last request.
struct Capture {
  std::set<ActivityType> types;
  int configureCalls = 0;
};

class CapturingProfiler : public libtessel::IActivityProfiler {
 public:
  explicit CapturingProfiler(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

  const std::string& name() const override { return name_; }
  const std::set<ActivityType>& availableActivities() const override { return available_; }

  std::unique_ptr<libtessel::IActivityProfilerSession> configure(
      const std::set<ActivityType>& activityTypes, const libtessel::Config&) override {
    capture_->types = activityTypes;
    ++capture_->configureCalls;
    return nullptr;
  }
  std::unique_ptr<libtessel::IActivityProfilerSession> configure(
      int64_t, int64_t, const std::set<ActivityType>& activityTypes,
      const libtessel::Config& config) override {
    return configure(activityTypes, config);
  }

 private:
  std::string name_ = "capturing";
  std::set<ActivityType> available_ = {ActivityType::XPU_SYNC};
  std::shared_ptr<Capture> capture_;
};

TEST(XpuActivityFilterTest, SyncSelectionFollowsDefaultsAndFilters) {
  auto capture = std::make_shared<Capture>();
  libtessel::api().registerProfilerFactory(
      [capture] { return std::make_unique<CapturingProfiler>(capture); });
  libtessel_init(/*cpuOnly=*/true, /*logOnError=*/true);
  zent::utils::set_env("QUILL_PROFILER_ENABLE_COLLECTIVE_PROFILING", "0", true);

  // A case that only checks that a type is absent would also pass if the request never reached
  // the child profiler: every prepared request must configure it exactly once.
  auto run = [&](const char* label, const std::set<FrameworkKind>& kinds,
                 const ActivityFilters& filters) {
    capture->types.clear();
    capture->configureCalls = 0;
    const quill::profiler::impl::ExperimentalConfig options(false, {}, false, false, false, false,
                                                            false, false, false, "", false);
    quill::profiler::impl::tessel::prepareTrace(kinds, options, "", filters, {});
    EXPECT_EQ(capture->configureCalls, 1) << label;
    return capture->types;
  };

  const auto defaults = run("defaults", {FrameworkKind::CPU, FrameworkKind::XPU}, {});
  EXPECT_TRUE(defaults.contains(libtessel::ActivityType::XPU_SYNC));

  const auto sync_only =
      run("sync_only", {FrameworkKind::XPU}, {{FrameworkKind::XPU, {"XPU_SYNC"}}});
  EXPECT_TRUE(sync_only.contains(libtessel::ActivityType::XPU_SYNC));
  EXPECT_FALSE(sync_only.contains(libtessel::ActivityType::XPU_SCOPE_PROFILER));
  EXPECT_FALSE(sync_only.contains(libtessel::ActivityType::CONCURRENT_KERNEL));
  EXPECT_FALSE(sync_only.contains(libtessel::ActivityType::XPU_RUNTIME));

  const auto sync_and_metrics = run("sync_and_metrics", {FrameworkKind::XPU},
                                    {{FrameworkKind::XPU, {"XPU_SYNC", "GpuTime"}}});
  EXPECT_TRUE(sync_and_metrics.contains(libtessel::ActivityType::XPU_SYNC));
  EXPECT_TRUE(sync_and_metrics.contains(libtessel::ActivityType::XPU_SCOPE_PROFILER));
  EXPECT_TRUE(sync_and_metrics.contains(libtessel::ActivityType::CONCURRENT_KERNEL));

  const auto nothing = run("nothing", {FrameworkKind::XPU}, {{FrameworkKind::XPU, {}}});
  EXPECT_FALSE(nothing.contains(libtessel::ActivityType::XPU_SYNC));

  const auto cpu_only = run("cpu_only", {FrameworkKind::CPU}, {});
  EXPECT_FALSE(cpu_only.contains(libtessel::ActivityType::XPU_SYNC));

  const auto typo = run("typo", {FrameworkKind::XPU}, {{FrameworkKind::XPU, {"XPU_SYNCH"}}});
  EXPECT_FALSE(typo.contains(libtessel::ActivityType::XPU_SYNC));
}

}  // namespace
