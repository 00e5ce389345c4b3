// The process-wide owner of the base configuration and of the link to the
// monitoring daemon.
//
// One loader thread, started by the first addHandler (the profiler controller),
// re-reads the base configuration file (TESSEL_CONFIG, else /etc/libtessel.conf)
// every 300 s, polls the daemon for on-demand requests at the base configuration's
// ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS, hands each request, parsed into a fresh
// Config, to the registered handlers, and applies verbose-logging settings to the
// logger. The daemon is reached through an IDaemonConfigLoader made by the factory
// that libtessel_init installs; without one the loader only re-reads the base file.
//
// Lock order: handlersMutex_ before configMutex_. Handler callbacks run under
// handlersMutex_, so a handler is never called after removeHandler returned; a
// handler must not call addHandler, removeHandler or stopThread from a callback.
// The daemon link is called without any loader mutex. Exceptions of a refresh or a
// poll are logged and never end the thread. Stopping the thread also ends a daemon poll
// in progress (its retries and waits), so that stopping never waits for an absent daemon.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "LibraryThread.h"

namespace libtessel {

class Config;

// The loader's link to the monitoring daemon. Called on the loader thread only.
class IDaemonConfigLoader {
 public:
  virtual ~IDaemonConfigLoader() = default;
  virtual std::string readBaseConfig() = 0;
  // `activities` is false when some handler cannot take an on-demand request now. A stop
  // request on `stop` (the loader stopping) ends the exchange at once, with "".
  virtual std::string readOnDemandConfig(bool activities, std::stop_token stop) = 0;
  virtual void setCommunicationFabric(bool enabled) = 0;
};

class ConfigLoader {
 public:
  enum class ConfigKind { ActivityProfiler = 0 };

  class ConfigHandler {
   public:
    virtual ~ConfigHandler() = default;
    // Whether an on-demand request could be taken now.
    virtual bool canAcceptConfig() = 0;
    // Takes an on-demand request; the loader ignores the result.
    virtual bool acceptConfig(const Config& config) = 0;
  };

  using DaemonConfigLoaderFactory = std::function<std::unique_ptr<IDaemonConfigLoader>()>;

  // The loader's pacing; only tests change it.
  struct Timing {
    std::chrono::milliseconds baseRefreshInterval{std::chrono::seconds(300)};
    // The length of one unit of ON_DEMAND_CONFIG_UPDATE_INTERVAL_SECS.
    std::chrono::milliseconds pollIntervalUnit{std::chrono::seconds(1)};
  };

  // The process-wide loader; building it starts no thread and reads no file.
  static ConfigLoader& instance();

  // A loader of its own with the given pacing, for tests.
  explicit ConfigLoader(const Timing& timing);
  // Stops the thread and empties the log observer registry. In a forked child all is left alone
  // instead; after abandonThread the thread is given a moment to leave, then left alone. The
  // process-wide loader is never destroyed: at exit, last of the library, it stops its thread by
  // the exit's deadline, removes the temporary files of traces still being written
  // (TraceFile::removeUnfinishedAtExit) and empties the registry (tearDownAtExit).
  ~ConfigLoader();
  ConfigLoader(const ConfigLoader&) = delete;
  ConfigLoader& operator=(const ConfigLoader&) = delete;

  static void setDaemonConfigLoaderFactory(DaemonConfigLoaderFactory factory);
  static bool hasDaemonConfigLoaderFactory();

  void addHandler(ConfigKind kind, ConfigHandler* handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_[kind].push_back(handler);
    startThread();
  }

  // Removes the first registration of `handler`; waits for a callback in progress.
  void removeHandler(ConfigKind kind, ConfigHandler* handler) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    auto& list = handlers_[kind];
    auto it = std::find(list.begin(), list.end(), handler);
    if (it != list.end()) {
      list.erase(it);
    }
  }

  // Starts the loader thread unless it runs; its first pass refreshes and polls at once.
  void startThread();
  // Stops and joins the loader thread, waking it from its sleep; no-op without one or after
  // abandonThread. Inside a log observer (the caller may hold a lock the thread waits for) it
  // abandons the thread instead. With a deadline (the exit's, for the process-wide loader only,
  // which is never destroyed) a thread that has not ended by then is let go as abandonThread
  // does: it may be inside an observer that waits for a lock the caller holds.
  void stopThread(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void stopUpdateThread() { stopThread(); }
  // For an exit on one of the library's own threads: asks the loader thread to end and wakes
  // it, without a lock and without joining; the thread is never joined afterwards. Since the
  // wake-up is made without the lock, the destructor repeats it while it waits for the thread.
  void abandonThread();

  // The base configuration file's whole text, read now; "" when it is missing or unreadable,
  // and also, with one WARNING per cause for the process, when it is not a regular file
  // (after following symlinks) or is larger than 1 MiB.
  std::string getConfString();

  // Whether the base configuration was parsed later than `oldConfig`; false before
  // the thread was first started.
  bool hasNewConfig(const Config& oldConfig);

  // TESSEL_CONFIG as it is now; null when unset.
  const char* customConfigFileName();

  void resetBaseConfigForTesting();
  void resetDaemonConfigLoaderForTesting();
  bool waitForUpdateThreadLoopCountForTesting(uint64_t count, int64_t timeoutMs);
  int64_t onDemandConfigUpdateIntervalForTesting() const {
    return onDemandConfigUpdateIntervalSecs_.load();
  }
  // `hook` runs on the loader thread, under the handler-list mutex, each time the thread is
  // about to sleep after it found no stop request. Set it before the thread starts.
  void setSleepHookForTesting(std::function<void()> hook) { sleepHook_ = std::move(hook); }

 private:
  ConfigLoader();

  void updateConfigThread(std::stop_token stop);
  void updateBaseConfig();
  void configureFromDaemon(Config& config, std::stop_token stop);
  std::string readOnDemandConfigFromDaemon(std::stop_token stop);
  IDaemonConfigLoader* daemonConfigLoader();
  void takePollIntervalFromBaseConfig();
  // The process-wide loader's part of the exit.
  void tearDownAtExit();
  // For a loader thread that cannot be joined: its object is kept, its conditions made anew.
  void keepThreadAndRemakeConditions();
  // Destruction after abandonThread: a bounded wait for the thread to leave.
  void leaveAbandonedThread();

  // How long destruction waits for an abandoned loader thread to leave.
  static constexpr std::chrono::milliseconds kAbandonedThreadGrace{200};

  std::mutex configMutex_;
  std::unique_ptr<Config> baseConfig_;  // guarded by configMutex_
  // Used on the loader thread only.
  std::unique_ptr<IDaemonConfigLoader> daemonConfigLoader_;
  std::map<ConfigKind, std::vector<ConfigHandler*>> handlers_;  // guarded by handlersMutex_
  const std::chrono::milliseconds baseRefreshInterval_;
  const std::chrono::milliseconds pollIntervalUnit_;
  std::atomic<int64_t> onDemandConfigUpdateIntervalSecs_;
  std::unique_ptr<std::thread> updateThread_;
  std::condition_variable updateThreadCondVar_;
  std::mutex handlersMutex_;
  std::atomic<bool> stopFlag_{false};
  // Ends a daemon exchange in progress; made anew by startThread, while no thread runs.
  std::stop_source stopSource_;
  std::atomic<bool> threadAbandoned_{false};
  // The loader thread has not left yet; cleared by the thread as its very last step.
  std::atomic<bool> threadInside_{false};
  // Set by the thread right before clearing threadInside_; re-armed for each new thread.
  ThreadEnd threadEnded_;
  std::atomic<uint64_t> updateThreadLoopCount_{0};
  std::mutex loopCountMutex_;
  std::condition_variable loopCountCondVar_;
  std::function<void()> sleepHook_;
};

}  // namespace libtessel
