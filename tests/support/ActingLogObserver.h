// A capturing log observer that also acts on one record: for each record whose text contains
// the trigger it runs the action on the writing thread, before the record returns, as an
// application's slow or blocking observer would. Tests use it to hold a thread at a record
// (and whatever locks that thread holds there) while other threads go on.
//
// Registers itself on construction and removes itself first on destruction, so no record
// reaches a half-destroyed action. The action may run on any thread; it must not log.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "support/CapturingLogObserver.h"

namespace libtessel::test {

class ActingLogObserver : public CapturingLogObserver {
 public:
  ActingLogObserver(std::string trigger, std::function<void()> action)
      : CapturingLogObserver(false), trigger_(std::move(trigger)), action_(std::move(action)) {
    Logger::addLoggerObserver(this);
  }
  ~ActingLogObserver() override { Logger::removeLoggerObserver(this); }

  void write(const std::string& message, LoggerOutputType severity) override {
    CapturingLogObserver::write(message, severity);
    if (message.find(trigger_) != std::string::npos) {
      action_();
    }
  }

 private:
  const std::string trigger_;
  const std::function<void()> action_;
};

}  // namespace libtessel::test
