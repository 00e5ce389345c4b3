// The daemon link as a whole process sees it: the descriptors it leaves open. Each case runs
// in a fresh process, since the library reads TESSEL_USE_DAEMON once and is set up once per
// process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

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

}  // namespace
}  // namespace libtessel::test
