// Collects the framework's warnings (zent::warn) while it lives, so tests read them instead
// of stderr. Installs itself as the warning handler and restores the previous one when
// destroyed. Lives on a test's stack; warnings may arrive from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "zent/util/Exception.h"

namespace libtessel::test {

class CapturingWarningHandler : public zent::WarningHandler {
 public:
  CapturingWarningHandler() : previous_(zent::set_warning_handler(this)) {}
  ~CapturingWarningHandler() override { zent::set_warning_handler(previous_); }

  void process(const zent::Warning& warning) override {
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.push_back(warning);
  }

  std::vector<zent::Warning> warnings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zent::Warning> warnings_;  // guarded by mutex_
  zent::WarningHandler* previous_;
};

}  // namespace libtessel::test
