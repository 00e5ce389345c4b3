#include "libtessel/libtessel.h"

#include <cstdio>
#include <cstdlib>

#include "ActivityProfilerProxy.h"
#include "ConfigLoader.h"
#include "ForkGuard.h"
#include "LibraryThread.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

std::once_flag& LibtesselApi::initProfilerOnceFlag() {
  static std::once_flag flag;
  return flag;
}

void LibtesselApi::registerClient(ClientInterface* client) {
  client_ = client;
  if (client_ != nullptr && activityProfiler_ != nullptr) {
    client_->init();
  }
  clientThread_ = threadId();
}

void LibtesselApi::initClientIfRegistered() {
  if (client_ == nullptr) {
    return;
  }
  const int32_t current = threadId();
  if (current == clientThread_) {
    client_->init();
  } else {
    fprintf(stderr,
            "ERROR: External init callback must run in same thread as registerClient (%d != %d)\n",
            current, clientThread_);
  }
}

namespace {

// At exit only the library's own threads stop, so that none runs on into the teardown of the
// process's statics; the profiler itself stays for application threads still calling in. Once
// they are joined, an unfinished on-demand writer goes, and its temporary file with it.
// A forked child has none of those threads. When the exit happens on one of them (a client
// callback that exits), joining would wait for the caller itself or for a lock it holds: the
// threads are only asked to end, and the trace in progress is abandoned: its temporary file
// stays.
void stopLibraryThreads() {
  if (inForkedChild()) {
    return;
  }
  auto* proxy = dynamic_cast<ActivityProfilerProxy*>(api().activityProfiler());
  if (onLibraryThread()) {
    ConfigLoader::instance().abandonThread();
    if (proxy != nullptr) {
      proxy->abandonThreads();
    }
    return;
  }
  ConfigLoader::instance().stopThread();
  if (proxy != nullptr) {
    proxy->stopThreads();
  }
}

}  // namespace

LibtesselApi& api() {
  // Never destroyed: an application thread may still be inside the profiler at exit.
  static LibtesselApi* const instance = [] {
    installForkHandlers();
    auto* made = new LibtesselApi(ConfigLoader::instance());
    std::atexit(stopLibraryThreads);
    return made;
  }();
  return *instance;
}

}  // namespace libtessel
