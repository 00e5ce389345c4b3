#include "ConfigLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "ForkGuard.h"
#include "LibraryThread.h"
#include "Logger.h"
#include "TraceFile.h"
#include "libtessel/Config.h"

namespace libtessel {

namespace {

constexpr const char* kConfigFileEnvVar = "TESSEL_CONFIG";
constexpr const char* kConfigFile = "/etc/libtessel.conf";
constexpr int64_t kInitialPollIntervalSecs = 300;

// The statics below are never destroyed: the process-wide loader's thread may still
// use them while function-local statics are torn down at exit.

const std::string& configFileName() {
  static const std::string* const name = [] {
    const char* custom = std::getenv(kConfigFileEnvVar);
    return new std::string(custom == nullptr ? kConfigFile : custom);
  }();
  return *name;
}

struct FactorySlot {
  std::mutex mutex;
  ConfigLoader::DaemonConfigLoaderFactory factory;  // guarded by mutex
};

FactorySlot& daemonConfigLoaderFactory() {
  static FactorySlot* const slot = new FactorySlot();
  return *slot;
}

// Larger base files are ignored: the file is read again on every synchronous request.
constexpr off_t kMaxConfigFileBytes = off_t{1} << 20;

enum class Refusal { kNotRegularFile, kTooLarge };

// One WARNING per cause for the whole process: the file is looked at on every refresh.
void warnIgnored(const std::string& fileName, Refusal cause) {
  static std::atomic<bool> warned[2];
  if (warned[static_cast<int>(cause)].exchange(true)) {
    return;
  }
  LOG(WARNING) << "Ignoring config file " << escapeControlChars(fileName) << ": "
               << (cause == Refusal::kNotRegularFile ? "not a regular file" : "larger than 1 MiB");
}

// Whether a file of this kind may be read; warns when not.
bool readable(const std::string& fileName, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    warnIgnored(fileName, Refusal::kNotRegularFile);
    return false;
  }
  if (info.st_size > kMaxConfigFileBytes) {
    warnIgnored(fileName, Refusal::kTooLarge);
    return false;
  }
  return true;
}

// The whole file when it is a regular file (symlinks followed) of at most 1 MiB; "" otherwise.
std::string readConfigFromConfigFile(const std::string& fileName, bool logErrors) {
  struct stat info {};
  // Looked at before opening: opening a FIFO would block, a device could be read forever.
  if (::stat(fileName.c_str(), &info) != 0 || !readable(fileName, info)) {
    return "";
  }
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string text;
  // Looked at again on what was opened: the path may have been replaced since the stat.
  if (::fstat(fd, &info) == 0 && readable(fileName, info)) {
    text.reserve(static_cast<size_t>(info.st_size));
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        text.append(chunk, static_cast<size_t>(n));
        // The file grew since it was looked at.
        if (text.size() > static_cast<size_t>(kMaxConfigFileBytes)) {
          warnIgnored(fileName, Refusal::kTooLarge);
          text.clear();
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        const std::error_code error(errno, std::generic_category());
        if (logErrors) {
          VLOG(0) << "Error reading " << fileName << ": " << error.message();
        }
        text.clear();
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

void applyVerboseSettings(const Config& config) {
  Logger::verboseLogLevel_ = config.verboseLogLevel();
  Logger::setVerboseLogModules(config.verboseLogModules());
}

}  // namespace

ConfigLoader& ConfigLoader::instance() {
  installForkHandlers();
  // Never destroyed: a loader thread that the exit let go may still use it. Its teardown runs
  // where its destructor would have, last of the library.
  static ConfigLoader* const loader = new ConfigLoader();
  static const struct Teardown {
    ~Teardown() { loader->tearDownAtExit(); }
  } teardown;
  return *loader;
}

ConfigLoader::ConfigLoader() : ConfigLoader(Timing()) {}

ConfigLoader::ConfigLoader(const Timing& timing)
    : baseRefreshInterval_(timing.baseRefreshInterval),
      pollIntervalUnit_(timing.pollIntervalUnit),
      onDemandConfigUpdateIntervalSecs_(kInitialPollIntervalSecs) {}

ConfigLoader::~ConfigLoader() {
  if (inForkedChild()) {
    // The loader thread is not in this process: it can be neither joined nor woken, and
    // destroying a condition variable it was waiting on would block forever.
    keepThreadAndRemakeConditions();
    // A parent thread may have been changing the registries at the fork.
    return;
  }
  if (!threadAbandoned_.load()) {
    stopThread();
  }
  if (threadAbandoned_.load()) {
    leaveAbandonedThread();
  }
  Logger::removeAllLoggerObservers();
}

void ConfigLoader::tearDownAtExit() {
  if (inForkedChild()) {
    // The thread is the parent's; a parent thread may have been changing the registries.
    return;
  }
  // Stopped already by the exit hook unless the library's api was never made.
  const auto deadline = exitDeadline();
  if (!threadAbandoned_.load()) {
    stopThread(deadline);
  } else if (updateThread_ != nullptr && updateThread_->joinable()) {
    // An abandoned thread leaves by itself (the loader it may still use is never destroyed); it
    // is given until the deadline, and let go for good once it has left, or when it is this one.
    const bool here = updateThread_->get_id() == std::this_thread::get_id();
    while (!here && threadInside_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline) {
      updateThreadCondVar_.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (here || !threadInside_.load(std::memory_order_acquire)) {
      updateThread_->detach();
    }
  }
  // Traces whose writing the exit interrupted are named while the observers still hear of it.
  internal::TraceFile::removeUnfinishedAtExit();
  Logger::removeAllLoggerObservers();
}

void ConfigLoader::leaveAbandonedThread() {
  // Asked to end from an exit on a library thread or inside a log observer: it leaves at once
  // unless a pass is under way; that pass is given a moment, so that the members it uses outlive
  // it. The wake-up is repeated: abandonThread's, made without the lock, may come just before
  // the thread sleeps.
  const auto until = std::chrono::steady_clock::now() + kAbandonedThreadGrace;
  while (threadInside_.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < until) {
    updateThreadCondVar_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (threadInside_.load(std::memory_order_acquire)) {
    keepThreadAndRemakeConditions();
  } else if (updateThread_ != nullptr) {
    if (updateThread_->joinable()) {
      updateThread_->detach();
    }
    updateThread_.reset();
  }
}

void ConfigLoader::keepThreadAndRemakeConditions() {
  // Kept reachable and never destroyed: destroying a joinable thread ends the process.
  static std::atomic<std::thread*> kept{nullptr};
  kept.store(updateThread_.release());
  new (&updateThreadCondVar_) std::condition_variable();
  new (&loopCountCondVar_) std::condition_variable();
}

void ConfigLoader::abandonThread() {
  stopFlag_ = true;
  threadAbandoned_ = true;
  stopSource_.request_stop();
  updateThreadCondVar_.notify_all();
}

void ConfigLoader::setDaemonConfigLoaderFactory(DaemonConfigLoaderFactory factory) {
  FactorySlot& slot = daemonConfigLoaderFactory();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.factory = std::move(factory);
}

bool ConfigLoader::hasDaemonConfigLoaderFactory() {
  FactorySlot& slot = daemonConfigLoaderFactory();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return static_cast<bool>(slot.factory);
}

void ConfigLoader::startThread() {
  if (updateThread_) {
    return;
  }
  stopFlag_ = false;
  stopSource_ = std::stop_source();
  std::lock_guard<std::mutex> lock(configMutex_);
  if (!baseConfig_) {
    baseConfig_ = std::make_unique<Config>();
  }
  threadInside_.store(true);
  threadEnded_.rearm();
  updateThread_ = std::make_unique<std::thread>(&ConfigLoader::updateConfigThread, this,
                                                stopSource_.get_token());
}

void ConfigLoader::stopThread(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!updateThread_ || threadAbandoned_.load()) {
    return;
  }
  if (Logger::observerRunningHere()) {
    // The caller may hold a lock the thread waits for (records are made under many).
    abandonThread();
    return;
  }
  stopFlag_ = true;
  stopSource_.request_stop();
  {
    // Under the lock the thread cannot be between its look at the flag and its sleep. The thread
    // holds it while it calls the handlers: past the deadline the wake-up goes without it.
    std::unique_lock<std::mutex> lock(handlersMutex_, std::defer_lock);
    if (!deadline.has_value()) {
      lock.lock();
    } else {
      while (!lock.try_lock() && std::chrono::steady_clock::now() < *deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    updateThreadCondVar_.notify_one();
  }
  if (!joinBefore(*updateThread_, threadEnded_, deadline)) {
    // Let go: it ends by itself. Kept, so that no second thread starts.
    threadAbandoned_ = true;
    return;
  }
  updateThread_.reset();
}

std::string ConfigLoader::getConfString() {
  return readConfigFromConfigFile(configFileName(), false);
}

bool ConfigLoader::hasNewConfig(const Config& oldConfig) {
  std::lock_guard<std::mutex> lock(configMutex_);
  return baseConfig_ != nullptr && baseConfig_->parseTime() > oldConfig.parseTime();
}

const char* ConfigLoader::customConfigFileName() { return std::getenv(kConfigFileEnvVar); }

void ConfigLoader::resetBaseConfigForTesting() {
  std::lock_guard<std::mutex> lock(configMutex_);
  baseConfig_ = std::make_unique<Config>();
  onDemandConfigUpdateIntervalSecs_ = kInitialPollIntervalSecs;
}

void ConfigLoader::resetDaemonConfigLoaderForTesting() { daemonConfigLoader_.reset(); }

bool ConfigLoader::waitForUpdateThreadLoopCountForTesting(uint64_t count, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(loopCountMutex_);
  return loopCountCondVar_.wait_until(
      lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
      [&] { return updateThreadLoopCount_.load() >= count; });
}

IDaemonConfigLoader* ConfigLoader::daemonConfigLoader() {
  if (daemonConfigLoader_) {
    return daemonConfigLoader_.get();
  }
  DaemonConfigLoaderFactory factory;
  {
    FactorySlot& slot = daemonConfigLoaderFactory();
    std::lock_guard<std::mutex> lock(slot.mutex);
    factory = slot.factory;
  }
  if (!factory) {
    return nullptr;
  }
  daemonConfigLoader_ = factory();
  bool ipcFabricEnabled;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    ipcFabricEnabled = baseConfig_->ipcFabricEnabled();
  }
  daemonConfigLoader_->setCommunicationFabric(ipcFabricEnabled);
  return daemonConfigLoader_.get();
}

void ConfigLoader::updateBaseConfig() {
  std::string text = readConfigFromConfigFile(configFileName(), true);
  if (text.empty()) {
    if (IDaemonConfigLoader* daemon = daemonConfigLoader()) {
      text = daemon->readBaseConfig();
    }
  }
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    if (text == baseConfig_->source()) {
      return;
    }
  }
  // Parsed before it is published; the parse result is not checked on purpose: a
  // partly parsed base text still applies the keys read before the bad line.
  auto fresh = std::make_unique<Config>();
  fresh->parse(text);
  const bool ipcFabricEnabled = fresh->ipcFabricEnabled();
  applyVerboseSettings(*fresh);
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    baseConfig_ = std::move(fresh);
  }
  if (IDaemonConfigLoader* daemon = daemonConfigLoader()) {
    daemon->setCommunicationFabric(ipcFabricEnabled);
  }
  VLOG(0) << "Detected base config change";
}

std::string ConfigLoader::readOnDemandConfigFromDaemon(std::stop_token stop) {
  if (!daemonConfigLoader_) {
    return "";
  }
  bool activities = true;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    auto it = handlers_.find(ConfigKind::ActivityProfiler);
    if (it != handlers_.end()) {
      for (ConfigHandler* handler : it->second) {
        if (!handler->canAcceptConfig()) {
          activities = false;
          break;
        }
      }
    }
  }
  return daemonConfigLoader_->readOnDemandConfig(activities, std::move(stop));
}

void ConfigLoader::configureFromDaemon(Config& config, std::stop_token stop) {
  const std::string text = readOnDemandConfigFromDaemon(std::move(stop));
  if (text.empty()) {
    return;
  }
  LOG(INFO) << "Received config from vigil:\n" << escapeControlChars(text);
  config.setOnDemand(true);
  // Handed on even when the parse stopped early, with the keys read so far.
  config.parse(text);
  std::lock_guard<std::mutex> lock(handlersMutex_);
  for (const auto& [kind, list] : handlers_) {
    for (ConfigHandler* handler : list) {
      handler->acceptConfig(config);
    }
  }
}

void ConfigLoader::takePollIntervalFromBaseConfig() {
  int64_t seconds;
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    seconds = baseConfig_->onDemandConfigUpdateInterval().count();
  }
  // A zero interval would make the thread poll without ever sleeping.
  onDemandConfigUpdateIntervalSecs_ = std::max<int64_t>(seconds, 1);
}

void ConfigLoader::updateConfigThread(std::stop_token stop) {
  // Destroyed last: every member this thread uses is used before it.
  struct Leaving {
    ~Leaving() {
      ended.set();
      inside.store(false, std::memory_order_release);
    }
    std::atomic<bool>& inside;
    ThreadEnd& ended;
  } leaving{threadInside_, threadEnded_};
  markLibraryThread();
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<void> lifetime = Config::getStaticObjectsLifetimeHandle();
  auto pollInterval = [this] {
    return onDemandConfigUpdateIntervalSecs_.load() * pollIntervalUnit_;
  };

  Clock::time_point lastBaseRefresh = Clock::now() - 2 * baseRefreshInterval_;
  Clock::time_point lastPoll = lastBaseRefresh;
  auto onDemandConfig = std::make_unique<Config>();

  for (;;) {
    const Clock::time_point wake =
        std::min(lastPoll + pollInterval(), lastBaseRefresh + baseRefreshInterval_);
    {
      std::unique_lock<std::mutex> lock(handlersMutex_);
      if (wake > Clock::now()) {
        updateThreadCondVar_.wait_until(lock, wake, [this] {
          if (stopFlag_.load()) {
            return true;
          }
          if (sleepHook_) {
            sleepHook_();
          }
          return false;
        });
      }
      if (stopFlag_) {
        break;
      }
    }
    const Clock::time_point now = Clock::now();

    if (now > lastBaseRefresh + baseRefreshInterval_) {
      try {
        updateBaseConfig();
      } catch (const std::exception& e) {
        LOG(ERROR) << "Skipping base config update after error: " << e.what();
      } catch (...) {
        LOG(ERROR) << "Skipping base config update after unknown error";
      }
      takePollIntervalFromBaseConfig();
      lastBaseRefresh = now;
    }

    if (now > lastPoll + pollInterval()) {
      onDemandConfig.reset();
      onDemandConfig = std::make_unique<Config>();
      try {
        configureFromDaemon(*onDemandConfig, stop);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Skipping on-demand config update after error: " << e.what();
      } catch (...) {
        LOG(ERROR) << "Skipping on-demand config update after unknown error";
      }
      lastPoll = now;
    }

    if (onDemandConfig->verboseLogLevel() >= 0) {
      LOG(INFO) << "Setting verbose level to " << onDemandConfig->verboseLogLevel()
                << " from on-demand config";
      applyVerboseSettings(*onDemandConfig);
    }

    {
      std::lock_guard<std::mutex> lock(loopCountMutex_);
      ++updateThreadLoopCount_;
    }
    loopCountCondVar_.notify_all();
  }
}

}  // namespace libtessel
