// The application registers and replaces its framework client while the library's own threads
// read it for an on-demand trace (prepare, start, stop). Each call reaches one of the clients
// whole; a race on the pointer shows under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/FakeClient.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

std::filesystem::path traceDirOf(pid_t parent) {
  return std::filesystem::path(testing::TempDir()) /
         ("tessel_client_replacement_" + std::to_string(parent));
}

bool holdsAJson(const std::filesystem::path& dir) {
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(dir, missing)) {
    if (entry.path().extension() == ".json") {
      return true;
    }
  }
  return false;
}

TEST(ClientReplacement, WhileAnOnDemandTraceCollectsEachCallReachesOneClient) {
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  // The on-demand loop wakes once a second: a trace takes a few.
  if (!inFreshProcess(std::chrono::seconds(30))) {
    std::filesystem::remove_all(traceDirOf(getpid()));
    return;
  }
  // Unregistered before they are destroyed, once the trace is written.
  static FakeClient firstClient;
  static FakeClient secondClient;
  FakeClient* const first = &firstClient;
  FakeClient* const second = &secondClient;
  api().registerClient(first);
  libtessel_init(/*cpuOnly=*/true, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  const std::filesystem::path dir = traceDirOf(getppid());
  std::filesystem::create_directory(dir);
  profiler.scheduleTrace(
      "ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=50\n"
      "ACTIVITIES_LOG_FILE=" +
      (dir / "trace.json").string());
  for (bool useFirst = false; !holdsAJson(dir); useFirst = !useFirst) {
    api().registerClient(useFirst ? first : second);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (const char* call : {"prepare", "start", "stop"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(first->count(call) + second->count(call), 1);
  }
  api().registerClient(nullptr);
}

}  // namespace
}  // namespace libtessel::test
