#include "libtessel/ThreadUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace libtessel {
namespace {

// Runs body in a forked child and returns its exit code (-1 when it did not exit).
int exitCodeInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void inFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ThreadUtilTest, ThreadIdIsLowBitsOfPthreadSelfAndStable) {
  inFreshThread([] {
    const auto expected = static_cast<int32_t>(static_cast<uint64_t>(pthread_self()));
    EXPECT_EQ(threadId(), expected);
    EXPECT_EQ(threadId(), expected);
    resetTLS();
    EXPECT_EQ(threadId(), expected);
  });
}

// A forked child inherits the thread's caches, which makes caching observable: a cached
// id still names the parent, an uncached one the child.
TEST(ThreadUtilTest, IdsAreCachedOnlyWhenAskedAndResetTLSForgetsThem) {
  struct Case {
    const char* name;
    void (*beforeFork)();
    void (*inChild)();
    bool childSeesParentIds;
  };
  const Case cases[] = {
      {"nothing cached", [] {}, [] {}, false},
      {"uncached reads", [] { processId(false), systemThreadId(false); }, [] {}, false},
      {"cached reads", [] { processId(true), systemThreadId(true); }, [] {}, true},
      {"reset after fork", [] { processId(), systemThreadId(); }, [] { resetTLS(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inFreshThread([&] {
      c.beforeFork();
      const int32_t parentPid = getpid();
      const auto parentTid = static_cast<int32_t>(syscall(SYS_gettid));
      const int code = exitCodeInChild([&] {
        c.inChild();
        // The child's only thread is its main thread: its tid is its pid.
        const int32_t pid = c.childSeesParentIds ? parentPid : getpid();
        const int32_t tid = c.childSeesParentIds ? parentTid : getpid();
        return (processId(true) == pid ? 0 : 1) | (systemThreadId(true) == tid ? 0 : 2);
      });
      EXPECT_EQ(code, 0);
    });
  }
}

TEST(ThreadUtilTest, UncachedReadReturnsAnExistingCache) {
  inFreshThread([] {
    EXPECT_EQ(processId(true), getpid());
    const int32_t parentPid = getpid();
    EXPECT_EQ(exitCodeInChild([&] { return processId(false) == parentPid ? 0 : 1; }), 0);
  });
}

TEST(ThreadUtilTest, ThreadNamesUpTo15BytesAreAccepted) {
  inFreshThread([] {
    EXPECT_TRUE(setThreadName("fifteen-chars-x"));
    EXPECT_EQ(getThreadName(), "fifteen-chars-x");
    EXPECT_FALSE(setThreadName("sixteen-chars-xy"));
    EXPECT_EQ(getThreadName(), "fifteen-chars-x");
  });
}

// The main thread's name is the process's command in /proc/<pid>/stat.
TEST(ThreadUtilTest, AncestryTakesCommandsWithParenthesesAndBlanksWhole) {
  for (const std::string name : {"my (odd) cmd", "a) S 99 (b", ")(", "x)", "two  blanks "}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(setThreadName(name));
    const auto pairs = pidCommandPairsOfAncestors();
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs[0].first, getpid());
    EXPECT_EQ(pairs[0].second, name);
    if (getppid() > 1) {
      ASSERT_GE(pairs.size(), 2u);
      EXPECT_EQ(pairs[1].first, getppid());
    }
  }
}

constexpr int kChainDepth = 12;

// Each level names itself "chain-<depth>" and forks the next; the deepest reports its
// ancestry's commands through fd.
[[noreturn]] void descend(int depth, int fd) {
  resetTLS();
  setThreadName("chain-" + std::to_string(depth));
  if (depth == kChainDepth) {
    std::string joined;
    for (const auto& [pid, command] : pidCommandPairsOfAncestors()) {
      joined += command + ",";
    }
    _exit(write(fd, joined.data(), joined.size()) == static_cast<ssize_t>(joined.size()) ? 0 : 1);
  }
  const pid_t child = fork();
  if (child == 0) {
    descend(depth + 1, fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

TEST(ThreadUtilTest, AncestryStopsAfterElevenEntries) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t top = fork();
  if (top == 0) {
    close(fds[0]);
    descend(1, fds[1]);
  }
  close(fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) {
    report.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(top, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string expected;
  for (int depth = kChainDepth; depth > kChainDepth - 11; --depth) {
    expected += "chain-" + std::to_string(depth) + ",";
  }
  EXPECT_EQ(report, expected);
}

// A shell started under a given argv[0]; it waits on its input until that closes.
struct NamedShell {
  pid_t pid = -1;
  int input = -1;  // write end of the shell's stdin
};

// Returns once the shell has printed a line: only then is its argument list readable. A
// close-on-exec pipe is not enough, as the exec closes it before it sets the new arguments.
NamedShell spawnShellNamed(const char* argv0) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    return {};
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>(argv0), const_cast<char*>("-c"),
                          const_cast<char*>("echo; read line"), nullptr};
    execv("/bin/sh", argv);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char byte = 0;
  const bool started = read(out[0], &byte, 1) == 1;
  close(out[0]);
  if (!started) {
    close(in[1]);
    waitpid(child, nullptr, 0);
    return {};
  }
  return {child, in[1]};
}

TEST(ThreadUtilTest, ProcessNameIsBaseNameOfFirstArgumentWord) {
  struct Case {
    const char* argv0;
    const char* name;
  };
  const Case cases[] = {
      {"/opt/tools/trainer", "trainer"},
      {"trainer", "trainer"},
      {"/opt/my tools/trainer", "my"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    const NamedShell shell = spawnShellNamed(c.argv0);
    ASSERT_GT(shell.pid, 0);
    EXPECT_EQ(processName(shell.pid), c.name);
    close(shell.input);
    waitpid(shell.pid, nullptr, 0);
  }
}

TEST(ThreadUtilTest, ProcessNameOfMissingPidIsEmptyWithStderrLine) {
  std::ostringstream captured;
  auto* saved = std::cerr.rdbuf(captured.rdbuf());
  const std::string name = processName(INT32_MAX);
  std::cerr.rdbuf(saved);
  EXPECT_EQ(name, "");
  EXPECT_EQ(captured.str(), "Failed to read process name for pid 2147483647\n");
}

TEST(ThreadUtilTest, PidNamespaceIsTheInodeOfTheNamespaceFile) {
  struct stat st {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
  uint64_t ns = 0;
  EXPECT_EQ(pidNamespace(ns), 0);
  EXPECT_EQ(ns, st.st_ino);
}

}  // namespace
}  // namespace libtessel
