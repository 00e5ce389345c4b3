// Children forked from a process whose tool traces through the simulated SDK. A child may be
// forked at any point of the parent threads' work: it must make HIP calls and exit, and what
// it sets aside of its parent's state stays reachable. Each case runs in a fresh process.
#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ForkCase.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace {

// A tool whose callbacks take no lock: a child's calls reach them while a parent thread may
// have been inside one at the fork.
namespace tool {
rocprofiler_buffer_id_t buffer{};
std::atomic<std::uint64_t> records{0};

void onApi(rocprofiler_callback_tracing_record_t, rocprofiler_user_data_t*, void*) {}

void onBuffer(rocprofiler_context_id_t, rocprofiler_buffer_id_t, rocprofiler_record_header_t**,
              size_t count, void*, uint64_t) {
  records.fetch_add(count, std::memory_order_relaxed);
}

// Starts a new context that traces the HIP API and puts dispatch and copy records into a new
// buffer, `out`; false when the SDK refused.
bool trace(rocprofiler_buffer_id_t* out) {
  rocprofiler_context_id_t context{};
  if (rocprofiler_create_context(&context) != ROCPROFILER_STATUS_SUCCESS ||
      rocprofiler_configure_callback_tracing_service(
          context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, &onApi, nullptr) !=
          ROCPROFILER_STATUS_SUCCESS ||
      rocprofiler_create_buffer(context, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                                &onBuffer, nullptr, out) != ROCPROFILER_STATUS_SUCCESS) {
    return false;
  }
  for (const auto kind :
       {ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY}) {
    if (rocprofiler_configure_buffer_tracing_service(context, kind, nullptr, 0, *out) !=
        ROCPROFILER_STATUS_SUCCESS) {
      return false;
    }
  }
  return rocprofiler_start_context(context) == ROCPROFILER_STATUS_SUCCESS;
}

int initialize(rocprofiler_client_finalize_t, void*) { return trace(&buffer) ? 0 : 1; }

rocprofiler_tool_configure_result_t result{sizeof(result), &initialize, nullptr, nullptr};

rocprofiler_tool_configure_result_t* configure(uint32_t, const char*, uint32_t,
                                               rocprofiler_client_id_t* client) {
  client->name = "fork test tool";
  return &result;
}

// Configures the tool and delivers as `mode` says; false when the SDK refused.
bool start(rocprofsim::Delivery mode) {
  rocprofsim::setDelivery(mode);
  return rocprofiler_force_configure(&configure) == ROCPROFILER_STATUS_SUCCESS;
}
}  // namespace tool

const void* kernel() {
  static const void* const registered = hipsim::registerKernel("_Z8forkTestv");
  return registered;
}

// An allocation, copies both ways, a kernel and a synchronisation; 0 when all succeed.
int hipWork() {
  char host[256] = {};
  void* device = nullptr;
  if (hipMalloc(&device, sizeof(host)) != hipSuccess) {
    return 10;
  }
  const bool ok = hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice) == hipSuccess &&
                  hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr) == hipSuccess &&
                  hipMemcpy(host, device, sizeof(host), hipMemcpyDeviceToHost) == hipSuccess &&
                  hipDeviceSynchronize() == hipSuccess;
  return hipFree(device) == hipSuccess && ok ? 0 : 11;
}

// hipWork on a new thread, then a flush of the tool's buffer and a read of the SDK's counters,
// which collects every outbox.
int hipWorkOnANewThread() {
  int work = -1;
  std::thread([&work] { work = hipWork(); }).join();
  (void)rocprofiler_flush_buffer(tool::buffer);
  (void)rocprofsim::counters();
  return work;
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's allocator keeps none of its locks across a fork: a child whose parent thread
// held one at the fork waits for it for good at its first allocation. Its quarantine, which
// takes them most often, is off in these children's parents, and the rare child that still
// hangs is counted, not failed: the plain build fails it.
constexpr bool kHangsAreTheAllocators = true;
#else
constexpr bool kHangsAreTheAllocators = false;
#endif

class RocprofilerSimulatorForkTest : public libtessel::test::ForkCase<>,
                                     public testing::WithParamInterface<rocprofsim::Delivery> {
#if defined(__SANITIZE_ADDRESS__)
  static const char* withoutQuarantine() {
    static const std::string text = std::string(std::getenv("ASAN_OPTIONS")) +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    return text.c_str();
  }
  libtessel::test::ScopedEnv noQuarantine_{"ASAN_OPTIONS", withoutQuarantine()};
#endif
};

// Parent threads allocate, copy, launch, flush and start short-lived threads, which add their
// outboxes to the store's list and leave them to be erased from it, while the test forks.
// Each child makes HIP calls on a thread of its own and flushes. The windows are narrow, so
// the forks are many, bounded in number and time; under AddressSanitizer a child that touches
// its parent's half-changed containers aborts with a report.
TEST_P(RocprofilerSimulatorForkTest, ChildrenForkedWhileParentThreadsTraceMakeHipCalls) {
  constexpr int kForks = 2000;
  constexpr std::chrono::seconds kForkTime{10};
  // A child ends within milliseconds; under a sanitizer, waiting for one that hangs in the
  // allocator costs the deadline.
  constexpr std::chrono::milliseconds kChildDeadline{kHangsAreTheAllocators ? 500 : 5000};
  constexpr int kShortLivedAtOnce = 16;
  if (!libtessel::test::inFreshProcess(std::chrono::minutes(2))) {
    return;
  }
  ASSERT_TRUE(tool::start(GetParam()));
  // The singletons are built before the threads start (a child forked while a parent thread
  // builds one would wait for it for good, as with any static).
  ASSERT_EQ(hipWork(), 0);

  std::atomic<bool> stop{false};
  const auto untilStopped = [&stop](std::function<void()> step) {
    return std::thread([&stop, step = std::move(step)] {
      while (!stop.load(std::memory_order_relaxed)) {
        step();
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(untilStopped([] { (void)hipWork(); }));
  threads.push_back(untilStopped([] { (void)rocprofiler_flush_buffer(tool::buffer); }));
  threads.push_back(untilStopped([] {
    std::vector<std::thread> shortLived;
    for (int i = 0; i < kShortLivedAtOnce; ++i) {
      shortLived.emplace_back(
          [] { (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr); });
    }
    for (std::thread& thread : shortLived) {
      thread.join();
    }
  }));

  int forks = 0;
  int failed = 0;
  int hung = 0;
  std::string firstFailure;
  const auto until = std::chrono::steady_clock::now() + kForkTime;
  for (; forks < kForks && std::chrono::steady_clock::now() < until; ++forks) {
    // The forking thread's own outbox holds records at the fork too.
    (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr);
    const libtessel::test::ChildEnd end =
        libtessel::test::runInForkedChild(&hipWorkOnANewThread, kChildDeadline);
    if (end.hung && kHangsAreTheAllocators) {
      ++hung;
    } else if (!end.exitedWith(0) && failed++ == 0) {
      firstFailure = end.describe();
    }
  }
  stop.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed, 0) << "of " << forks << " children; the first: " << firstFailure;
  std::printf("%d forks", forks);
  if (kHangsAreTheAllocators) {
    std::printf(", %d children hung in the allocator", hung);
  }
  std::printf("\n");
  ASSERT_EQ(rocprofiler_flush_buffer(tool::buffer), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_GT(tool::records.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delivery, RocprofilerSimulatorForkTest,
                         testing::Values(rocprofsim::Delivery::kOnFlush,
                                         rocprofsim::Delivery::kOwnThread),
                         [](const auto& info) {
                           return info.param == rocprofsim::Delivery::kOwnThread ? "OwnThread"
                                                                                 : "OnFlush";
                         });

// Makes a HIP call when its thread ends, after the thread's outbox is gone: the record goes
// to the store's shared outbox.
struct CallAtThreadEnd {
  ~CallAtThreadEnd() { (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr); }
};

// Records waiting everywhere the store keeps them: in a buffer, in this thread's outbox, in
// that of a thread that has ended and in the shared one.
void leaveRecordsWaiting() {
  std::thread([] {
    // Made before the thread's outbox, so destroyed after it.
    thread_local CallAtThreadEnd last;
    (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr);
  }).join();
  (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr);
  // Collects the outboxes into the buffer.
  (void)rocprofsim::counters();
  std::thread([] {
    (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr);
  }).join();
  (void)hipLaunchKernel(kernel(), dim3(1), dim3(64), nullptr, 0, nullptr);
}

class RocprofilerSimulatorNestedForkTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked child of an instrumented process is not supported";
#endif
  }

 private:
  libtessel::test::ScopedEnv gpus_{"SIM_GPU_COUNT", "2"};
};

// Down a chain of nested forks, deeper than any fixed number of places would hold, each child
// sets aside what its parent left: buffers with records, outboxes, an allocation. All of it
// stays reachable, so the leak check at each child's exit reports none of it. No other thread
// runs at a fork, so the children keep the leak check.
TEST_F(RocprofilerSimulatorNestedForkTest, ChildrenKeepWhatEachLevelSetAside) {
  constexpr int kDepth = 6;
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  // Each level traces into a buffer of its own: its parent's are not its.
  const auto leaveStateBehind = [] {
    rocprofiler_buffer_id_t buffer{};
    void* memory = nullptr;
    if (!tool::trace(&buffer) || hipMalloc(&memory, 64) != hipSuccess) {
      return 10;
    }
    leaveRecordsWaiting();
    return rocprofsim::counters().recordsPending > 0 ? 0 : 11;
  };
  ASSERT_EQ(leaveStateBehind(), 0);
  const libtessel::test::ChildEnd end = libtessel::test::runInNestedChildren(kDepth, [&] {
    if (rocprofsim::counters().recordsPending != 0) {
      return 20;
    }
    return hipWorkOnANewThread() != 0 ? 21 : leaveStateBehind();
  });
  EXPECT_TRUE(end.exitedWith(0)) << end.describe();
}

}  // namespace
