#include "support/FreshProcess.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace libtessel::test {
namespace {

// Names the case a child process was started for.
constexpr std::string_view kChildVariable = "TESSEL_FRESH_PROCESS_CASE";

std::string currentCase() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The parent's environment for the child: its report file, sharding and filter variables
// would make the child overwrite the report or skip the case.
std::vector<std::string> childEnvironment(const std::string& testCase) {
  static constexpr std::string_view kDropped[] = {
      "GTEST_OUTPUT=", "GTEST_FILTER=", "GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=",
      "GTEST_SHARD_STATUS_FILE="};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool dropped = text.starts_with(std::string(kChildVariable) + "=");
    for (std::string_view prefix : kDropped) {
      dropped = dropped || text.starts_with(prefix);
    }
    if (!dropped) {
      env.emplace_back(text);
    }
  }
  env.push_back(std::string(kChildVariable) + "=" + testCase);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

bool inFreshProcess() {
  const std::string testCase = currentCase();
  const char* marker = std::getenv(std::string(kChildVariable).c_str());
  if (marker != nullptr && testCase == marker) {
    return true;
  }

  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + testCase};
  std::vector<std::string> env = childEnvironment(testCase);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  std::fflush(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start a fresh process for " << testCase << ": "
                  << std::strerror(spawned);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testCase << " failed in its fresh process (wait status " << status << ")";
  return false;
}

}  // namespace libtessel::test
