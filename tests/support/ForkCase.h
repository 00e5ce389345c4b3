// A fixture base for cases that fork a traced process: two simulated GPUs, no daemon link and,
// under AddressSanitizer, no leak check (a child holds what the parent's threads held on their
// stacks, which it cannot see). Fork from a threaded process is not supported under
// ThreadSanitizer: the cases skip there, after Base's own SetUp. The environment is put back when
// the case ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ScopedEnv.h"

namespace libtessel::test {

template <typename Base = testing::Test>
class ForkCase : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked child of an instrumented process is not supported";
#endif
  }

 private:
  ScopedEnv gpus_{"SIM_GPU_COUNT", "2"};
  ScopedEnv noDaemon_{"TESSEL_USE_DAEMON", nullptr};
#if defined(__SANITIZE_ADDRESS__)
  static const char* withoutLeakCheck() {
    static const std::string text = [] {
      const char* options = std::getenv("ASAN_OPTIONS");
      return std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    }();
    return text.c_str();
  }
  ScopedEnv noLeakCheck_{"ASAN_OPTIONS", withoutLeakCheck()};
#endif
};

}  // namespace libtessel::test
