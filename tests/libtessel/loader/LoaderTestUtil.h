// Fakes for the configuration loader tests: a scripted daemon link, a recording
// configuration handler, and a private base configuration file named by TESSEL_CONFIG.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConfigLoader.h"
#include "libtessel/Config.h"

namespace libtessel::test {

// What the loader asked of its daemon link, and what the link answers.
struct DaemonLinkState {
  std::mutex mutex;
  std::vector<bool> polls;           // `activities` of each readOnDemandConfig
  std::vector<bool> fabricSwitches;  // each setCommunicationFabric
  int baseReads = 0;
  std::deque<std::string> replies;   // answers to polls, then ""
  std::function<void()> onBaseRead;  // may throw
  std::function<void()> onPoll;      // may throw

  std::vector<bool> pollsSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return polls;
  }
  std::vector<bool> fabricSwitchesSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return fabricSwitches;
  }
};

class ScriptedDaemonLink : public IDaemonConfigLoader {
 public:
  explicit ScriptedDaemonLink(std::shared_ptr<DaemonLinkState> state) : state_(std::move(state)) {}

  std::string readBaseConfig() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->baseReads;
      hook = state_->onBaseRead;
    }
    if (hook) {
      hook();
    }
    return "";
  }
  std::string readOnDemandConfig(bool activities, std::stop_token /*stop*/) override {
    std::function<void()> hook;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->polls.push_back(activities);
      hook = state_->onPoll;
      if (!state_->replies.empty()) {
        reply = state_->replies.front();
        state_->replies.pop_front();
      }
    }
    if (hook) {
      hook();
    }
    return reply;
  }
  void setCommunicationFabric(bool enabled) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fabricSwitches.push_back(enabled);
  }

 private:
  std::shared_ptr<DaemonLinkState> state_;
};

// Installs a factory of links that share one fresh state.
inline std::shared_ptr<DaemonLinkState> installScriptedDaemonLink() {
  auto state = std::make_shared<DaemonLinkState>();
  ConfigLoader::setDaemonConfigLoaderFactory([state]() -> std::unique_ptr<IDaemonConfigLoader> {
    return std::make_unique<ScriptedDaemonLink>(state);
  });
  return state;
}

// What a handler saw of one on-demand configuration.
struct SeenConfig {
  bool onDemand;
  std::string traceId;
  std::chrono::milliseconds duration;
  int32_t iterations;
};

class RecordingHandler : public ConfigLoader::ConfigHandler {
 public:
  explicit RecordingHandler(bool canAccept = true) : canAccept_(canAccept) {}

  bool canAcceptConfig() override {
    calledAfterRemoval();
    return canAccept_;
  }
  bool acceptConfig(const Config& config) override {
    calledAfterRemoval();
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({config.isOnDemand(), config.requestTraceID(), config.activitiesDuration(),
                     config.activitiesRunIterations()});
    return true;
  }

  std::vector<SeenConfig> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t accepted() { return seen().size(); }
  // After this, any callback counts as a fault.
  void markRemoved() { removed_ = true; }
  int callsAfterRemoval() const { return callsAfterRemoval_; }

 private:
  void calledAfterRemoval() {
    if (removed_) {
      ++callsAfterRemoval_;
    }
  }

  const bool canAccept_;
  std::atomic<bool> removed_{false};
  std::atomic<int> callsAfterRemoval_{0};
  std::mutex mutex_;
  std::vector<SeenConfig> seen_;  // guarded by mutex_
};

// A base configuration file in a private directory, named by TESSEL_CONFIG. The
// loader fixes the name at first use, so a test process makes one, first, and shares it.
class BaseConfigFile {
 public:
  static BaseConfigFile& shared() {
    static BaseConfigFile file;
    return file;
  }

  BaseConfigFile() {
    char dir[] = "/tmp/tessel-conf-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/libtessel.conf";
    setenv("TESSEL_CONFIG", path_.c_str(), 1);
  }
  ~BaseConfigFile() { std::filesystem::remove_all(dir_); }

  // Replaces the file at once, so the loader never reads half a text.
  void write(const std::string& text) const {
    const std::string staging = path_ + ".new";
    std::ofstream(staging, std::ios::trunc) << text;
    std::filesystem::rename(staging, path_);
  }
  // Back to no file at all, as a new process finds it.
  void remove() const { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace libtessel::test
