// Stalls reads of one of the library's clocks (its system-clock or its CLOCK_MONOTONIC read) for
// a scope, as a preemption in the middle of a calibration sample would: reads `first` to `last`
// (counted from construction, the first read after it is 1) sleep `stallNs` and then read the
// clock that was in force before. The read in force before is back on destruction.
//
// One at a time per clock; construct and destroy it on the test thread while the library reads
// that clock from no other thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "SystemClockHook.h"

namespace libtessel::test {

enum class StalledClock { kSystem, kMonotonic };

class ScopedClockStall {
 public:
  struct Reads {
    int64_t first = 1;
    int64_t last = 1;
  };

  ScopedClockStall(StalledClock clock, Reads reads, int64_t stallNs) : clock_(clock) {
    Slot& s = slot(clock);
    s.first = reads.first;
    s.last = reads.last;
    s.stallNs = stallNs;
    s.count = 0;
    if (clock == StalledClock::kSystem) {
      slot(clock).inner = internal::exchangeSystemClockRead(&read<StalledClock::kSystem>);
    } else {
      slot(clock).inner = internal::exchangeMonotonicClockRead(&read<StalledClock::kMonotonic>);
    }
  }
  ~ScopedClockStall() {
    if (clock_ == StalledClock::kSystem) {
      internal::exchangeSystemClockRead(slot(clock_).inner);
    } else {
      internal::exchangeMonotonicClockRead(slot(clock_).inner);
    }
  }
  ScopedClockStall(const ScopedClockStall&) = delete;
  ScopedClockStall& operator=(const ScopedClockStall&) = delete;

  // The reads made so far in the scope.
  int64_t reads() const { return slot(clock_).count.load(); }

 private:
  // Set on the test thread before the read is installed, read by whichever thread reads.
  struct Slot {
    int64_t first = 0;
    int64_t last = 0;
    int64_t stallNs = 0;
    std::atomic<int64_t> count{0};
    int64_t (*inner)() = nullptr;
  };

  static Slot& slot(StalledClock clock) {
    static Slot slots[2];
    return slots[clock == StalledClock::kSystem ? 0 : 1];
  }

  template <StalledClock kClock>
  static int64_t read() {
    Slot& s = slot(kClock);
    const int64_t count = s.count.fetch_add(1) + 1;
    if (count >= s.first && count <= s.last) {
      const timespec stall{s.stallNs / 1000000000, s.stallNs % 1000000000};
      nanosleep(&stall, nullptr);
    }
    return s.inner();
  }

  StalledClock clock_;
};

}  // namespace libtessel::test
