#include "RocprofTestSupport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

extern char** environ;

namespace rocprof_test {

bool passesInFreshProcess(const std::string& suiteAndName,
                          const std::vector<std::string>& extraEnv) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string filter = "--gtest_filter=" + suiteAndName;
  std::string self = "/proc/self/exe";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), alsoDisabled.data(), filter.data(), nullptr};
  std::vector<std::string> envText(extraEnv);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.push_back(*e);
  }
  for (std::string& e : envText) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = read(out[0], chunk, sizeof(chunk))) > 0) {
    output.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return false;
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A filter that matches nothing also exits 0, so the case must be seen passing.
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      output.find("[       OK ] " + suiteAndName) != std::string::npos;
  if (!passed) {
    std::cout << output;
  }
  return passed;
}

}  // namespace rocprof_test
