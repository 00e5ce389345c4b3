// Moves the library's system clock (its calibration's reads and the request handlers' window
// times) against CLOCK_MONOTONIC for a scope, as a time daemon's correction, a leap second or
// a resumed virtual machine moves the real one; the real read is back on destruction.
//
// From where the real system clock stands at construction, the moved clock follows
// CLOCK_MONOTONIC, `fastPpm` parts per million faster, and jumps ahead by `stepNs` once
// `stepAfterNs` of CLOCK_MONOTONIC have passed, or, where `stepAtRead` is set, from the library's
// read of that number on (the first read after construction is 1). With neither it is
// CLOCK_MONOTONIC plus a constant. The application's own clock reads are not moved. One at a time;
// construct and destroy it on the test thread while no trace runs.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "SystemClockHook.h"

namespace libtessel::test {

class ScopedSystemClock {
 public:
  struct Shape {
    int64_t fastPpm = 0;
    int64_t stepAfterNs = 0;
    int64_t stepNs = 0;
    int64_t stepAtRead = 0;
  };

  explicit ScopedSystemClock(Shape shape) {
    fastPpm_ = shape.fastPpm;
    stepAfterNs_ = shape.stepAfterNs;
    stepNs_ = shape.stepNs;
    stepAtRead_ = shape.stepAtRead;
    reads_ = 0;
    originMonotonicNs_ = monotonicNs();
    originSystemNs_ = clock_calibration::readSystemClock();
    saved_ = internal::exchangeSystemClockRead(&read);
  }
  ~ScopedSystemClock() { internal::exchangeSystemClockRead(saved_); }
  ScopedSystemClock(const ScopedSystemClock&) = delete;
  ScopedSystemClock& operator=(const ScopedSystemClock&) = delete;

 private:
  static int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }

  static int64_t read() {
    const int64_t elapsed = monotonicNs() - originMonotonicNs_;
    const int64_t count = reads_.fetch_add(1) + 1;
    const bool stepped = stepAtRead_ != 0 ? count >= stepAtRead_ : elapsed >= stepAfterNs_;
    const int64_t step = stepNs_ != 0 && stepped ? stepNs_.load() : 0;
    return originSystemNs_ + elapsed + elapsed * fastPpm_ / 1000000 + step;
  }

  // Read by whichever thread reads the library's clock.
  static inline std::atomic<int64_t> fastPpm_{0};
  static inline std::atomic<int64_t> stepAfterNs_{0};
  static inline std::atomic<int64_t> stepNs_{0};
  static inline std::atomic<int64_t> stepAtRead_{0};
  static inline std::atomic<int64_t> reads_{0};
  static inline std::atomic<int64_t> originMonotonicNs_{0};
  static inline std::atomic<int64_t> originSystemNs_{0};

  clock_calibration::SystemClockRead saved_;
};

}  // namespace libtessel::test
