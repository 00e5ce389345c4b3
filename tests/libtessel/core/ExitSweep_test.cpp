// Exit at many points around the stop of a trace, each point in a child of its own: after
// stopTrace, during a save on either thread, shortly after the step() that ends an on-demand
// request while a slow client stops, inside a log observer on the stop's records, and from
// another thread during stopTrace. Every point must end within the child deadline and leave no
// temporary file; a trace whose collection had ended before the exit must be in its file or
// named in a WARNING. Which of the two happens depends on the scheduler, so only the "or" is
// asserted.
//
// The child's stderr goes into the point's directory: records made late in the exit reach no
// observer any more (the observers are removed then), nor any made on a thread whose observer
// called exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include "Logger.h"
#include "libtessel/ActivityTraceInterface.h"
#include "libtessel/ActivityType.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/init.h"
#include "libtessel/libtessel.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/FakeClient.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using rocprofsim::Delivery;

constexpr const char* kOpName = "sweep_op";
// The kernels an iteration request's window holds.
constexpr int kIterationKernels = 40;

// The point's directory, made by the child of the process `parent`; the parent removes it.
fs::path dirOf(pid_t parent, const std::string& point) {
  return fs::path(testing::TempDir()) /
         ("tessel_exit_sweep_" + std::to_string(parent) + "_" + point);
}

// The path a point asks for; an on-demand request's file carries the process id besides.
fs::path traceIn(const fs::path& dir) { return dir / "trace.json"; }
fs::path stderrIn(const fs::path& dir) { return dir / "stderr.log"; }

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(dir, missing)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool hasTemporaryFile(const fs::path& dir) {
  for (const std::string& name : namesIn(dir)) {
    if (name.find(".tmp") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The trace file the child wrote, or an empty path.
fs::path traceFileIn(const fs::path& dir) {
  for (const std::string& name : namesIn(dir)) {
    if (name.rfind("trace", 0) == 0 && name.size() > 5 &&
        name.compare(name.size() - 5, 5, ".json") == 0) {
      return dir / name;
    }
  }
  return {};
}

// Whether a WARNING record of the child names its trace as not written.
bool namedInAWarning(const fs::path& dir) {
  const std::string needle = "Trace not written to '" + (dir / "trace").string();
  std::istringstream lines(textOf(stderrIn(dir)));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("WARNING:", 0) == 0 && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether the trace file is a whole trace holding the CPU operation the point handed over and,
// unless `kernels` is negative, that many kernels.
bool writtenWhole(const fs::path& dir, int kernels, std::string* why) {
  const fs::path file = traceFileIn(dir);
  if (file.empty()) {
    return false;
  }
  const nlohmann::json trace = nlohmann::json::parse(textOf(file), nullptr, false);
  if (trace.is_discarded() || !trace.contains("traceEvents")) {
    *why = "the trace file is not a whole trace";
    return false;
  }
  int ops = 0;
  int kernelsFound = 0;
  for (const auto& event : trace["traceEvents"]) {
    ops += event.value("name", "") == kOpName && event.value("ph", "") == "X" ? 1 : 0;
    kernelsFound += event.value("cat", "") == "kernel" ? 1 : 0;
  }
  if (ops == 0 || (kernels >= 0 && kernelsFound != kernels)) {
    *why = "the trace file has " + std::to_string(ops) + " " + kOpName + " and " +
           std::to_string(kernelsFound) + " kernel(s)";
    return false;
  }
  return true;
}

// --- In the child ---------------------------------------------------------------------------

std::set<ActivityType> cpuKinds() { return {ActivityType::CPU_OP}; }
std::set<ActivityType> gpuKinds() {
  return {ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL, ActivityType::CUDA_RUNTIME};
}

// A span with `ops` CPU operations, as the framework hands one over.
std::unique_ptr<CpuTraceBuffer> spanOf(int ops) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(now - 1000, now, "step", "");
  for (int i = 0; i < ops; ++i) {
    auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, kOpName);
    op->startTime = now - 1000;
    op->endTime = now;
    buffer->activities.push_back(std::move(op));
  }
  return buffer;
}

void launchKernels(int count) {
  static const void* const kernel = hipsim::registerKernel("_Z9sweep_kerv");
  for (int i = 0; i < count; ++i) {
    hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr);
  }
  hipDeviceSynchronize();
}

// Whether the caller is the first to end the process: two exits at once would run the exit
// handlers on both.
bool firstToExit() {
  static std::atomic<bool> started{false};
  return !started.exchange(true);
}

// Ends the process, or waits for the exit another thread makes.
void exitOnce() {
  if (firstToExit()) {
    std::exit(0);
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Marks, in the point's directory, that the exit came where the point meant it to.
fs::path reachedIn(const fs::path& dir) { return dir / "reached"; }

// Ends the process from the thread whose record it first hears of with this severity and text.
// Made on the heap and never destroyed: other threads' records may still reach it while the
// exit it makes runs the statics' destructors.
class ExitingObserver : public CapturingLogObserver {
 public:
  ExitingObserver(fs::path dir, LoggerOutputType severity, std::string needle)
      : dir_(std::move(dir)), severity_(severity), needle_(std::move(needle)) {}

  void write(const std::string& message, LoggerOutputType severity) override {
    // A later match returns: the exit waits for the observer's calls on other threads.
    if (severity == severity_ && message.find(needle_) != std::string::npos && firstToExit()) {
      std::ofstream(reachedIn(dir_)) << message;
      std::exit(0);
    }
  }

 private:
  const fs::path dir_;
  const LoggerOutputType severity_;
  const std::string needle_;
};

// A framework client whose stop() takes 50 ms, as one that flushes its own events does, or
// never returns.
class SlowStopClient : public FakeClient {
 public:
  void stop() override {
    stopping.store(true);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (stuck.load());
    FakeClient::stop();
  }
  std::atomic<bool> stopping{false};
  std::atomic<bool> stuck{false};
};

// What a point's child knows of its set-up.
struct Child {
  fs::path dir;
  ActivityProfilerInterface& profiler;
  SlowStopClient& client;
};

// Waits on a thread of its own until a temporary trace file appears, then ends the process.
void exitOnAnotherThreadOnceSaving(const fs::path& dir) {
  std::thread([dir] {
    while (!hasTemporaryFile(dir)) {
      std::this_thread::yield();
    }
    exitOnce();
  }).detach();
}

std::unique_ptr<ActivityTraceInterface> syncTrace(Child& c, bool gpu, int ops) {
  c.profiler.prepareTrace(gpu ? gpuKinds() : cpuKinds(), gpu ? "ROCTRACER_MAX_EVENTS=4" : "");
  c.profiler.startTrace();
  if (gpu) {
    launchKernels(10);
  }
  c.profiler.transferCpuTrace(spanOf(ops));
  return c.profiler.stopTrace();
}

// An iteration request ended by the third step() from here, with one kernel batch and the
// CPU operation in its window; `extra` is added to its configuration.
void runIterationRequest(Child& c, bool gpu, const std::string& extra) {
  c.profiler.step();
  c.profiler.scheduleTrace(
      "PROFILE_START_ITERATION=1\nACTIVITIES_WARMUP_ITERATIONS=0\n"
      "ACTIVITIES_ITERATIONS=1\nACTIVITIES_LOG_FILE=" +
      traceIn(c.dir).string() + "\n" + extra);
  c.profiler.step();
  if (gpu) {
    launchKernels(kIterationKernels);
  }
  c.profiler.transferCpuTrace(spanOf(1));
  c.profiler.step();
}

enum class Expect {
  kEnds,            // ends in time and leaves no temporary file
  kWrittenOrNamed,  // also: the trace is in its file or named in a WARNING
};

struct ExitPoint {
  std::string name;
  bool gpu = false;
  Delivery delivery = Delivery::kOnFlush;
  // Runs in the child; ends the process itself (through exitOnce), or returns and the child
  // exits.
  std::function<void(Child&)> run;
  Expect expect = Expect::kEnds;
  // The exit comes from a log observer, on the record the point names.
  bool insideObserver = false;
  // The kernels a written trace holds; any number when negative.
  int kernels = -1;
};

void PrintTo(const ExitPoint& p, std::ostream* out) { *out << p.name; }

std::vector<ExitPoint> exitPoints() {
  std::vector<ExitPoint> points;
  points.push_back({"AfterStopTrace", false, Delivery::kOnFlush,
                    [](Child& c) { syncTrace(c, false, 1); }, Expect::kEnds});
  points.push_back({"SaveOnMainWhileAWorkerExits", false, Delivery::kOnFlush,
                    [](Child& c) {
                      auto trace = syncTrace(c, false, 20000);
                      exitOnAnotherThreadOnceSaving(c.dir);
                      for (;;) {
                        trace->save(traceIn(c.dir).string());
                      }
                    },
                    Expect::kWrittenOrNamed});
  points.push_back({"SaveOnAWorkerWhileMainExits", false, Delivery::kOnFlush,
                    [](Child& c) {
                      std::shared_ptr<ActivityTraceInterface> trace = syncTrace(c, false, 20000);
                      const std::string path = traceIn(c.dir).string();
                      std::thread([trace, path] {
                        for (;;) {
                          trace->save(path);
                        }
                      }).detach();
                      while (!hasTemporaryFile(c.dir) && !fs::exists(path)) {
                        std::this_thread::yield();
                      }
                    },
                    Expect::kWrittenOrNamed});
  points.push_back({"InsideObserverAsTheSaveStarts", false, Delivery::kOnFlush,
                    [](Child& c) {
                      auto trace = syncTrace(c, false, 1);
                      [[maybe_unused]] static auto* const observer =
                          new ExitingObserver(c.dir, INFO, "Tracing to temporary file");
                      trace->save(traceIn(c.dir).string());
                    },
                    Expect::kWrittenOrNamed, true});
  points.push_back({"FromAnotherThreadDuringStopTrace", true, Delivery::kOwnThread,
                    [](Child& c) {
                      c.profiler.prepareTrace(gpuKinds(), "");
                      c.profiler.startTrace();
                      launchKernels(40);
                      c.profiler.transferCpuTrace(spanOf(1));
                      std::atomic<bool> stopping{false};
                      std::thread([&stopping] {
                        while (!stopping.load()) {
                          std::this_thread::yield();
                        }
                        exitOnce();
                      }).detach();
                      stopping.store(true);
                      c.profiler.stopTrace()->save(traceIn(c.dir).string());
                    },
                    Expect::kEnds});
  // A client whose stop() takes 50 ms: the exit comes before, during and after the collection
  // ends on its own thread.
  for (const int ms : {0, 5, 10, 20, 40, 60}) {
    for (const bool gpu : {false, true}) {
      points.push_back(
          {std::string(gpu ? "Gpu" : "Cpu") + "Exit" + std::to_string(ms) + "msAfterTheEndingStep",
           gpu, Delivery::kOwnThread,
           [ms, gpu](Child& c) {
             runIterationRequest(c, gpu, "");
             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
           },
           Expect::kWrittenOrNamed, false, gpu ? kIterationKernels : 0});
    }
  }
  // The exit waits for the collection a while only.
  points.push_back({"ExitWhileTheClientNeverStops", false, Delivery::kOnFlush,
                    [](Child& c) {
                      c.client.stuck.store(true);
                      runIterationRequest(c, false, "");
                      while (!c.client.stopping.load()) {
                        std::this_thread::yield();
                      }
                    },
                    Expect::kEnds});
  // Inside an observer, on the stop's records at the GPU row limit, in both delivery modes.
  struct Record {
    const char* name;
    LoggerOutputType severity;
    const char* text;
    bool onDemand;
  };
  const Record records[] = {
      {"SyncStopRowLimitWarning", WARNING, "Exceeded max GPU buffer count", false},
      {"SyncStopRefusedRowsWarning", WARNING, "Refused", false},
      {"OnDemandStopError", ERROR, "stopped by GPU profiler", true},
      {"OnDemandStopRefusedRowsWarning", WARNING, "Refused", true},
  };
  for (const Record& r : records) {
    for (const Delivery delivery : {Delivery::kOnFlush, Delivery::kOwnThread}) {
      points.push_back(
          {std::string("InsideObserverOn") + r.name +
               (delivery == Delivery::kOnFlush ? "DeliveredOnFlush" : "DeliveredOnItsThread"),
           true, delivery,
           [r](Child& c) {
             [[maybe_unused]] static auto* const observer =
                 new ExitingObserver(c.dir, r.severity, r.text);
             if (r.onDemand) {
               runIterationRequest(c, true, "ROCTRACER_MAX_EVENTS=4");
               // The trace is collected and written on the library's threads meanwhile.
               std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             } else {
               syncTrace(c, true, 1);
             }
           },
           // On demand, the record may come after the collection ended (while the trace is
           // written).
           r.onDemand ? Expect::kWrittenOrNamed : Expect::kEnds, true});
    }
  }
  // With no stop under way: the library's records, and the application's own.
  points.push_back({"InsideObserverWhileIdle", false, Delivery::kOnFlush,
                    [](Child& c) {
                      [[maybe_unused]] static auto* const observer =
                          new ExitingObserver(c.dir, WARNING, "application warning");
                      LOG(WARNING) << "application warning";
                    },
                    Expect::kEnds, true});
  points.push_back({"InsideObserverOnAnotherThreadWhileIdle", false, Delivery::kOnFlush,
                    [](Child& c) {
                      [[maybe_unused]] static auto* const observer =
                          new ExitingObserver(c.dir, WARNING, "application warning");
                      std::thread([] { LOG(WARNING) << "application warning"; }).join();
                    },
                    Expect::kEnds, true});
  return points;
}

class ExitSweep : public testing::TestWithParam<ExitPoint> {};

TEST_P(ExitSweep, EndsLeavesNoTemporaryFileAndKeepsOrNamesAnEndedTrace) {
  const ExitPoint& point = GetParam();
  ScopedEnv noDaemon("TESSEL_USE_DAEMON", nullptr);
  ScopedEnv gpus("SIM_GPU_COUNT", point.gpu ? "1" : nullptr);
  if (!inFreshProcess(kChildDeadline)) {
    const fs::path dir = dirOf(getpid(), point.name);
    EXPECT_FALSE(hasTemporaryFile(dir)) << testing::PrintToString(namesIn(dir));
    EXPECT_EQ(fs::exists(reachedIn(dir)), point.insideObserver) << "where the exit came from";
    if (point.expect == Expect::kWrittenOrNamed) {
      std::string why = "no trace file";
      EXPECT_TRUE(writtenWhole(dir, point.kernels, &why) || namedInAWarning(dir))
          << why << ", and no WARNING names it";
    }
    if (HasFailure()) {
      std::cerr << "The child's records:\n" << textOf(stderrIn(dir));
    }
    fs::remove_all(dir);
    return;
  }
  const fs::path dir = dirOf(getppid(), point.name);
  fs::create_directories(dir);
  const int log = ::open(stderrIn(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  ::dup2(log, STDERR_FILENO);
  // Never destroyed: the library may call it until its threads have stopped, or later.
  static auto* const client = new SlowStopClient();
  api().registerClient(client);
  if (point.gpu) {
    rocprofsim::setDelivery(point.delivery);
  }
  libtessel_init(/*cpuOnly=*/!point.gpu, /*logOnError=*/false);
  api().initProfilerIfRegistered();
  Child child{dir, *api().activityProfiler(), *client};
  point.run(child);
  exitOnce();
}

INSTANTIATE_TEST_SUITE_P(Points, ExitSweep, testing::ValuesIn(exitPoints()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace libtessel::test
