/*
 * Tests RepeatedMessage, which shows the first few occurrences of a message and afterwards reports
 * how many were left out, at most once per interval of an injected clock. ManualClock lets the
 * single-threaded cases move time in exact steps, while Seen, its operator== and the PrintTo
 * overloads let gtest compare and print each Occurrence. The threaded case checks that shown,
 * reported and finally taken counts add up to every occurrence.
 */
#include "RepeatedMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

namespace libtessel::detail {
namespace {

using std::chrono::steady_clock;

// A steady clock that moves only when told to.
class ManualClock {
 public:
  // The returned Clock reads ticks_ on each call, so advance() reaches a message already built
  // with it; it captures this, so the ManualClock must outlive that message.
  RepeatedMessage::Clock read() {
    return [this] { return steady_clock::time_point(steady_clock::duration(ticks_.load())); };
  }
  void advance(steady_clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<steady_clock::rep> ticks_{0};
};

struct Seen {
  bool shown;
  uint64_t leftOut;
};

bool operator==(const RepeatedMessage::Occurrence& a, const Seen& b) {
  return a.shown == b.shown && a.leftOut == b.leftOut;
}

void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{shown " << s.shown << ", leftOut " << s.leftOut << "}";
}

}  // namespace

// Declared in libtessel::detail, outside the anonymous namespace, so gtest's argument-dependent
// lookup finds it for the Occurrence type.
void PrintTo(const RepeatedMessage::Occurrence& o, std::ostream* out) {
  *out << "{shown " << o.shown << ", leftOut " << o.leftOut << "}";
}

namespace {

TEST(RepeatedMessageTest, ShowsTheFirstFewThenTheCountOfTheRestOncePerInterval) {
  ManualClock clock;
  RepeatedMessage message(3, std::chrono::minutes(1), clock.read());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(message.occur(), (Seen{true, 0})) << i;
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(message.occur(), (Seen{false, 0})) << i;
  }
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(message.occur(), (Seen{false, 0}));
  clock.advance(std::chrono::seconds(1));
  // The five, the one before the minute was over, and this one.
  EXPECT_EQ(message.occur(), (Seen{false, 7}));
  EXPECT_EQ(message.occur(), (Seen{false, 0}));
  // The take returns the one occurrence left out since the last report and zeroes the count, so a
  // second take returns 0.
  EXPECT_EQ(message.takeLeftOut(), 1u);
  EXPECT_EQ(message.takeLeftOut(), 0u);
  // A take starts the next interval, as a record does.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(message.occur(), (Seen{false, 0}));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(message.occur(), (Seen{false, 2}));
}

// The interval runs from the shown occurrence at one hour, not from construction at zero, so the
// second occurrence is held back and a minute later the report counts 2: it and the new one.
TEST(RepeatedMessageTest, IntervalStartsAtTheLastOneShown) {
  ManualClock clock;
  RepeatedMessage message(1, std::chrono::minutes(1), clock.read());
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(message.occur(), (Seen{true, 0}));
  EXPECT_EQ(message.occur(), (Seen{false, 0}));
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(message.occur(), (Seen{false, 2}));
}

// Threads that repeat the message at once, on a clock that moves with every read: every
// occurrence is shown or counted in exactly one record or take.
TEST(RepeatedMessageTest, EveryOccurrenceCountsOnceAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr uint64_t kPerThread = 20000;
  const steady_clock::rep step =
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::microseconds(1)).count();
  std::atomic<steady_clock::rep> ticks{0};
  // Every read moves the clock one microsecond and the interval is 50, so intervals keep ending
  // while eight threads contend.
  RepeatedMessage message(10, std::chrono::microseconds(50), [&ticks, step] {
    return steady_clock::time_point(steady_clock::duration(ticks.fetch_add(step)));
  });
  std::atomic<uint64_t> shown{0};
  std::atomic<uint64_t> reported{0};
  std::atomic<uint64_t> records{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        const RepeatedMessage::Occurrence occurrence = message.occur();
        shown += occurrence.shown ? 1 : 0;
        reported += occurrence.leftOut;
        records += occurrence.leftOut > 0 ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Across all threads only the first 10 occurrences are shown.
  EXPECT_EQ(shown.load(), 10u);
  EXPECT_GT(records.load(), 0u);
  // The closing take collects whatever no report has counted yet, so the sum covers every
  // occurrence.
  EXPECT_EQ(shown.load() + reported.load() + message.takeLeftOut(), kThreads * kPerThread);
}

}  // namespace
}  // namespace libtessel::detail
