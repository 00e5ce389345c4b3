// Runs a program as a child process and waits for it: for tests that check a whole program's
// output and exit status, or that need a fresh process of their own.
//
// The child gets this process's environment without googletest's report, filter and sharding
// variables (a child that is itself a googletest program would otherwise overwrite the report
// or skip its cases), then with the given changes. Its standard error is this process's.
// Call from one thread at a time (the environment is read while the child starts).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace libtessel::test {

struct ProgramRun {
  int waitStatus = -1;  // as waitpid reports it; -1 when the program could not start
  std::string output;   // its standard output, when captured
  bool hung = false;    // killed at the deadline

  bool exitedWith(int code) const;
};

// envChanges: "NAME=VALUE" sets a variable, a bare "NAME" removes it. With a deadline (and no
// captured output) a child still running then is killed and reported hung.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& envChanges, bool captureOutput,
                      std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace libtessel::test
