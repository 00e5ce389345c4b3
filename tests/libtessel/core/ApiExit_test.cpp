// Exit while other threads are still inside the library, as applications do: std::exit on a
// worker, or a return from main, with calls in flight. Each case runs in a fresh process that
// ends inside the case; a use of freed memory or a race shows as a signal or a sanitizer report
// in its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/ActingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/DirectoryNames.h"
#include "support/ExitWhileBusy.h"
#include "support/FakeClient.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

// Made at each call: a namespace-scope set would be destroyed by the exit under test.
std::set<ActivityType> kinds() { return {ActivityType::CPU_OP}; }
std::set<ActivityType> gpuKinds() {
  return {ActivityType::GPU_MEMCPY, ActivityType::GPU_MEMSET, ActivityType::CONCURRENT_KERNEL,
          ActivityType::CUDA_RUNTIME};
}

// Where the child of the process `parent` writes traces; the parent removes it.
std::filesystem::path traceDirOf(pid_t parent) {
  return std::filesystem::path(testing::TempDir()) / ("tessel_api_exit_" + std::to_string(parent));
}

// The request line that writes the trace into `dir`, so that whatever an exit leaves is seen
// and removed there.
std::string logFileIn(const std::filesystem::path& dir) {
  return "\nACTIVITIES_LOG_FILE=" + (dir / "trace.json").string();
}

// GPU traces the busy thread has finished. Never destroyed: it counts during the exit.
std::atomic<int>& gpuTraces() {
  static auto* const traces = new std::atomic<int>(0);
  return *traces;
}

// Exit handlers run last registered first. This one is registered after the library's and
// before the SDK's (registered when the library initialises GPU tracing), so the exit holds
// after the SDK has finalised the tool until a whole trace started after it has ended.
void holdExitForTwoMoreTraces() {
  const int seen = gpuTraces().load();
  while (gpuTraces().load() < seen + 2) {
    std::this_thread::yield();
  }
}

ActivityProfilerInterface& startedProfiler(bool gpu) {
  if (gpu) {
    api();
    std::atexit(holdExitForTwoMoreTraces);
  }
  libtessel_init(/*cpuOnly=*/!gpu, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  return *api().activityProfiler();
}

std::unique_ptr<CpuTraceBuffer> spanWithOneOp() {
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(1, 2, "step", "");
  buffer->activities.push_back(
      std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, "op"));
  return buffer;
}

void runTrace(ActivityProfilerInterface& profiler, const std::set<ActivityType>& types) {
  profiler.prepareTrace(types, "");
  profiler.startTrace();
  profiler.stopTrace();
}

// A GPU trace, on one busy thread only: the SDK finalises the tool during the exit while the
// thread starts and stops the tracer's context.
void runGpuTrace(ActivityProfilerInterface& profiler) {
  runTrace(profiler, gpuKinds());
  gpuTraces().fetch_add(1);
}

struct ExitCase {
  const char* name;
  bool gpu;
  // Run on the test thread before the exit; returns what the busy threads call.
  std::function<std::function<void()>(ActivityProfilerInterface&)> setUp;
  int threads;
  ExitFrom from;
};

constexpr int kSavers = 4;

const ExitCase kCases[] = {
    {"WorkerExitsWhileMainStopsTraces", false,
     [](ActivityProfilerInterface& profiler) {
       return [&profiler] { runTrace(profiler, kinds()); };
     },
     0, ExitFrom::kWorker},
    {"WorkerExitsWhileMainStopsGpuTraces", true,
     [](ActivityProfilerInterface& profiler) { return [&profiler] { runGpuTrace(profiler); }; }, 0,
     ExitFrom::kWorker},
    {"MainReturnsWhileAThreadStopsGpuTraces", true,
     [](ActivityProfilerInterface& profiler) { return [&profiler] { runGpuTrace(profiler); }; }, 1,
     ExitFrom::kCallingThread},
    {"MainReturnsWhileThreadsPushCorrelationIds", false,
     [](ActivityProfilerInterface& profiler) {
       profiler.prepareTrace(kinds(), "");
       profiler.startTrace();
       return [&profiler] {
         profiler.pushCorrelationId(7);
         profiler.pushUserCorrelationId(8);
         profiler.popUserCorrelationId();
         profiler.popCorrelationId();
       };
     },
     4, ExitFrom::kCallingThread},
    {"MainReturnsWhileThreadsHandOverSpans", false,
     [](ActivityProfilerInterface& profiler) {
       profiler.prepareTrace(kinds(), "");
       profiler.startTrace();
       return [&profiler] { profiler.transferCpuTrace(spanWithOneOp()); };
     },
     4, ExitFrom::kCallingThread},
    // The writer reads its constants while the exit's destructors run.
    {"MainReturnsWhileThreadsSaveTraces", false,
     [](ActivityProfilerInterface& profiler) {
       // A trace is used by one thread at a time: one each.
       auto traces = std::make_shared<std::vector<std::unique_ptr<ActivityTraceInterface>>>();
       for (int i = 0; i < kSavers; ++i) {
         profiler.prepareTrace(kinds(), "");
         profiler.startTrace();
         profiler.transferCpuTrace(spanWithOneOp());
         traces->push_back(profiler.stopTrace());
       }
       const std::filesystem::path dir = traceDirOf(getppid());
       std::filesystem::create_directory(dir);
       auto next = std::make_shared<std::atomic<int>>(0);
       return [traces, next, dir] {
         thread_local const int mine = next->fetch_add(1);
         (*traces)[mine]->save(dir / ("trace" + std::to_string(mine) + ".json"));
       };
     },
     kSavers, ExitFrom::kCallingThread},
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ApiExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ApiExit, EndsCleanly) {
  const ExitCase& c = GetParam();
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  ScopedEnv gpus("SIM_GPU_COUNT", c.gpu ? "2" : nullptr);
  if (!inFreshProcess()) {
    std::filesystem::remove_all(traceDirOf(getpid()));
    return;
  }
  exitWhileCalling(c.setUp(startedProfiler(c.gpu)), c.threads, c.from);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiExit, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A framework client that ends the process from the library's own thread that calls it.
class ExitingClient : public FakeClient {
 public:
  void stop() override { std::exit(0); }
  void startMemoryProfile() override { std::exit(0); }
};

void timeRequest(ActivityProfilerInterface& profiler) {
  profiler.scheduleTrace("ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=100" +
                         logFileIn(traceDirOf(getppid())));
}

void iterationRequest(ActivityProfilerInterface& profiler) {
  profiler.step();
  profiler.scheduleTrace(
      "PROFILE_START_ITERATION=1\nACTIVITIES_WARMUP_ITERATIONS=0\nACTIVITIES_ITERATIONS=1" +
      logFileIn(traceDirOf(getppid())));
  for (int i = 0; i < 3; ++i) {
    profiler.step();
  }
}

struct LibraryThreadCase {
  const char* name;
  // Leads the library to call the client on the thread the case names.
  void (*request)(ActivityProfilerInterface&);
};

const LibraryThreadCase kLibraryThreadCases[] = {
    // A time request two seconds ahead: the loop thread collects it and calls stop().
    {"LoopThreadStop", timeRequest},
    // An iteration request: the step() that ends it collects on a thread of its own.
    {"CollectionThreadStop", iterationRequest},
    {"MemoryThreadProfile",
     [](ActivityProfilerInterface& profiler) {
       profiler.scheduleTrace("PROFILE_MEMORY=true\nACTIVITIES_LOG_FILE=" +
                              (traceDirOf(getppid()) / "memory.pickle").string());
     }},
};

void PrintTo(const LibraryThreadCase& c, std::ostream* out) { *out << c.name; }

class ExitOnLibraryThread : public testing::TestWithParam<LibraryThreadCase> {};

TEST_P(ExitOnLibraryThread, EndsPromptly) {
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess(kChildDeadline)) {
    std::filesystem::remove_all(traceDirOf(getpid()));
    return;
  }
  static ExitingClient client;
  api().registerClient(&client);
  ActivityProfilerInterface& profiler = startedProfiler(false);
  std::filesystem::create_directory(traceDirOf(getppid()));
  GetParam().request(profiler);
  // The exit comes from the library's thread; this one only waits for it.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitOnLibraryThread, testing::ValuesIn(kLibraryThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnfinishedCase {
  const char* name;
  // Starts an on-demand request that is still collecting when the process ends.
  void (*request)(ActivityProfilerInterface&);
};

const UnfinishedCase kUnfinishedCases[] = {
    {"TimeRequest",
     [](ActivityProfilerInterface& profiler) {
       profiler.scheduleTrace("ACTIVITIES_WARMUP_PERIOD_SECS=0\nACTIVITIES_DURATION_MSECS=600000" +
                              logFileIn(traceDirOf(getppid())));
     }},
    {"IterationRequest",
     [](ActivityProfilerInterface& profiler) {
       profiler.step();
       profiler.scheduleTrace(
           "PROFILE_START_ITERATION=1\nACTIVITIES_WARMUP_ITERATIONS=0\nACTIVITIES_ITERATIONS=1000" +
           logFileIn(traceDirOf(getppid())));
       profiler.step();
     }},
};

void PrintTo(const UnfinishedCase& c, std::ostream* out) { *out << c.name; }

class ExitWithOnDemandRequest : public testing::TestWithParam<UnfinishedCase> {};

// The trace of a request still collecting is never written; its temporary file goes at exit.
TEST_P(ExitWithOnDemandRequest, LeavesNoTemporaryFile) {
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  if (!inFreshProcess(kChildDeadline)) {
    EXPECT_EQ(namesIn(traceDirOf(getpid())), std::vector<std::string>{});
    std::filesystem::remove_all(traceDirOf(getpid()));
    return;
  }
  ActivityProfilerInterface& profiler = startedProfiler(false);
  std::filesystem::create_directory(traceDirOf(getppid()));
  GetParam().request(profiler);
  // The request's writer makes its temporary file when the request starts.
  while (!profiler.isActive() || namesIn(traceDirOf(getppid())).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::exit(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWithOnDemandRequest, testing::ValuesIn(kUnfinishedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When the exit began; read by the last exit handler. Never destroyed.
std::atomic<int64_t>& exitStartNs() {
  static auto* const start = new std::atomic<int64_t>(0);
  return *start;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The exit's one second, with room for a loaded machine, told apart from two.
constexpr int64_t kExitBoundMs = 1800;

// Registered before the library is first used, so that it runs after all of the library's exit
// work: says how long the exit took, and fails the process when it took too long.
void reportExitTime() {
  const int64_t ms = (steadyNs() - exitStartNs().load()) / 1000000;
  std::fprintf(stderr, "The exit took %lld ms\n", static_cast<long long>(ms));
  if (ms >= kExitBoundMs) {
    std::_Exit(3);
  }
}

struct ObservedCase {
  const char* name;
  // TESSEL_CONFIG for the case; the loader's first pass warns about a directory.
  const char* configFile;
  // The record, made on the library thread the case names, that the observer holds up.
  const char* trigger;
  // Leads the library to make that record; none for the loader's.
  void (*request)(ActivityProfilerInterface&);
  // Whether the observer waits for the exiting thread's lock (else it sleeps three seconds).
  bool waitsForTheExitingThread;
};

const ObservedCase kObservedCases[] = {
    {"LoaderThreadWaitsForTheExitingThread", "/", "Ignoring config file", nullptr, true},
    {"LoopThreadWaitsForTheExitingThread", nullptr, "Tracing complete.", timeRequest, true},
    {"CollectThreadWaitsForTheExitingThread", nullptr, "Completed Stage: Collection",
     iterationRequest, true},
    {"LoopThreadTakesThreeSeconds", nullptr, "Tracing complete.", timeRequest, false},
};

void PrintTo(const ObservedCase& c, std::ostream* out) { *out << c.name; }

class ExitWhileALibraryThreadObserves : public testing::TestWithParam<ObservedCase> {
#if defined(__SANITIZE_THREAD__)
  // The case builds the lock cycle that the exit's deadline breaks.
  static const char* withoutDeadlockReports() {
    static const std::string text = [] {
      const char* options = std::getenv("TSAN_OPTIONS");
      return std::string(options != nullptr ? options : "") + ":detect_deadlocks=0";
    }();
    return text.c_str();
  }
  ScopedEnv noDeadlockReports_{"TSAN_OPTIONS", withoutDeadlockReports()};
#endif
};

// The application's observer of a library thread's record waits for a lock the exiting thread
// holds (as a log sink's lock held by a fatal-error handler that logs, then exits), or is slow.
// The exit lets the thread go, and all its waits together take about a second.
TEST_P(ExitWhileALibraryThreadObserves, EndsWithinTheExitsSecond) {
  const ObservedCase& c = GetParam();
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  ScopedEnv config("TESSEL_CONFIG", c.configFile);
  if (!inFreshProcess(std::chrono::seconds(10))) {
    std::filesystem::remove_all(traceDirOf(getpid()));
    return;
  }
  std::atexit(reportExitTime);
  // Held by this thread through the exit. Never destroyed, as everything the observer uses.
  static auto* const sinkLock = new std::mutex();
  static auto* const inside = new std::atomic<bool>(false);
  sinkLock->lock();
  // Nothing of the case by reference: the exit destroys the test's parameters.
  static auto* const observer =
      new ActingLogObserver(c.trigger, [waits = c.waitsForTheExitingThread] {
        inside->store(true);
        if (waits) {
          sinkLock->lock();
        } else {
          std::this_thread::sleep_for(std::chrono::seconds(3));
        }
      });
  static_cast<void>(observer);
  std::filesystem::create_directory(traceDirOf(getppid()));
  ActivityProfilerInterface& profiler = startedProfiler(false);
  if (c.request != nullptr) {
    c.request(profiler);
  }
  while (!inside->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exitStartNs().store(steadyNs());
  std::exit(0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWhileALibraryThreadObserves, testing::ValuesIn(kObservedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libtessel::test
