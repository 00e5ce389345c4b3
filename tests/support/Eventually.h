// Waiting in tests for what another thread brings about: polls a condition every millisecond
// until it holds or the deadline passes. The deadline is a hang guard, never a timing claim.
// Thread-safe as far as the condition is.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace libtessel::test {

// Whether `pred` came to hold within `deadline`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace libtessel::test
