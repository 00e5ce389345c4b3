// The process-wide entry to the profiler: libtessel::api().
//
// Everything outside the library reaches the profiler through the one LibtesselApi, created on
// first use. It holds the configuration loader, the installed profiler (owned; installed by
// libtessel_init), the framework's client (not owned) with the thread that registered it, and
// the child-profiler factories that arrive before a profiler can take them.
//
// Programs export the library's global functions so that the framework's libraries, loaded
// beside them, bind to the same api() and the same once-flag of initProfilerIfRegistered: its
// inline copies compiled into those libraries still run their body once per process.
//
// LibtesselApi takes no lock. Factory registration and the installation of the profiler are
// expected on the application's start-up thread; initProfilerIfRegistered is safe from any
// thread (std::call_once). The client may be registered or replaced at any time, also while the
// library's threads call it: the pointer is published and read atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libtessel/ActivityProfilerInterface.h"
#include "libtessel/ClientInterface.h"
#include "libtessel/IActivityProfiler.h"

#ifndef LIBTESSEL_API
#define LIBTESSEL_API __attribute__((visibility("default")))
#endif

namespace libtessel {

class ConfigLoader;

using ChildProfilerFactory = std::function<std::unique_ptr<IActivityProfiler>()>;

class LIBTESSEL_API LibtesselApi {
 public:
  explicit LibtesselApi(ConfigLoader& configLoader) : configLoader_(configLoader) {}
  LibtesselApi(const LibtesselApi&) = delete;
  LibtesselApi& operator=(const LibtesselApi&) = delete;

  // Stores the client (null unregisters). A non-null client is initialised at once when a
  // profiler is installed. Records the calling thread as the client thread in every case.
  void registerClient(ClientInterface* client);

  // Initialises the registered client, but only on the thread that registered it; on another
  // thread it prints an error to stderr and calls nothing.
  void initClientIfRegistered();

  // Initialises the installed profiler and hands it the stored child-profiler factories' products,
  // at most once per process. Does nothing, and keeps the once-flag for a later call, while no
  // profiler is installed.
  void initProfilerIfRegistered() {
    if (activityProfiler_ == nullptr) {
      return;
    }
    std::call_once(initProfilerOnceFlag(), [this] {
      if (activityProfiler_->isInitialized()) {
        return;
      }
      activityProfiler_->init();
      if (activityProfiler_ == nullptr || !activityProfiler_->isInitialized()) {
        return;
      }
      for (auto& factory : childProfilerFactories_) {
        activityProfiler_->addChildActivityProfiler(factory());
      }
      childProfilerFactories_.clear();
    });
  }

  // Hands the factory's product to an initialised profiler at once; otherwise stores the factory
  // until initProfilerIfRegistered. An empty factory throws std::bad_function_call when called.
  void registerProfilerFactory(ChildProfilerFactory factory) {
    if (activityProfiler_ != nullptr && activityProfiler_->isInitialized()) {
      activityProfiler_->addChildActivityProfiler(factory());
    } else {
      childProfilerFactories_.push_back(std::move(factory));
    }
  }

  ConfigLoader& configLoader() { return configLoader_; }
  // The installed profiler, or null before libtessel_init.
  ActivityProfilerInterface* activityProfiler() { return activityProfiler_.get(); }
  // Replaces the installed profiler. The api owns it and never destroys it (the api itself lives
  // until the process ends); at exit only the library's own threads are stopped, and an
  // on-demand trace still unfinished is dropped with its temporary file. An exit made on one of
  // the library's own threads (a client callback that exits) waits for none of them and may
  // leave that file.
  void setActivityProfiler(std::unique_ptr<ActivityProfilerInterface> profiler) {
    activityProfiler_ = std::move(profiler);
  }
  // The registered client, or null.
  ClientInterface* client() { return client_.load(std::memory_order_acquire); }

 private:
  // One flag for the whole process, shared by every inline copy of initProfilerIfRegistered.
  static std::once_flag& initProfilerOnceFlag();

  ConfigLoader& configLoader_;
  std::unique_ptr<ActivityProfilerInterface> activityProfiler_;
  std::atomic<ClientInterface*> client_{nullptr};
  std::atomic<int32_t> clientThread_{0};
  // Destroyed before the profiler (reverse declaration order).
  std::vector<ChildProfilerFactory> childProfilerFactories_;
};

// The process-wide instance, created on first use over ConfigLoader::instance().
LIBTESSEL_API LibtesselApi& api();

}  // namespace libtessel
