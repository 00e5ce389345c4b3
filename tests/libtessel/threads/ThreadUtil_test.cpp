#include "libtessel/ThreadUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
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

// Starts /bin/sleep with the given argv[0] and returns its pid once the exec happened.
pid_t spawnSleepNamed(const char* argv0) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>(argv0), const_cast<char*>("30"), nullptr};
    execv("/bin/sleep", argv);
    _exit(127);
  }
  close(fds[1]);
  char byte;
  while (read(fds[0], &byte, 1) > 0) {
  }
  close(fds[0]);  // end of file: the exec closed the child's copy
  return child;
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
    const pid_t child = spawnSleepNamed(c.argv0);
    ASSERT_GT(child, 0);
    EXPECT_EQ(processName(child), c.name);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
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
