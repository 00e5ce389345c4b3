#include "libtessel/libtessel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ActivityProfilerProxy.h"
#include "ConfigLoader.h"
#include "ForkGuard.h"
#include "LibraryThread.h"
#include "RocprofToolExit.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

std::once_flag& LibtesselApi::initProfilerOnceFlag() {
  static std::once_flag flag;
  return flag;
}

void LibtesselApi::registerClient(ClientInterface* client) {
  clientThread_.store(threadId(), std::memory_order_relaxed);
  client_.store(client, std::memory_order_release);
  if (client != nullptr && activityProfiler_ != nullptr) {
    client->init();
  }
}

void LibtesselApi::initClientIfRegistered() {
  ClientInterface* const client = client_.load(std::memory_order_acquire);
  if (client == nullptr) {
    return;
  }
  const int32_t current = threadId();
  const int32_t registeredOn = clientThread_.load(std::memory_order_relaxed);
  if (current == registeredOn) {
    client->init();
  } else {
    fprintf(stderr,
            "ERROR: External init callback must run in same thread as registerClient (%d != %d)\n",
            current, registeredOn);
  }
}

namespace {

// At exit only the library's own threads stop, so that none runs on into the teardown of the
// process's statics; the profiler itself stays for application threads still calling in. They
// are waited for until the exit's deadline (the handler's stopThreads says what is written or
// named); that one deadline also bounds the rest of the exit's waits (log observers, the GPU
// tool's finalisation). A forked child has none of those threads. When the exit happens on one
// of them (a client callback that exits), joining would wait for the caller itself or for a lock
// it holds: the threads are only asked to end, and the trace in progress is abandoned; the trace
// file's exit clean-up removes its temporary file and names it. Registered twice (the second time
// to run before the SDK finalises the GPU tracer); only the first run stops anything.
void stopLibraryThreads() {
  static std::atomic<bool> ran{false};
  if (inForkedChild() || ran.exchange(true)) {
    return;
  }
  const auto deadline = exitDeadline();
  auto* proxy = dynamic_cast<ActivityProfilerProxy*>(api().activityProfiler());
  if (onLibraryThread()) {
    ConfigLoader::instance().abandonThread();
    if (proxy != nullptr) {
      proxy->abandonThreads();
    }
    return;
  }
  ConfigLoader::instance().stopThread(deadline);
  if (proxy != nullptr) {
    proxy->stopThreads(deadline);
  }
}

}  // namespace

LibtesselApi& api() {
  // Never destroyed: an application thread may still be inside the profiler at exit.
  static LibtesselApi* const instance = [] {
    installForkHandlers();
    auto* made = new LibtesselApi(ConfigLoader::instance());
    std::atexit(stopLibraryThreads);
    detail::runBeforeToolFinalize(stopLibraryThreads);
    return made;
  }();
  return *instance;
}

}  // namespace libtessel
