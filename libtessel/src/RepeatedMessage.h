// Bounds a log message that can repeat without end, such as a misuse an application makes in a
// loop. The first few occurrences get a record each, as the rate-limited sites do (Logger.h);
// later ones are only counted, and the count of those left out goes into one record at most
// once per interval (as the daemon client reports an unreachable daemon) and whenever the owner
// takes it, at the end of a trace say. The caller writes the records; this only says which
// occurrences get one and what count they carry.
//
// Thread-safe and lock-free: occurrences may come from any thread at once, and every left-out
// occurrence is counted in exactly one report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace libtessel::detail {

class RepeatedMessage {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `shown` occurrences get a record each; afterwards at most one record per `interval`.
  RepeatedMessage(
      uint32_t shown, std::chrono::steady_clock::duration interval,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  RepeatedMessage(const RepeatedMessage&) = delete;
  RepeatedMessage& operator=(const RepeatedMessage&) = delete;

  // What the record of one occurrence is, if it gets one.
  struct Occurrence {
    bool shown = false;    // one of the first few: the message itself
    uint64_t leftOut = 0;  // when not 0: the count of occurrences left out, this one included
  };
  Occurrence occur();

  // The occurrences left out and not yet reported, which count as reported from now on.
  uint64_t takeLeftOut();

 private:
  int64_t now() const { return clock_().time_since_epoch().count(); }

  const uint32_t shown_;
  const int64_t interval_;  // in ticks of the steady clock
  const Clock clock_;
  std::atomic<uint32_t> shownCount_{0};
  std::atomic<uint64_t> leftOut_{0};
  // When the last record was made, in ticks of the steady clock.
  std::atomic<int64_t> lastRecord_{0};
};

}  // namespace libtessel::detail
