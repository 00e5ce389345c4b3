// A forked child that exits, or destroys a trace its parent made, while a parent thread held
// one of the locks the library's release paths take: the row regions' lock, the kept row
// blocks' lock or the session slots' lock. The child gives nothing back and ends. Each case
// sets up its parent in a fresh process; a child that hangs is killed at the deadline.
//
// A program of its own: it replaces operator new so that a thread can park inside the row
// regions' lock, where taking a fresh region allocates.
#include <hip/hip_runtime.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConfigLoader.h"
#include "RocprofRowBlocks.h"
#include "SessionSnapshot.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ChildProcess.h"
#include "support/ForkCase.h"
#include "support/FreshProcess.h"
#include "support/RecordingProfilerSession.h"

namespace {

// Set on a thread: its next allocation parks there until holderReleased is set. lockHeld
// tells that a holder (parked there or holding a lock) is in place.
thread_local bool parkNextAllocation = false;
std::atomic<int> lockHeld{0};
std::atomic<int> holderReleased{0};

}  // namespace

void* operator new(std::size_t size) {
  if (parkNextAllocation) {
    parkNextAllocation = false;
    lockHeld.store(1);
    lockHeld.notify_all();
    holderReleased.wait(0);
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) {
    return memory;
  }
  throw std::bad_alloc();
}

// The replaced operator new allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace libtessel::test {
namespace {

// Enough HIP calls for the trace's rows to fill several row blocks.
constexpr int kHipCallPairs = 2000;
// Objects carved and freed after the trace: the calling thread moves on from the trace's
// blocks, and more emptied blocks come back than are kept, so the next one freed would go
// back to the regions.
constexpr size_t kFillObjectBytes = 1024;
constexpr size_t kFillBlocks = 2 * libtessel::detail::kKeptRowBlocks + 8;

// A GPU trace of the parent's HIP calls, taken with a correlation id pushed on this thread (so
// that it holds a session slot), then the row storage filled as kFillBlocks describes.
std::unique_ptr<ActivityTraceInterface> parentTrace() {
  // The rows are made on this thread, by the stop's flush.
  rocprofsim::setDelivery(rocprofsim::Delivery::kOnFlush);
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  ConfigLoader::instance().waitForUpdateThreadLoopCountForTesting(1, 5000);
  ActivityProfilerInterface& profiler = *api().activityProfiler();
  // A child profiler with a session, so that the pushes and pops below walk the sessions.
  profiler.addChildActivityProfiler(std::make_unique<RecordingProfiler>(
      "recording", std::set<ActivityType>{ActivityType::CUDA_RUNTIME}));
  profiler.prepareTrace({ActivityType::CUDA_RUNTIME, ActivityType::CONCURRENT_KERNEL}, "");
  profiler.startTrace();
  profiler.pushCorrelationId(1);
  for (int i = 0; i < kHipCallPairs; ++i) {
    void* device = nullptr;
    EXPECT_EQ(hipMalloc(&device, 64), hipSuccess);
    EXPECT_EQ(hipFree(device), hipSuccess);
  }
  profiler.popCorrelationId();
  std::unique_ptr<ActivityTraceInterface> trace = profiler.stopTrace();
  std::vector<void*> objects;
  const size_t perBlock = libtessel::detail::kRowBlockBytes / kFillObjectBytes - 1;
  for (size_t i = 0; i < kFillBlocks * perBlock; ++i) {
    objects.push_back(libtessel::detail::allocateRowStorage(kFillObjectBytes));
  }
  for (void* object : objects) {
    libtessel::detail::releaseRowStorage(object, kFillObjectBytes);
  }
  return trace;
}

enum class Holder { kRowRegions, kKeptRowBlocks, kSessionSlots };
enum class ChildAction { kExit, kDestroyTrace };

struct Case {
  const char* name;
  Holder holder;
  ChildAction action;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds a lock on a thread of its own until released.
class LockHolder {
 public:
  explicit LockHolder(Holder holder) {
    thread_ = std::thread([this, holder] {
      switch (holder) {
        case Holder::kRowRegions:
          // The take that starts a fresh region allocates under the lock, and parks there.
          parkNextAllocation = true;
          while (parkNextAllocation) {
            libtessel::detail::takeRowBlock();
          }
          break;
        case Holder::kKeptRowBlocks:
          hold(libtessel::detail::keptRowBlocksLockForTesting());
          break;
        case Holder::kSessionSlots:
          hold(internal::SessionSnapshot::slotLockForTesting());
          break;
      }
    });
    lockHeld.wait(0);
  }
  ~LockHolder() {
    holderReleased.store(1);
    holderReleased.notify_all();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  static void hold(std::mutex& mutex) {
    const std::lock_guard<std::mutex> lock(mutex);
    lockHeld.store(1);
    lockHeld.notify_all();
    holderReleased.wait(0);
  }

  std::thread thread_;
};

class ForkedChildRelease : public ForkCase<testing::TestWithParam<Case>> {};

TEST_P(ForkedChildRelease, ChildEnds) {
  if (!inFreshProcess()) {
    return;
  }
  const Case& c = GetParam();
  std::unique_ptr<ActivityTraceInterface> trace = parentTrace();
  ASSERT_NE(trace, nullptr);
  ASSERT_GE(trace->activities()->size(), static_cast<size_t>(2 * kHipCallPairs));
  ChildEnd end;
  {
    const LockHolder holder(c.holder);
    while (!othersAsleep()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    end = runInForkedChild([&trace, &c] {
      if (c.action == ChildAction::kDestroyTrace) {
        trace.reset();
        // Past the exit handlers: only the destruction is under test here.
        std::_Exit(0);
      }
      return 0;
    });
  }
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ForkedChildRelease,
    testing::Values(Case{"RowRegionsExit", Holder::kRowRegions, ChildAction::kExit},
                    Case{"RowRegionsDestroyTrace", Holder::kRowRegions, ChildAction::kDestroyTrace},
                    Case{"KeptRowBlocksExit", Holder::kKeptRowBlocks, ChildAction::kExit},
                    Case{"KeptRowBlocksDestroyTrace", Holder::kKeptRowBlocks,
                         ChildAction::kDestroyTrace},
                    Case{"SessionSlotsExit", Holder::kSessionSlots, ChildAction::kExit}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libtessel::test
