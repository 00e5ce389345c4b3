// Exit while other threads are still inside the library, as applications do: std::exit on a
// worker, or a return from main, with calls in flight. Each case runs in a fresh process that
// ends inside the case; a use of freed memory or a race shows as a signal or a sanitizer report
// in its exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ExitWhileBusy.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

// Made at each call: a namespace-scope set would be destroyed by the exit under test.
std::set<ActivityType> kinds() { return {ActivityType::CPU_OP}; }

ActivityProfilerInterface& startedProfiler() {
  // CPU only: exit with GPU calls in flight belongs to the GPU tracer's own tests.
  libtessel_init(/*cpuOnly=*/true, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  return *api().activityProfiler();
}

std::unique_ptr<CpuTraceBuffer> spanWithOneOp() {
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(1, 2, "step", "");
  buffer->activities.push_back(
      std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "op"));
  return buffer;
}

struct ExitCase {
  const char* name;
  // Run on the test thread before the exit; returns what the busy threads call.
  std::function<std::function<void()>(ActivityProfilerInterface&)> setUp;
  int threads;
  ExitFrom from;
};

const ExitCase kCases[] = {
    {"WorkerExitsWhileMainStopsTraces",
     [](ActivityProfilerInterface& profiler) {
       return [&profiler] {
         profiler.prepareTrace(kinds(), "");
         profiler.startTrace();
         profiler.stopTrace();
       };
     },
     0, ExitFrom::kWorker},
    {"MainReturnsWhileThreadsPushCorrelationIds",
     [](ActivityProfilerInterface& profiler) {
       profiler.prepareTrace(kinds(), "");
       profiler.startTrace();
       return [&profiler] {
         profiler.pushCorrelationId(7);
         profiler.pushUserCorrelationId(8);
         profiler.popUserCorrelationId();
         profiler.popCorrelationId();
       };
     },
     4, ExitFrom::kCallingThread},
    {"MainReturnsWhileThreadsHandOverSpans",
     [](ActivityProfilerInterface& profiler) {
       profiler.prepareTrace(kinds(), "");
       profiler.startTrace();
       return [&profiler] { profiler.transferCpuTrace(spanWithOneOp()); };
     },
     4, ExitFrom::kCallingThread},
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ApiExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ApiExit, EndsCleanly) {
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess()) {
    return;
  }
  const ExitCase& c = GetParam();
  exitWhileCalling(c.setUp(startedProfiler()), c.threads, c.from);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiExit, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libtessel::test
