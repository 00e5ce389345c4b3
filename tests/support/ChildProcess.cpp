/*
 * Runs test bodies in forked children and waits for them against a deadline; a child that outlives
 * the deadline is killed with SIGKILL and reaped. waitForChild polls waitpid without blocking and
 * backs off between polls. runInForkedChild flushes output, forks, and turns the body's return
 * value into the child's exit code. runInNestedChildren chains such forks to a given depth.
 * ChildEnd stores -1 as its wait status when no child was waited for, and a hung flag when the
 * deadline killed the child.
 */
#include "support/ChildProcess.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace libtessel::test {
namespace {

// The pause starts at 20 µs and doubles (20, 40, … 2560) until this cap of 5000 µs stops it.
constexpr std::chrono::microseconds kLongestPause{5000};

}  // namespace

// A hung child never counts as exited, whatever status the kill left behind.
bool ChildEnd::exitedWith(int code) const {
  return !hung && waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

std::string ChildEnd::describe() const {
  if (hung) {
    return "hung (killed after the deadline)";
  }
  if (waitStatus == -1) {
    return "not started";
  }
  if (WIFEXITED(waitStatus)) {
    return "exit " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    return "signal " + std::to_string(WTERMSIG(waitStatus));
  }
  return "wait status " + std::to_string(waitStatus);
}

ChildEnd waitForChild(pid_t child, std::chrono::milliseconds deadline) {
  ChildEnd end;
  // A failed fork (-1) gives a "not started" end.
  if (child <= 0) {
    return end;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // Most children end within a millisecond: poll often at first, then back off.
  std::chrono::microseconds pause{20};
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      end.waitStatus = status;
      return end;
    }
    // Any waitpid failure other than an interrupted call ends the wait with no status recorded.
    if (done < 0 && errno != EINTR) {
      return end;
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill(child, SIGKILL);
      // The blocking wait reaps the killed child, retrying when interrupted, so no zombie is left.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      end.hung = true;
      end.waitStatus = status;
      return end;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

ChildEnd runInForkedChild(const std::function<int()>& body, std::chrono::milliseconds deadline) {
  // Output buffered so far must not be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    std::exit(body());
  }
  return waitForChild(child, deadline);
}

// Each level runs the body and then forks the next level. The deadline grows with depth so an
// outer wait outlasts the inner ones: with depth 3 and 100 ms, the outer child gets 300 ms, the
// next 200 ms, and the innermost 100 ms.
ChildEnd runInNestedChildren(int depth, const std::function<int()>& body,
                             std::chrono::milliseconds deadline) {
  return runInForkedChild(
      [depth, &body, deadline] {
        const int code = body();
        if (code != 0 || depth <= 1) {
          return code;
        }
        // A failure at any deeper level comes out here as exit 1.
        return runInNestedChildren(depth - 1, body, deadline).exitedWith(0) ? 0 : 1;
      },
      deadline * depth);
}

// Returns true when every other thread of this process is in state 'S'. The state letter is the
// field after the last ')', because the thread name inside the parentheses may itself contain ')'.
// A stat file that reads empty, for example from a thread that has ended, is skipped.
bool othersAsleep() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) {
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') {
      return false;
    }
  }
  return true;
}

}  // namespace libtessel::test
