/*
 * Tests the proxy that sits in front of an activity profiler controller and makes that controller
 * only when init is called. Before init, calls return without effect and warn once per process,
 * while child profilers are held and handed to the controller at init. A failed init leaves no
 * controller and can be retried. Text that fails to parse is quoted in a bounded, escaped warning.
 * prepareTrace merges the caller's text with a base file. Tests that depend on process-wide state
 * return early unless they run in a process of their own.
 */
#include "ActivityProfilerProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Logger.h"
#include "libtessel/controller/ControllerTestUtil.h"
#include "libtessel/loader/LoaderTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"
#include "support/RecordingProfilerSession.h"
#include "support/ScopedLogLevels.h"

namespace libtessel::test {
namespace {

// The profiler has no activity types and no session, so it adds nothing to a trace; tests only
// look for its name among the core's children.
std::unique_ptr<IActivityProfiler> child(const std::string& name) {
  return std::make_unique<RecordingProfiler>(name, std::set<ActivityType>{},
                                             RecordingProfiler::SessionKind::kNone);
}

// A proxy whose controllers run over FakeGpuProfiler cores and a loader of the test's own.
class ProxyTest : public ::testing::Test {
 protected:
  // Each call counts in controllersMade_. A set failNextInit_ is cleared before the throw, so only
  // one init fails and a retry succeeds. core_ is taken before the move, because the unique_ptr is
  // empty afterwards.
  ActivityProfilerProxy::ControllerFactory factory() {
    return [this](ConfigLoader& loader, bool /*cpuOnly*/) {
      ++controllersMade_;
      if (failNextInit_) {
        failNextInit_ = false;
        throw std::runtime_error("no controller today");
      }
      auto core = std::make_unique<FakeGpuProfiler>();
      core_ = core.get();
      return std::make_unique<ActivityProfilerController>(
          loader, std::move(core), AsyncActivityProfilerHandler::Timing{kLoopGrid});
    };
  }
  // The children are read under the core's own recursive mutex. core_ stays null until the factory
  // succeeds, so this may only run after a successful init.
  std::vector<std::string> childNames() {
    std::lock_guard<std::recursive_mutex> guard(core_->mutex());
    std::vector<std::string> names;
    for (const auto& child : core_->children_) {
      names.push_back(child->name());
    }
    return names;
  }

  ScopedLogLevels levels_;
  ConfigLoader loader_{ConfigLoader::Timing{}};
  CapturingLogObserver log_;
  TempDir dir_;
  int controllersMade_ = 0;
  bool failNextInit_ = false;
  FakeGpuProfiler* core_ = nullptr;
  // Declared last because members are built in declaration order: loader_ and the fields the
  // factory uses must exist before the proxy captures them.
  ActivityProfilerProxy proxy_{true, loader_, factory()};
};

TEST_F(ProxyTest, AnswersSafelyBeforeInitAndHandsEarlyChildrenToTheController) {
  EXPECT_FALSE(proxy_.isInitialized());
  EXPECT_FALSE(proxy_.isActive());
  EXPECT_FALSE(proxy_.isStopped());
  proxy_.prepareTrace({ActivityType::CPU_OP}, "");
  proxy_.startTrace();
  proxy_.pushCorrelationId(1);
  proxy_.popCorrelationId();
  proxy_.pushUserCorrelationId(2);
  proxy_.popUserCorrelationId();
  proxy_.step();
  proxy_.scheduleTrace("ACTIVITIES_ITERATIONS=1");
  proxy_.recordThreadInfo();
  proxy_.addMetadata("k", "v");
  proxy_.logInvariantViolation("p", "a", "e", "g");
  proxy_.transferCpuTrace(std::make_unique<CpuTraceBuffer>());
  proxy_.toggleCollectionDynamic(true);
  proxy_.stopCollection();
  // With no controller there is no trace to hand back.
  EXPECT_EQ(proxy_.stopTrace(), nullptr);
  proxy_.addChildActivityProfiler(child("first"));
  proxy_.addChildActivityProfiler(child("second"));

  // Init hands on the two children held so far, in the order they came. The third child goes
  // straight to the new controller.
  proxy_.init();
  ASSERT_TRUE(proxy_.isInitialized());
  proxy_.addChildActivityProfiler(child("third"));
  EXPECT_EQ(childNames(), (std::vector<std::string>{"first", "second", "third"}));
  // Nothing of what came before init reached the new core.
  EXPECT_EQ(core_->config(), nullptr);
  EXPECT_TRUE(core_->metadata_.empty());
  EXPECT_TRUE(core_->resourceInfos_.empty());

  // A second init makes no new controller, so controllersMade_ stays 1.
  proxy_.init();
  EXPECT_EQ(controllersMade_, 1);
}

TEST_F(ProxyTest, FailedInitLeavesNoControllerAndKeepsEarlyChildren) {
  proxy_.addChildActivityProfiler(child("early"));
  failNextInit_ = true;
  // The factory's exception passes out of init unchanged.
  EXPECT_THROW(proxy_.init(), std::runtime_error);
  EXPECT_FALSE(proxy_.isInitialized());

  // The retry still hands on the child given before the failed attempt, so that attempt did not
  // use it up.
  proxy_.init();
  ASSERT_TRUE(proxy_.isInitialized());
  EXPECT_EQ(childNames(), std::vector<std::string>{"early"});
}

TEST_F(ProxyTest, ScheduleHandsOnWhatParsedBeforeABadLine) {
  proxy_.init();
  proxy_.step();  // iteration 0: the application counts iterations
  // The last line has no '=' and makes parsing fail. The keys before it are still applied, which
  // is why the request starts at iteration 2.
  const std::string text =
      "PROFILE_START_ITERATION=2\nACTIVITIES_WARMUP_ITERATIONS=0\n"
      "ACTIVITIES_ITERATIONS=1\nACTIVITIES_LOG_FILE=" +
      (dir_.path() / "t.json").string() + "\nno equals sign";
  proxy_.scheduleTrace(text);
  // Line feeds are escaped, so that the text stays one record line.
  std::string quoted = text;
  // The search goes on at at + 2 because the two-character replacement must be skipped. For
  // example, "a\nb" becomes "a\\nb".
  for (size_t at = quoted.find('\n'); at != std::string::npos; at = quoted.find('\n', at + 2)) {
    quoted.replace(at, 1, "\\n");
  }
  EXPECT_EQ(log_.messages(WARNING), std::vector<std::string>{"Failed to parse config : " + quoted});
  // Iteration 1 is still before the start.
  proxy_.step();
  EXPECT_FALSE(proxy_.isActive());
  proxy_.step();  // iteration 2: the request starts
  EXPECT_TRUE(proxy_.isActive());
}

// A text that fails to parse is quoted in one bounded record line, whatever its size or bytes,
// on both request paths.
TEST_F(ProxyTest, FailedConfigTextIsQuotedBoundedAndEscaped) {
  proxy_.init();
  std::string manyLines;
  // 100000 lines of 9 bytes each, 900000 bytes in all.
  for (int i = 0; i < 100000; ++i) {
    manyLines += "bad line\n";
  }
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  // The cap is 256 bytes of the raw text, and "..." is added when the text is longer. For example,
  // "K=" plus 254 'v' bytes fills the cap exactly.
  const Case cases[] = {
      {"short plain text unchanged", "no equals sign", "no equals sign"},
      {"exactly the cap unchanged", std::string(256, 'x'), std::string(256, 'x')},
      {"one byte over the cap", std::string(257, 'x'), std::string(256, 'x') + "..."},
      {"a megabyte value", "K=" + std::string(1 << 20, 'v') + "\nbad",
       "K=" + std::string(254, 'v') + "..."},
      // 28 whole lines of 9 bytes and 4 bytes of the next fill the cap.
      {"a hundred thousand lines", manyLines,
       [] {
         // Escaping turns each 9-byte line into 10 characters, so the quote is 284 characters
         // long. The cap counts bytes before escaping: 28 × 9 + 4 = 256.
         std::string head;
         for (int i = 0; i < 28; ++i) {
           head += "bad line\\n";
         }
         return head + "bad ...";
       }()},
      {"NUL and escape bytes", std::string("bad\0\x1b[2Jline", 12), "bad\\x00\\x1b[2Jline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is tried on both request paths. On the prepare path, stopTrace ends the
    // synchronous trace so that the next prepare is not refused.
    for (const bool prepare : {false, true}) {
      SCOPED_TRACE(prepare ? "prepareTrace" : "scheduleTrace");
      log_.clear();
      if (prepare) {
        proxy_.prepareTrace({ActivityType::CPU_OP}, c.text);
        proxy_.stopTrace();
      } else {
        proxy_.scheduleTrace(c.text);
      }
      // Only the parse failure's record: a refusal of the scheduled request may follow.
      std::vector<std::string> failures;
      for (const std::string& warning : log_.messages(WARNING)) {
        // rfind at position 0 tests whether the warning starts with the prefix.
        if (warning.rfind("Failed to parse config", 0) == 0) {
          failures.push_back(warning);
        }
      }
      EXPECT_EQ(failures, std::vector<std::string>{"Failed to parse config : " + c.quoted});
    }
  }
}

struct FirstRequest {
  const char* name;
  std::function<void(ActivityProfilerProxy&)> call;
};

// Lets gtest print the case by its name instead of its bytes.
void PrintTo(const FirstRequest& request, std::ostream* out) { *out << request.name; }

class ProxyBeforeInit : public ProxyTest, public ::testing::WithParamInterface<FirstRequest> {};

// Once per process, whichever request comes first; a process of its own for each.
TEST_P(ProxyBeforeInit, FirstRequestWarnsOnceAndPushesStaySilent) {
  if (!inFreshProcess()) {
    return;
  }
  const std::string warning =
      "Profiler not initialized; call libtessel::api().initProfilerIfRegistered() first";
  // Correlation pushes and pops before init never warn and do not use up the single warning.
  proxy_.pushCorrelationId(1);
  proxy_.popCorrelationId();
  proxy_.pushUserCorrelationId(2);
  proxy_.popUserCorrelationId();
  EXPECT_TRUE(log_.messages(WARNING).empty());

  GetParam().call(proxy_);
  // Only the first request warns. The later requests of all four kinds add nothing, as checked
  // again below.
  EXPECT_EQ(log_.messages(WARNING), std::vector<std::string>{warning});
  proxy_.prepareTrace({ActivityType::CPU_OP}, "");
  proxy_.startTrace();
  EXPECT_EQ(proxy_.stopTrace(), nullptr);
  proxy_.scheduleTrace("ACTIVITIES_ITERATIONS=1");
  EXPECT_EQ(log_.messages(WARNING), std::vector<std::string>{warning});
}

// Each parameter's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Requests, ProxyBeforeInit,
    ::testing::Values(
        FirstRequest{"prepareTrace",
                     [](ActivityProfilerProxy& p) { p.prepareTrace({ActivityType::CPU_OP}, ""); }},
        FirstRequest{"startTrace", [](ActivityProfilerProxy& p) { p.startTrace(); }},
        FirstRequest{"stopTrace", [](ActivityProfilerProxy& p) { p.stopTrace(); }},
        FirstRequest{"scheduleTrace",
                     [](ActivityProfilerProxy& p) { p.scheduleTrace("ACTIVITIES_ITERATIONS=1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The loader fixes the base file's name at its first use: a process of its own, which names
// the file before anything reads it.
TEST(ProxyPrepare, BaseFileWinsOverTheCallerAndTheGivenTypesOverBoth) {
  if (!inFreshProcess()) {
    return;
  }
  BaseConfigFile& base = BaseConfigFile::shared();
  ScopedLogLevels levels;
  ConfigLoader loader{ConfigLoader::Timing{}};
  FakeGpuProfiler* core = nullptr;
  ActivityProfilerProxy proxy(true, loader, [&core](ConfigLoader& l, bool) {
    auto fake = std::make_unique<FakeGpuProfiler>();
    core = fake.get();
    // This controller uses its default timing, unlike the fixture's factory.
    return std::make_unique<ActivityProfilerController>(l, std::move(fake));
  });
  proxy.init();

  struct Case {
    const char* name;
    std::string caller;
    std::string baseText;
    std::chrono::seconds warmup;
    bool validatedNow;  // the start time was set from the time of the call
    bool parseWarning;
  };
  // The base file wins over the caller for the same key (9 over 3). The caller's value alone gives
  // 3, and neither gives 5. The types passed to prepareTrace replace ACTIVITY_TYPES from the text.
  const Case cases[] = {
      {"both set the key", "ACTIVITY_TYPES=cpu_op\nACTIVITIES_WARMUP_PERIOD_SECS=3",
       "ACTIVITIES_WARMUP_PERIOD_SECS=9", std::chrono::seconds(9), true, false},
      {"only the caller sets it", "ACTIVITIES_WARMUP_PERIOD_SECS=3", "", std::chrono::seconds(3),
       true, false},
      {"empty caller text, no base file", "", "", std::chrono::seconds(5), true, false},
      {"caller text that does not parse", "no equals sign", "", std::chrono::seconds(5), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.baseText.empty()) {
      base.remove();
    } else {
      base.write(c.baseText);
    }
    CapturingLogObserver log;
    proxy.prepareTrace({ActivityType::CONCURRENT_KERNEL}, c.caller);

    ASSERT_NE(core->config(), nullptr);
    const Config& config = *core->config();
    EXPECT_TRUE(config.isClientRequest());
    EXPECT_EQ(config.selectedActivityTypes(),
              std::set<ActivityType>{ActivityType::CONCURRENT_KERNEL});
    EXPECT_EQ(config.activitiesWarmupDuration(), c.warmup);
    // A start time after the epoch shows the start time was set from the time of the call. When
    // the caller's text fails to parse, it stays zero.
    EXPECT_EQ(config.profileStartTime().time_since_epoch().count() > 0, c.validatedNow);
    EXPECT_EQ(log.contains("Failed to parse config : " + c.caller), c.parseWarning);
    EXPECT_TRUE(proxy.isActive());
    // Ending each case's trace lets the next case prepare again.
    EXPECT_NE(proxy.stopTrace(), nullptr);
  }
  // Leaves no base file behind for later use of the shared name.
  base.remove();
}

}  // namespace
}  // namespace libtessel::test
