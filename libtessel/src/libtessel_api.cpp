#include "libtessel/libtessel.h"

#include <cstdio>
#include <cstdlib>

#include "ActivityProfilerProxy.h"
#include "ConfigLoader.h"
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
// process's statics; the profiler itself stays for application threads still calling in.
void stopLibraryThreads() {
  ConfigLoader::instance().stopThread();
  if (auto* proxy = dynamic_cast<ActivityProfilerProxy*>(api().activityProfiler())) {
    proxy->stopThreads();
  }
}

}  // namespace

LibtesselApi& api() {
  // Never destroyed: an application thread may still be inside the profiler at exit.
  static LibtesselApi* const instance = [] {
    auto* made = new LibtesselApi(ConfigLoader::instance());
    std::atexit(stopLibraryThreads);
    return made;
  }();
  return *instance;
}

}  // namespace libtessel
