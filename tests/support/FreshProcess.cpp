/*
 * Runs a googletest case again in a child of this same test program. The child is recognised by an
 * environment variable holding the case's full name; the parent starts it, waits, and records a
 * failure when it does not exit with 0.
 */
#include "support/FreshProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ChildProgram.h"

namespace libtessel::test {

namespace {

bool inFreshProcess(std::optional<std::chrono::milliseconds> deadline) {
  // Names the case a child process was started for.
  static constexpr const char* kChildVariable = "TESSEL_FRESH_PROCESS_CASE";
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string testCase = std::string(info->test_suite_name()) + "." + info->name();
  const char* marker = std::getenv(kChildVariable);
  // Only a marker naming this very case counts, so a marker set for any other case still leads to
  // a new child.
  if (marker != nullptr && testCase == marker) {
    return true;
  }
  // The child reruns this executable filtered to the one case, with the marker set; its output is
  // not captured.
  const ProgramRun run =
      runProgram("/proc/self/exe", {"--gtest_filter=" + testCase},
                 {std::string(kChildVariable) + "=" + testCase}, /*captureOutput=*/false, deadline);
  EXPECT_TRUE(run.exitedWith(0)) << testCase << " failed in its fresh process (wait status "
                                 << run.waitStatus << (run.hung ? ", hung" : "") << ")";
  return false;
}

}  // namespace

bool inFreshProcess() { return inFreshProcess(std::nullopt); }

bool inFreshProcess(std::chrono::milliseconds deadline) {
  return inFreshProcess(std::optional<std::chrono::milliseconds>(deadline));
}

}  // namespace libtessel::test
