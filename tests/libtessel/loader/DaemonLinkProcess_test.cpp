// The daemon link as a whole process sees it: the descriptors it leaves open, and the exit
// of a process whose daemon is absent. Each case runs in a fresh process, since the library
// reads TESSEL_USE_DAEMON once and is set up once per process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "libtessel/init.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

constexpr std::chrono::seconds kWait(10);

// Without the descriptor that lists them.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return fds;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      fds.insert(std::atoi(entry->d_name));
    }
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

std::string targetOf(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

TEST(DaemonLinkProcessTest, EveryDescriptorTheLibraryOpensIsCloseOnExec) {
  ScopedEnv useDaemon("TESSEL_USE_DAEMON", "1");
  ScopedEnv noBaseFile("TESSEL_CONFIG", "");
  if (!inFreshProcess()) {
    return;
  }
  FakeDaemon daemon;
  const std::set<int> before = openDescriptors();
  libtessel_init(/*cpuOnly=*/true, /*logOnError=*/false);
  ASSERT_TRUE(daemon.waitForReceived(1, kWait));  // the loader's first poll

  int opened = 0;
  for (int fd : openDescriptors()) {
    if (before.count(fd) != 0) {
      continue;
    }
    ++opened;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0)
        << "descriptor " << fd << " (" << targetOf(fd) << ")";
  }
  EXPECT_GE(opened, 1);  // the link's socket at least
}

// Where the child of the process `parent` keeps its socket directory; the parent removes it.
std::filesystem::path socketDirOf(pid_t parent) {
  return std::filesystem::path(testing::TempDir()) /
         ("tessel_daemon_exit_" + std::to_string(parent));
}

// A socket file that nobody listens on: every send to it is refused, as when the daemon is
// not running, so the loader keeps retrying.
void leaveDeadSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

bool hasClientEndpoint(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("vigilconfigclient")) {
      return true;
    }
  }
  return false;
}

// Set when the exit starts. Never destroyed: read by the last exit handler.
std::atomic<std::chrono::steady_clock::rep>& exitStart() {
  static auto* const start = new std::atomic<std::chrono::steady_clock::rep>(0);
  return *start;
}

// Registered before the library is set up, so it runs after the library's exit handler and
// the loader's destructor.
void failWhenTheExitTookLong() {
  const auto took = std::chrono::steady_clock::now().time_since_epoch().count() - exitStart();
  if (std::chrono::steady_clock::duration(took) > std::chrono::seconds(1)) {
    std::_Exit(3);
  }
}

TEST(DaemonLinkProcessTest, ReturnFromMainWhileTheLoaderRetriesEndsAtOnce) {
  ScopedEnv useDaemon("TESSEL_USE_DAEMON", "1");
  ScopedEnv noBaseFile("TESSEL_CONFIG", "");
  if (!inFreshProcess(std::chrono::seconds(30))) {
    std::filesystem::remove_all(socketDirOf(getpid()));
    return;
  }
  const std::filesystem::path dir = socketDirOf(getppid());
  std::filesystem::create_directory(dir);
  ScopedEnv socketDir("TESSEL_IPC_SOCKET_DIR", dir.c_str());
  leaveDeadSocket((dir / "vigild").string());
  std::atexit(failWhenTheExitTookLong);

  libtessel_init(/*cpuOnly=*/true, /*logOnError=*/false);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!hasClientEndpoint(dir) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(hasClientEndpoint(dir));
  // The client's first request is refused at once; its retries then take about 10 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  exitStart() = std::chrono::steady_clock::now().time_since_epoch().count();
  std::exit(0);  // as returning from main does
}

}  // namespace
}  // namespace libtessel::test
