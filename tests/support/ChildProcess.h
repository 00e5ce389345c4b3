// Children that may hang: a forked child that runs a body and exits, or any child process,
// waited for with a deadline after which the child is killed.
//
// For cases whose fault is a hang (a child deadlocked on a lock its parent held, an exit that
// waits for itself): the verdict comes back within the deadline either way. Call from one
// thread at a time; the child's output goes to this process's stdout and stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace libtessel::test {

// How long a child may take before it counts as hung.
inline constexpr std::chrono::seconds kChildDeadline{5};

struct ChildEnd {
  bool hung = false;    // killed at the deadline
  int waitStatus = -1;  // as waitpid reports it; -1 when there was no child

  bool exitedWith(int code) const;
  // "exit 3", "signal 6", "hung (killed after the deadline)", "not started".
  std::string describe() const;
};

// Waits for `child`; kills it with SIGKILL (and reaps it) once `deadline` has passed.
ChildEnd waitForChild(pid_t child, std::chrono::milliseconds deadline = kChildDeadline);

// Forks; the child runs `body` and ends with std::exit(body()), so exit handlers and static
// destructors run in it as in an application's child.
ChildEnd runInForkedChild(const std::function<int()>& body,
                          std::chrono::milliseconds deadline = kChildDeadline);

// Forks a chain of `depth` children, each forked by the one before. Each runs `body`; when it
// answers 0 and is not the last, it forks the next and ends with 0 if that one exited with 0,
// else 1; otherwise it ends with body's answer. Each level waits for the next with a longer
// deadline than the next waits for its own, so the deepest hang is the one reported.
ChildEnd runInNestedChildren(int depth, const std::function<int()>& body,
                             std::chrono::milliseconds deadline = kChildDeadline);

// Whether every thread of this process but the caller is asleep (state S in /proc): a thread
// parked on a lock before a fork is.
bool othersAsleep();

}  // namespace libtessel::test
