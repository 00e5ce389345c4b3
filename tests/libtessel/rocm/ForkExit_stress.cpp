// Forks a busy traced process many times; each child only calls exit(0). Four threads launch
// kernels and allocate and free device memory on two simulated GPUs and a fifth takes
// synchronous traces one after another, so the forks land at any point of the library's and
// the runtime's work. The forking thread launches a kernel before each fork, so that it too
// has rows, which the child's exit finds. A child not ended by the deadline counts as hung and
// is killed.
//
//   SIM_GPU_COUNT=2 fork_exit_stress [forks]     (default 2000)
//
// Prints the forks made and the children that hung; exits 1 when any child hung or failed, 77
// (skipped) under ThreadSanitizer, which does not support fork from a threaded process. Under
// AddressSanitizer the children skip the leak check: they hold what the parent's threads held
// on their stacks, which they cannot see.
#include <hip/hip_runtime.h>
#include <sim/hip_control.h>

#include <unistd.h>

#include <string>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ChildProcess.h"

namespace {

constexpr int kLaunchingThreads = 4;
constexpr int kDefaultForks = 2000;
constexpr int kSkipped = 77;
constexpr std::chrono::milliseconds kTraceLength{5};

void launchKernel() {
  static const void* const kernel = hipsim::registerKernel("_Z6stressv");
  (void)hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr);
}

void launchKernels(int device, const std::atomic<bool>& stop) {
  if (hipSetDevice(device) != hipSuccess) {
    std::abort();
  }
  while (!stop.load(std::memory_order_relaxed)) {
    launchKernel();
    void* memory = nullptr;
    if (hipMalloc(&memory, 64) == hipSuccess) {
      (void)hipFree(memory);
    }
  }
}

void takeTraces(libtessel::ActivityProfilerInterface& profiler, const std::atomic<bool>& stop) {
  const std::set<libtessel::ActivityType> kinds = {libtessel::ActivityType::CONCURRENT_KERNEL,
                                                   libtessel::ActivityType::CUDA_RUNTIME};
  while (!stop.load(std::memory_order_relaxed)) {
    profiler.prepareTrace(kinds, "");
    profiler.startTrace();
    // Long enough for the launching threads to fill a few row blocks per trace.
    std::this_thread::sleep_for(kTraceLength);
    profiler.stopTrace();
  }
}

// Unused under ThreadSanitizer, where the program only reports the skip.
[[maybe_unused]] int run(int forks) {
  libtessel_init(/*cpuOnly=*/false, /*logOnError=*/false);
  libtessel::api().initProfilerIfRegistered();
  libtessel::ActivityProfilerInterface& profiler = *libtessel::api().activityProfiler();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunchingThreads; ++i) {
    threads.emplace_back(launchKernels, i % 2, std::cref(stop));
  }
  threads.emplace_back(takeTraces, std::ref(profiler), std::cref(stop));

  int hung = 0;
  int failed = 0;
  for (int i = 0; i < forks; ++i) {
    launchKernel();
    const libtessel::test::ChildEnd end = libtessel::test::runInForkedChild([] { return 0; });
    hung += end.hung ? 1 : 0;
    failed += !end.hung && !end.exitedWith(0) ? 1 : 0;
  }
  stop.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::printf("forks %d, hung %d, failed otherwise %d\n", forks, hung, failed);
  return hung == 0 && failed == 0 ? 0 : 1;
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if defined(__SANITIZE_THREAD__)
  std::puts("skipped: fork from a threaded process under ThreadSanitizer");
  return kSkipped;
#else
#if defined(__SANITIZE_ADDRESS__)
  constexpr const char* kNoLeakCheck = "detect_leaks=0";
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string current = options != nullptr ? options : "";
  if (current.find(kNoLeakCheck) == std::string::npos) {
    setenv("ASAN_OPTIONS", (current + ":" + kNoLeakCheck).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
#endif
  return run(argc > 1 ? std::atoi(argv[1]) : kDefaultForks);
#endif
}
