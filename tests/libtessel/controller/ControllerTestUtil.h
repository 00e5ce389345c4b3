// Shared by the controller tests: a controller over a scripted core and a loader of its own,
// request texts, and a private directory for trace files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ActivityProfilerController.h"
#include "ConfigLoader.h"
#include "libtessel/Config.h"
#include "support/Eventually.h"
#include "support/FakeGpuProfiler.h"

namespace libtessel::test {

// The on-demand handler's loop grid in these tests: short, so processing follows quickly.
inline constexpr std::chrono::milliseconds kLoopGrid{10};

inline std::unique_ptr<Config> parsedConfig(const std::string& text) {
  auto config = std::make_unique<Config>();
  config->parse(text);
  return config;
}

// A synchronous request as the proxy hands it over.
inline std::unique_ptr<Config> syncRequest(const std::string& traceId = "sync") {
  auto config = parsedConfig("REQUEST_TRACE_ID=" + traceId);
  config->setClientDefaults();
  return config;
}

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessel_controller_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An iteration request written into `dir`.
inline std::unique_ptr<Config> iterationRequest(const TempDir& dir, int start, int warmup,
                                                int iterations, const std::string& traceId = "it") {
  return parsedConfig("PROFILE_START_ITERATION=" + std::to_string(start) +
                      "\nACTIVITIES_WARMUP_ITERATIONS=" + std::to_string(warmup) +
                      "\nACTIVITIES_ITERATIONS=" + std::to_string(iterations) +
                      "\nREQUEST_TRACE_ID=" + traceId + "\nREQUEST_GROUP_TRACE_ID=group-" +
                      traceId + "\nACTIVITIES_LOG_FILE=" + (dir.path() / "trace.json").string());
}

// A controller over a FakeGpuProfiler (reachable through core()) and a loader of its own.
class ControllerHarness {
 public:
  explicit ControllerHarness(ConfigLoader& loader) {
    auto core = std::make_unique<FakeGpuProfiler>();
    core_ = core.get();
    controller_ = std::make_unique<ActivityProfilerController>(
        loader, std::move(core), AsyncActivityProfilerHandler::Timing{kLoopGrid});
  }

  ActivityProfilerController& controller() { return *controller_; }
  FakeGpuProfiler& core() { return *core_; }
  void reset() { controller_.reset(); }

 private:
  FakeGpuProfiler* core_;
  std::unique_ptr<ActivityProfilerController> controller_;
};

}  // namespace libtessel::test
