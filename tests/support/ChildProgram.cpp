/*
 * Builds argv and the environment as owned strings plus null-terminated pointer arrays into them,
 * and starts the program with posix_spawn. It then either reads the program's standard output
 * through a pipe until end of file, or goes straight to waiting. Waiting uses waitForChild when a
 * deadline is given, else a plain waitpid. A failed pipe or spawn returns the run with waitStatus
 * still -1.
 */
#include "support/ChildProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "support/ChildProcess.h"

extern char** environ;

namespace libtessel::test {
namespace {

// The text before the first '='; an entry without one, such as a bare "NAME" change, is its own
// name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Inherited variables named in kDropped or in any change are left out, then only the changes that
// contain '=' are appended: with changes {"A=1", "B"}, an inherited A=0 becomes A=1 and an
// inherited B disappears.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
  static constexpr std::string_view kDropped[] = {"GTEST_OUTPUT", "GTEST_FILTER",
                                                  "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                                  "GTEST_SHARD_STATUS_FILE"};
  auto replaced = [&](std::string_view name) {
    for (std::string_view dropped : kDropped) {
      if (name == dropped) {
        return true;
      }
    }
    for (const std::string& change : changes) {
      if (nameOf(change) == name) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(nameOf(*entry))) {
      env.emplace_back(*entry);
    }
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) {
      env.push_back(change);
    }
  }
  return env;
}

// The pointers point into the strings' buffers, so texts must stay alive and unchanged until the
// spawn; the final nullptr ends the array as the exec-style interface requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace

bool ProgramRun::exitedWith(int code) const {
  return !hung && waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& envChanges, bool captureOutput,
                      std::optional<std::chrono::milliseconds> deadline) {
  std::vector<std::string> argTexts = {path};
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = childEnvironment(envChanges);
  std::vector<char*> argv = pointers(argTexts);
  std::vector<char*> envp = pointers(envTexts);

  ProgramRun run;
  int pipeFds[2] = {-1, -1};
  if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  // Output this process buffered so far must not appear after the child's.
  std::fflush(nullptr);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) {
    // The parent closes its write end so that read sees end of file once the child, and anything
    // that inherited its stdout, has closed it.
    close(pipeFds[1]);
    if (spawned == 0) {
      char chunk[4096];
      ssize_t n = 0;
      while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          run.output.append(chunk, static_cast<size_t>(n));
        }
      }
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) {
    return run;
  }
  if (deadline) {
    const ChildEnd end = waitForChild(child, *deadline);
    run.waitStatus = end.waitStatus;
    run.hung = end.hung;
    return run;
  }
  int status = 0;
  // Without a deadline this waits as long as the child runs, retrying only when a signal
  // interrupts the wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.waitStatus = status;
  return run;
}

}  // namespace libtessel::test
