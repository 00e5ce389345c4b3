// profiler_test's main as a whole program: what it prints, which tests survive its GPU-dependent
// filter, and what it returns, on machines of 0, 1 and 2 simulated GPUs. The probe program is
// built from the same main with tests that need no GPU, one GPU or several.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

namespace libtessel::test {
namespace {

// What one run of a program built on that main showed.
struct MainRun {
  std::vector<std::string> messages;  // its own lines, not googletest's
  std::string filterNote;             // the filter googletest announces; empty for "*"
  std::vector<std::string> ran;       // the tests it ran, in order
  bool exitedZero = false;
};

MainRun runMain(const char* program, int gpus, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> changes = env;
  changes.push_back("SIM_GPU_COUNT=" + std::to_string(gpus));
  const ProgramRun run = runProgram(program, args, changes, /*captureOutput=*/true);
  MainRun seen;
  seen.exitedZero = run.exitedWith(0);
  std::istringstream lines(run.output);
  const std::string kNote = "Note: Google Test filter = ";
  const std::string kRun = "[ RUN      ] ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kNote)) {
      seen.filterNote = line.substr(kNote.size());
    } else if (line.starts_with(kRun)) {
      seen.ran.push_back(line.substr(kRun.size()));
    } else if (!line.empty() && !line.starts_with("[")) {
      seen.messages.push_back(line);
    }
  }
  return seen;
}

const std::string kNoGpu = "CUDA not available. Disabling CUDA and MultiCUDA tests";
const std::string kOneGpu = "Only one CUDA device detected. Disabling MultiCUDA tests";

TEST(ProfilerTestMain, FilterFollowsTheGpuCount) {
  struct Case {
    const char* name;
    int gpus;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> messages;
    std::string filter;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"no GPU", 0, {}, {}, {kNoGpu}, "*-*_CUDA:*_MultiCUDA", {"Probe.Plain"}},
      {"one GPU", 1, {}, {}, {kOneGpu}, "*-*_MultiCUDA", {"Probe.Plain", "Probe.Device_CUDA"}},
      {"two GPUs",
       2,
       {},
       {},
       {},
       "",
       {"Probe.Plain", "Probe.Device_CUDA", "Probe.Devices_MultiCUDA"}},
      {"two GPUs keep the given filter",
       2,
       {"--gtest_filter=*MultiCUDA"},
       {},
       {},
       "*MultiCUDA",
       {"Probe.Devices_MultiCUDA"}},
      // An existing negative part is joined with a colon; a second minus would make
      // googletest read "Probe.Plain-*_MultiCUDA" as one pattern and run the multi-GPU test.
      {"one GPU joins the negative part",
       1,
       {"--gtest_filter=*-Probe.Plain"},
       {},
       {kOneGpu},
       "*-Probe.Plain:*_MultiCUDA",
       {"Probe.Device_CUDA"}},
      {"no GPU joins the negative part",
       0,
       {"--gtest_filter=*-Probe.Plain"},
       {},
       {kNoGpu},
       "*-Probe.Plain:*_CUDA:*_MultiCUDA",
       {}},
      // googletest splits at the first minus wherever it stands, so a minus inside a name
      // already opens the negative part; a second one would join "Such-*_MultiCUDA" into a
      // single pattern that excludes nothing.
      {"one GPU, a minus inside a pattern",
       1,
       {"--gtest_filter=Probe.*:No-Such"},
       {},
       {kOneGpu},
       "Probe.*:No-Such:*_MultiCUDA",
       {"Probe.Plain", "Probe.Device_CUDA"}},
      {"no GPU, empty filter",
       0,
       {"--gtest_filter="},
       {},
       {kNoGpu},
       "-*_CUDA:*_MultiCUDA",
       {"Probe.Plain"}},
      {"one GPU, filter from the environment",
       1,
       {},
       {"GTEST_FILTER=Probe.D*"},
       {kOneGpu},
       "Probe.D*-*_MultiCUDA",
       {"Probe.Device_CUDA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MainRun run = runMain(PROBE_PATH, c.gpus, c.args, c.env);
    EXPECT_EQ(run.messages, c.messages);
    EXPECT_EQ(run.filterNote, c.filter);
    EXPECT_EQ(run.ran, c.ran);
    EXPECT_TRUE(run.exitedZero);
  }
}

// The activity-filter test needs no GPU: it runs and passes whatever the machine.
TEST(ProfilerTestMain, ProfilerTestRunsItsTestOnEveryMachine) {
  const std::vector<std::string> messages[] = {{kNoGpu}, {kOneGpu}, {}};
  for (int gpus = 0; gpus <= 2; ++gpus) {
    SCOPED_TRACE(std::to_string(gpus) + " GPUs");
    const MainRun run = runMain(PROFILER_TEST_PATH, gpus, {});
    EXPECT_EQ(run.messages, messages[gpus]);
    EXPECT_EQ(run.ran, std::vector<std::string>{
                           "XpuActivityFilterTest.SyncSelectionFollowsDefaultsAndFilters"});
    EXPECT_TRUE(run.exitedZero);
  }
}

}  // namespace
}  // namespace libtessel::test
