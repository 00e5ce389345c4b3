#include "RocprofTestSupport.h"

#include <cstdlib>
#include <iostream>

#include "support/ChildProgram.h"

namespace rocprof_test {

namespace {
// The tracer's tests run on a two-GPU machine unless the caller chose one; set before main,
// so before the simulators first read it.
const bool kTwoGpuMachine = (setenv("SIM_GPU_COUNT", "2", /*overwrite=*/0), true);
}  // namespace

bool passesInFreshProcess(const std::string& suiteAndName,
                          const std::vector<std::string>& extraEnv) {
  const libtessel::test::ProgramRun run = libtessel::test::runProgram(
      "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=" + suiteAndName},
      extraEnv, /*captureOutput=*/true);
  // A filter that matches nothing also exits 0, so the case must be seen passing.
  const bool passed =
      run.exitedWith(0) && run.output.find("[       OK ] " + suiteAndName) != std::string::npos;
  if (!passed) {
    std::cout << run.output;
  }
  return passed;
}

}  // namespace rocprof_test
