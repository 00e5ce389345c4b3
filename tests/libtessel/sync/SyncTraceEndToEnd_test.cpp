// One synchronous request through the profiler core, saved to a trace file and read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "SyncActivityProfilerHandler.h"
#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/ThreadUtil.h"
#include "support/FakeGpuProfiler.h"

namespace libtessel {
namespace {

using test::FakeCorrelation;
using test::FakeGpuProfiler;
using test::FakeGpuRecord;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixture whose tests each run a full prepare, start, stop cycle on one handler built over a fake
// GPU profiler, then save the resulting trace into a per-test directory and read it back.
class SyncTraceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and test name, so separate processes and separate tests
    // never share files; TearDown removes it along with everything the test left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("sync_e2e_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Prepares, starts, hands over two CPU operations and one kernel launched by the first,
  // and stops.
  std::unique_ptr<ActivityTraceInterface> runRequest() {
    Config config;
    // Selects the two kinds of activity this request hands over: CPU operations and concurrent
    // kernels.
    config.setSelectedActivityTypes({ActivityType::CPU_OP, ActivityType::CONCURRENT_KERNEL});
    handler_.prepareTrace(config);
    handler_.startTrace();
    const int64_t t0 = nowNs();

    auto buffer = std::make_unique<CpuTraceBuffer>();
    // The span runs 5000 ns from t0. With id 1 and 2 the operations sit at t0+1000..t0+1500 and
    // t0+2000..t0+2500, and the kernel at t0+1100..t0+1400, so every activity lies inside the
    // span.
    buffer->span = TraceSpan(t0, t0 + 5000, "step", "");
    buffer->gpuOpCount = 1;
    int32_t id = 1;
    for (const char* name : {"forward", "backward"}) {
      auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, name);
      op->id = id;
      // The device becomes the saved "pid" of each CPU event, and the resource and thread id 42
      // become its "tid", as the first test checks.
      op->device = processId();
      op->resource = 42;
      op->threadId = 42;
      op->startTime = t0 + id * 1000;
      op->endTime = t0 + id * 1000 + 500;
      ++id;
      buffer->activities.push_back(std::move(op));
    }
    profiler_.transferCpuTrace(std::move(buffer));
    // Correlation 100 ties the kernel record below to external id 1, which is the id of "forward".
    // The saved kernel shows it as "External id".
    profiler_.addCorrelation(FakeCorrelation{.correlationId = 100, .externalId = 1});
    // The kernel runs 300 ns, from t0+1100 to t0+1400, which the saved file shows as a duration of
    // 0.3. Device 0 and stream 7 become its pid and tid.
    profiler_.addGpuRecord(FakeGpuRecord{.correlationId = 100,
                                         .device = 0,
                                         .stream = 7,
                                         .start = t0 + 1100,
                                         .end = t0 + 1400,
                                         .name = "gemm"});
    // Keeps checking the clock until it has passed t0 + 5000, the span's end, so that stopTrace
    // runs only after every handed-over time.
    while (nowNs() <= t0 + 5000) {
      // the capture window must cover the activities
    }
    // The same handler serves every call, so a test may run several requests in a row, as the
    // descriptor test does 301 times.
    return handler_.stopTrace();
  }

  // Members are built in declaration order, so profiler_ exists before handler_ takes a reference
  // to it.
  std::filesystem::path dir_;
  FakeGpuProfiler profiler_;
  SyncActivityProfilerHandler handler_{profiler_};
};

// Checks the in-memory list first, in hand-over order with the GPU kernel last, and then the saved
// JSON. Events are sorted by their "ph" and "cat" fields, and a "process_labels" metadata event
// labelled "CPU" marks the CPU row.
TEST_F(SyncTraceEndToEndTest, SavedTraceHoldsTheRequestsEvents) {
  auto trace = runRequest();

  const auto& activities = *trace->activities();
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[0]->name(), "forward");
  EXPECT_EQ(activities[1]->name(), "backward");
  EXPECT_EQ(activities[2]->name(), "gemm");

  const auto path = dir_ / "trace.json";
  trace->save(path.string());
  const auto json = nlohmann::json::parse(readFile(path));

  std::vector<std::string> cpuOps;
  // These pointers into json stay valid because json is not changed while the loop runs or
  // afterwards.
  const nlohmann::json* kernel = nullptr;
  const nlohmann::json* span = nullptr;
  bool cpuRow = false;
  for (const auto& event : json.at("traceEvents")) {
    const std::string ph = event.at("ph");
    if (ph == "X" && event.at("cat") == "cpu_op") {
      cpuOps.push_back(event.at("name"));
      EXPECT_EQ(event.at("pid"), processId());
      EXPECT_EQ(event.at("tid"), 42);
    } else if (ph == "X" && event.at("cat") == "kernel") {
      kernel = &event;
    } else if (ph == "X" && event.at("cat") == "Trace") {
      span = &event;
    } else if (ph == "M" && event.at("name") == "process_labels" &&
               event.at("args").at("labels") == "CPU") {
      cpuRow = true;
    }
  }
  EXPECT_EQ(cpuOps, (std::vector<std::string>{"forward", "backward"}));
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->at("name"), "gemm");
  EXPECT_EQ(kernel->at("pid"), 0);
  EXPECT_EQ(kernel->at("tid"), 7);
  EXPECT_EQ(kernel->at("args").at("External id"), 1);
  // The 300 ns kernel, saved in microseconds: 300 / 1000 = 0.3.
  EXPECT_DOUBLE_EQ(kernel->at("dur").get<double>(), 0.3);
  ASSERT_NE(span, nullptr);
  // The saved span name gains the suffix " (0)", and its 5000 ns length is saved as 5.0.
  EXPECT_EQ(span->at("name"), "step (0)");
  EXPECT_DOUBLE_EQ(span->at("dur").get<double>(), 5.0);
  EXPECT_TRUE(cpuRow);
}

TEST_F(SyncTraceEndToEndTest, SavingTwiceWritesTheSameFile) {
  auto trace = runRequest();
  const auto path = dir_ / "trace.json";
  trace->save("file://" + path.string());
  const std::string first = readFile(path);
  std::filesystem::remove(path);
  trace->save(path.string());
  EXPECT_EQ(readFile(path), first);
  EXPECT_FALSE(first.empty());
}

// The missing parent directories make the save throw a system_error whose message starts with the
// path as given. The later save to a valid path shows that the failure left the trace usable.
TEST_F(SyncTraceEndToEndTest, FailedSaveNamesThePathAndALaterSaveWorks) {
  auto trace = runRequest();
  const std::string missing = (dir_ / "no" / "such" / "dir" / "trace.json").string();
  try {
    trace->save(missing);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to save trace to '" + missing + "'"))
        << e.what();
  }
  const auto path = dir_ / "trace.json";
  trace->save(path.string());
  EXPECT_EQ(nlohmann::json::parse(readFile(path)).at("traceEvents").size() > 0, true);
}

// CPU operations may carry any int64 times. Processing clamps at the int64 range (the sanitizer
// build stops at any overflow), an operation that ends before it starts runs to the window's end
// as unfinished, and the saved file shows each start relative to the base time and each
// duration, both clamped to 0 and the int64 range.
TEST_F(SyncTraceEndToEndTest, ExtremeCpuTimesAreClampedWithoutOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    bool finished;
  };
  // Worked example for "least to zero": the start is kMin, so ts = clamp(kMin - base) = 0, and dur
  // = clamp(0 - kMin) = clamp(2^63) = kMax. For "greatest back to least", the end moves to the
  // window's end, below kMax, so dur = clamp(end - kMax) = 0.
  const Case cases[] = {
      {"least to zero", kMin, 0, true},
      {"minus one to greatest", -1, kMax, true},
      {"greatest back to least", kMax, kMin, false},
      {"least to greatest", kMin, kMax, true},
      {"least, no length", kMin, kMin, true},
      {"greatest, no length", kMax, kMax, true},
      {"zero back to least", 0, kMin, false},
  };
  Config config;
  config.setSelectedActivityTypes({ActivityType::CPU_OP});
  handler_.prepareTrace(config);
  handler_.startTrace();
  const int64_t t0 = nowNs();
  auto buffer = std::make_unique<CpuTraceBuffer>();
  // Unlike runRequest, this stops at once without waiting for the span's end.
  buffer->span = TraceSpan(t0, t0 + 1000, "step", "");
  int32_t id = 1;
  for (const Case& c : cases) {
    auto op = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, c.name);
    op->id = id++;
    op->device = processId();
    op->resource = 42;
    op->startTime = c.start;
    op->endTime = c.end;
    buffer->activities.push_back(std::move(op));
  }
  profiler_.transferCpuTrace(std::move(buffer));
  auto trace = handler_.stopTrace();
  ASSERT_NE(trace, nullptr);
  const auto path = dir_ / "trace.json";
  trace->save(path.string());
  const std::string text = readFile(path);
  ASSERT_TRUE(nlohmann::json::accept(text)) << text;
  const auto json = nlohmann::json::parse(text);

  // The expected numbers, computed without the library's clamping.
  const auto clamp = [](__int128 v) {
    return static_cast<int64_t>(std::clamp<__int128>(v, 0, kMax));
  };
  // The base is read from the saved file, so the expected ts values follow whatever base time the
  // save chose.
  const int64_t base = json.at("baseTimeNanoseconds");
  const auto& activities = *trace->activities();
  ASSERT_EQ(activities.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Activities come back in the order they were handed over, so index i matches cases[i].
    const auto& op = dynamic_cast<const GenericTraceActivity&>(*activities[i]);
    EXPECT_EQ(op.startTime, c.start);
    if (c.finished) {
      EXPECT_EQ(op.endTime, c.end);
    } else {
      EXPECT_GE(op.endTime, t0);  // the window's end
    }
    const nlohmann::json* event = nullptr;
    for (const auto& e : json.at("traceEvents")) {
      // Case names are unique, so at most one CPU event matches each case.
      if (e.value("cat", "") == "cpu_op" && e.at("name") == c.name) {
        event = &e;
      }
    }
    ASSERT_NE(event, nullptr);
    EXPECT_DOUBLE_EQ(event->at("ts").get<double>(),
                     static_cast<double>(clamp(__int128{c.start} - base)) / 1000);
    EXPECT_DOUBLE_EQ(event->at("dur").get<double>(),
                     static_cast<double>(clamp(__int128{op.endTime} - c.start)) / 1000);
    // A missing "finished" argument reads as true, so only unfinished operations must carry
    // finished: false.
    EXPECT_EQ(event->at("args").value("finished", true), c.finished);
  }
}

// Names in `dir` that look like a temporary trace file.
std::vector<std::string> tempFilesIn(const std::filesystem::path& dir) {
  // Matches ".tmp" anywhere in a name. Every caller expects an empty list after a save, whether
  // the save succeeded or failed.
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

// Save may replace a regular file or a symlink, and replaces the link itself rather than the file
// it points to. A device, FIFO or socket makes it fail with EEXIST and a directory with EISDIR,
// and in those cases the path is left as it was.
TEST_F(SyncTraceEndToEndTest, SaveReplacesFilesAndLinksButNothingElse) {
  namespace fs = std::filesystem;
  auto trace = runRequest();
  const fs::path victim = dir_ / "victim.json";
  std::ofstream(victim) << "keep";
  // Binding creates the socket file at p, and closing the descriptor leaves that file in place.
  const auto bindSocket = [](const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence strictly less than its size.
    ASSERT_LT(p.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path&)> make;
    int error;           // 0: saved
    fs::file_type kind;  // what is at the path afterwards
    fs::path path = {};  // the test directory's "target" when empty
  };
  const Case cases[] = {
      {"character device", true,
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       EEXIST, fs::file_type::character},
      {"the null device", false, [](const fs::path&) {}, EEXIST, fs::file_type::character,
       "/dev/null"},
      {"FIFO", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EEXIST,
       fs::file_type::fifo},
      {"socket", false, bindSocket, EEXIST, fs::file_type::socket},
      {"directory", false, [](const fs::path& p) { fs::create_directory(p); }, EISDIR,
       fs::file_type::directory},
      {"symlink to a file", false, [&](const fs::path& p) { fs::create_symlink(victim, p); }, 0,
       fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "Skipping the " << c.name << " row: mknod needs root\n";
      continue;
    }
    // Rows without a path of their own build their object at "target" in the test directory, and
    // it is removed after each row so the next row starts empty.
    const fs::path target = c.path.empty() ? dir_ / "target" : c.path;
    c.make(target);
    try {
      trace->save(target.string());
      EXPECT_EQ(c.error, 0) << "no exception";
      EXPECT_TRUE(nlohmann::json::accept(readFile(target)));
    } catch (const std::system_error& e) {
      // The code must be in the generic category, so the library has to report a POSIX errno
      // value.
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category())) << e.what();
      const std::string expected = "Failed to save trace to '" + target.string() + "'" +
                                   (c.error == EEXIST ? ": not a regular file" : "");
      EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
    }
    // symlink_status does not follow links, so for the symlink row this proves that the link
    // itself was replaced by a regular file.
    EXPECT_EQ(fs::symlink_status(target).type(), c.kind);
    // No temporary file may be left beside the target, whether in the test directory or in /dev.
    EXPECT_EQ(tempFilesIn(target.parent_path()), std::vector<std::string>{});
    if (c.path.empty()) {
      fs::remove(target);
    }
  }
  // The symlink's former target still holds "keep", so saving over a link never writes through it.
  EXPECT_EQ(readFile(victim), "keep");

  // The system would take the path only up to the NUL.
  const std::string cut = (dir_ / "cut").string();
  // A path with an embedded NUL is rejected with invalid_argument, and neither "cut" nor a
  // temporary file may appear.
  EXPECT_THROW(trace->save(cut + std::string(1, '\0') + ".json"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(tempFilesIn(dir_), std::vector<std::string>{});
}

// Lowers the soft limit of open descriptors for the scope.
class ScopedDescriptorLimit {
 public:
  // Only the soft limit changes. The hard limit stays, so the destructor can restore the saved
  // values.
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The count includes the descriptor the iterator holds open while it lists the directory. Each
// call counts it the same way, so the comparisons stay even.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// An application that keeps the traces it saved: each keeps its last writer, which must hold
// nothing open, or the process runs out of descriptors.
TEST_F(SyncTraceEndToEndTest, KeptSavedTracesHoldNoDescriptors) {
  // 300 kept traces against a soft limit of baseline + 64: if each kept trace held even one
  // descriptor, saves would start failing around the 64th.
  constexpr int kKept = 300;
  const size_t baseline = openDescriptors();
  const ScopedDescriptorLimit limit(baseline + 64);
  std::vector<std::unique_ptr<ActivityTraceInterface>> kept;
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(runRequest());
    const auto path = dir_ / ("trace" + std::to_string(i) + ".json");
    ASSERT_NO_THROW(kept.back()->save(path.string())) << "save " << i;
  }
  // Equal to the baseline means no kept trace or writer left a descriptor open.
  EXPECT_EQ(openDescriptors(), baseline);

  const auto next = dir_ / "next.json";
  // One more request and save must still work, and opening the result needs a free descriptor too.
  EXPECT_NO_THROW(runRequest()->save(next.string()));
  EXPECT_TRUE(nlohmann::json::accept(readFile(next)));
  const int fd = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace libtessel
