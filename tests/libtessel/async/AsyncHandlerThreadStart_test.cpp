// An on-demand request whose thread cannot be started (no memory, or a thread limit) is refused
// alone: nothing stays pending, and the loader may offer the next request, which runs. A program
// of its own: it replaces the process's allocation functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "libtessel/controller/ControllerTestUtil.h"
#include "support/AddressSpaceCap.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/ScopedLogLevels.h"
#include "support/failing_allocation/FailingAllocation.h"

namespace libtessel::test {
namespace {

constexpr const char* kCannotStart = "Ignored request - cannot start the ";

class AsyncHandlerThreadStartTest : public ::testing::Test {
 protected:
  ActivityProfilerController& controller() { return harness_->controller(); }

  // A trace request that the steps activate and the loop thread writes.
  std::unique_ptr<Config> traceRequest() const {
    return iterationRequest(dir_, 3, 1, 2, "offered");
  }
  // Steps past the trace request's end; true once its trace is written.
  bool traceWritten() {
    for (int i = 0; i < 6; ++i) {
      controller().asyncStep();
    }
    const auto trace = dir_.path() / ("trace_" + std::to_string(getpid()) + ".json");
    return eventually([&] { return std::filesystem::exists(trace) && !controller().isActive(); });
  }

  ScopedLogLevels levels_;
  ConfigLoader loader_{ConfigLoader::Timing{}};
  CapturingLogObserver log_;
  TempDir dir_;
  std::unique_ptr<ControllerHarness> harness_;
};

// Every allocation of the offer fails in turn, those of the thread's start among them. Each
// failed offer leaves the controller taking offers; the first that goes through runs.
TEST_F(AsyncHandlerThreadStartTest, FailedAllocationLeavesNoRequestPending) {
  struct Row {
    const char* name;
    const char* thread;
    std::function<std::unique_ptr<Config>()> request;
    std::function<bool()> ran;
  };
  const std::vector<Row> rows = {
      {"trace request", "profiler loop", [this] { return traceRequest(); },
       [this] { return traceWritten(); }},
      // Without a framework client the memory thread takes it and is done at once.
      {"memory request", "memory profiling",
       [this] {
         return parsedConfig("PROFILE_MEMORY=1\nREQUEST_TRACE_ID=offered\nACTIVITIES_LOG_FILE=" +
                             (dir_.path() / "snapshot.pickle").string());
       },
       [this] { return eventually([&] { return controller().canAcceptConfig(); }); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    harness_ = std::make_unique<ControllerHarness>(loader_);
    controller().asyncStep();
    CapturingLogObserver log;
    bool accepted = false;
    for (uint64_t nth = 1; !accepted; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      const std::unique_ptr<Config> request = row.request();
      failAllocation(nth);
      try {
        accepted = controller().acceptConfig(*request);
      } catch (const std::bad_alloc&) {
        // Before the request is taken; the loader logs it and polls again.
      }
      const bool failed = disarmAllocationFailure();
      if (!accepted) {
        ASSERT_TRUE(failed) << "refused without a failure";
        ASSERT_TRUE(controller().canAcceptConfig());
      }
    }
    const std::string text = std::string(kCannotStart) + row.thread + " thread: std::bad_alloc";
    const auto errors = log.messages(ERROR);
    EXPECT_GE(errors.size(), 1u) << "no failure reached the thread's start";
    EXPECT_EQ(errors, std::vector<std::string>(errors.size(), text));
    const auto cancellations = log.cancellations();
    ASSERT_EQ(cancellations.size(), errors.size());
    EXPECT_EQ(cancellations[0].traceId, "offered");
    EXPECT_EQ(cancellations[0].message, text);
    EXPECT_TRUE(row.ran());
    harness_.reset();
  }
}

// The limit that makes std::thread throw std::system_error: no room for another stack.
TEST_F(AsyncHandlerThreadStartTest, ThreadLimitLeavesNoRequestPending) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
  }
  if (!inFreshProcess()) {
    return;
  }
  harness_ = std::make_unique<ControllerHarness>(loader_);
  controller().asyncStep();
  log_.clear();
  const std::unique_ptr<Config> request = traceRequest();
  // A thread still starting may be mapping and trimming its heap: the cap is taken from the
  // address space in use once every other thread sleeps.
  ASSERT_TRUE(eventually(othersAsleep));
  {
    // Less than one thread stack.
    AddressSpaceCap cap(uint64_t{1} << 20);
    ASSERT_TRUE(cap.capped());
    EXPECT_FALSE(controller().acceptConfig(*request));
  }
  EXPECT_EQ(log_.messages(ERROR),
            std::vector<std::string>{std::string(kCannotStart) + "profiler loop thread: " +
                                     std::generic_category().message(EAGAIN)});
  EXPECT_TRUE(controller().canAcceptConfig());
  EXPECT_TRUE(controller().acceptConfig(*traceRequest()));
  EXPECT_TRUE(traceWritten());
}

}  // namespace
}  // namespace libtessel::test
