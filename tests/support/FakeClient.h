// A framework client for tests: records every call the profiler makes on it, with its argument
// and the steady-clock time it arrived, so tests check the order and spacing of the calls.
//
// Register it with libtessel::api().registerClient and unregister it (null) before it is
// destroyed. Thread-safe: the profiler calls it from its own threads while the test reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "libtessel/ClientInterface.h"

namespace libtessel::test {

class FakeClient : public ClientInterface {
 public:
  struct Call {
    std::string name;  // "exportMemoryProfile <path>" for the call with an argument
    std::chrono::steady_clock::time_point at;
  };

  void init() override { record("init"); }
  void prepare(bool /*reportInputShapes*/, bool /*profileMemory*/, bool /*withStack*/,
               bool /*withFlops*/, bool /*withModules*/) override {
    record("prepare");
  }
  void start() override { record("start"); }
  void stop() override { record("stop"); }
  void startMemoryProfile() override { record("startMemoryProfile"); }
  void stopMemoryProfile() override { record("stopMemoryProfile"); }
  void exportMemoryProfile(const std::string& path) override {
    record("exportMemoryProfile " + path);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) {
      out.push_back(c.name);
    }
    return out;
  }
  int count(const std::string& name) const {
    const auto all = names();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }

 private:
  void record(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::move(name), std::chrono::steady_clock::now()});
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace libtessel::test
