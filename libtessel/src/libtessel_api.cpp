#include "libtessel/libtessel.h"

#include <cstdio>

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

LibtesselApi& api() {
  static LibtesselApi instance(ConfigLoader::instance());
  return instance;
}

}  // namespace libtessel
