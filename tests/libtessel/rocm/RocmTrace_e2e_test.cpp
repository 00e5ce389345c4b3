// A complete trace of simulated GPU work: HIP calls made through the runtime's ordinary
// functions inside CPU operations, collected by the tool, post-processed by the ROCm profiler
// and written by the Chrome writer, then read back with an independent JSON parser.
#include <hip/hip_runtime.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "RocmTraceFixture.h"
#include "output_json.h"

namespace libtessel::test {
namespace {

using nlohmann::json;

// The simulator is given the mangled symbol; the kernel events in the written trace are expected
// to carry kKernelName, its demangled form, as their name.
constexpr const char* kKernel = "_Z9vectorAddPfS_S_i";
constexpr const char* kKernelName = "vectorAdd(float*, float*, float*, int)";

// The bool parameter chooses whether the request enables ROCPROF_PER_THREAD_BUFFER_ENABLED, so
// each test runs once with the tracer's global buffer and once with per-thread buffers.
class RocmEndToEnd : public RocmTraceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base set-up resets the simulators and activity API first; then each test gets its own
  // directory for the trace file, so parallel or repeated runs never share a path.
  void SetUp() override {
    RocmTraceTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel_rocm_XXXXXX");
    // mkdtemp rewrites the trailing XXXXXX of the string in place, which is why it gets the
    // string's own writable buffer and why dir_ is read from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The profiler is reset before the directory goes; remove_all takes an error_code so a failed
    // removal is ignored instead of throwing out of TearDown.
    RocmTraceTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Relative trace time (us) of a wall-clock time (ns), as the writer computes it.
  static double relativeUs(int64_t ns) {
    // For example, a base of 1,000,000,000 ns and an event at 1,000,002,500 ns give 2.5 us, the
    // scale of the written "ts" values.
    return static_cast<double>(ns - ChromeTraceBaseTime::singleton().get()) / 1000.0;
  }

  std::string dir_;
};

// The framework's operations and the HIP calls each makes; device 1 runs the last kernel.
void runWorkload(const std::function<void(CpuOperation, std::function<void()>)>& op) {
  // Device 0 gets streams s1 and s2 and runs operations 1001 to 1005; only then is device 1 made
  // current, so s3 and operation 1006 belong to it. An ASSERT inside a work lambda only leaves
  // that lambda, but the failure still fails the test.
  const void* kernel = hipsim::registerKernel(kKernel);
  std::vector<float> host(1024);
  void* device = nullptr;
  hipStream_t s1 = nullptr;
  hipStream_t s2 = nullptr;
  hipStream_t s3 = nullptr;
  ASSERT_EQ(hipStreamCreate(&s1), hipSuccess);
  ASSERT_EQ(hipStreamCreate(&s2), hipSuccess);
  // The allocation gives a runtime call with no GPU work, so 1001 is checked among the runtime
  // calls but left out of the GPU work checked later.
  op({1001, "aten::empty"}, [&] { ASSERT_EQ(hipMalloc(&device, 4096), hipSuccess); });
  op({1002, "aten::copy_"}, [&] {
    ASSERT_EQ(hipMemcpyAsync(device, host.data(), 4096, hipMemcpyHostToDevice, s2), hipSuccess);
  });
  op({1003, "aten::zero_"}, [&] { ASSERT_EQ(hipMemsetAsync(device, 0, 4096, s1), hipSuccess); });
  op({1004, "aten::add"},
     [&] { ASSERT_EQ(hipLaunchKernel(kernel, dim3(4), dim3(256), nullptr, 0, s1), hipSuccess); });
  op({1005, "aten::mul"},
     [&] { ASSERT_EQ(hipLaunchKernel(kernel, dim3(8), dim3(128), nullptr, 0, s2), hipSuccess); });
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  ASSERT_EQ(hipStreamCreate(&s3), hipSuccess);
  op({1006, "aten::sub"},
     [&] { ASSERT_EQ(hipLaunchKernel(kernel, dim3(2), dim3(64), nullptr, 0, s3), hipSuccess); });
  // Work is synchronised before the streams are destroyed; s3 is destroyed while device 1 is still
  // current, then device 0 is restored for its own streams and the buffer.
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s3), hipSuccess);
  ASSERT_EQ(hipSetDevice(0), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s1), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(s2), hipSuccess);
  EXPECT_EQ(hipFree(device), hipSuccess);
}

// Keeps only complete ("X") events of one category; value() with a default skips metadata and flow
// events that lack "ph" or "cat" instead of throwing.
std::vector<json> completeEvents(const json& trace, const std::string& category) {
  std::vector<json> out;
  for (const json& event : trace["traceEvents"]) {
    if (event.value("ph", "") == "X" && event.value("cat", "") == category) {
      out.push_back(event);
    }
  }
  return out;
}

// Events without an "External id" give 0, which never equals an operation id here because they
// start at 1001.
int64_t externalId(const json& event) { return event["args"].value("External id", int64_t{0}); }

// The one event of `category` launched by CPU operation `op`.
json workOf(const json& trace, const std::string& category, int64_t op) {
  // Finding two events reports a failure and keeps the last one; finding none reports a failure
  // and returns a null json.
  json found;
  for (const json& event : completeEvents(trace, category)) {
    if (externalId(event) == op) {
      EXPECT_TRUE(found.is_null()) << "two " << category << " events of op " << op;
      found = event;
    }
  }
  EXPECT_FALSE(found.is_null()) << "no " << category << " event of op " << op;
  return found;
}

TEST_P(RocmEndToEnd, TraceLinksRuntimeCallsToGpuWorkOnNumberedStreams) {
  const bool perThread = GetParam();
  // The appended line only turns on per-thread buffers; the 500 ms duration of the default config
  // stays.
  begin(std::string(kDefaultConfig) +
        (perThread ? "\nROCPROF_PER_THREAD_BUFFER_ENABLED=true" : ""));
  runWorkload(
      [this](CpuOperation cpu, std::function<void()> work) { operation(std::move(cpu), work); });
  const std::string path = dir_ + "/trace.json";
  {
    ChromeTraceLogger writer(path);
    // The tracer is checked empty twice: after processing but before reset, and again once the
    // writer is destroyed and the file is closed.
    finish(writer, [] { EXPECT_EQ(RocprofLoggerPeer::heldItems(), 0u); });
  }
  EXPECT_EQ(RocprofLoggerPeer::heldItems(), 0u);

  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // accept() is checked first so malformed output fails as an assertion instead of parse()
  // throwing.
  ASSERT_TRUE(json::accept(text));
  const json trace = json::parse(text);

  ASSERT_TRUE(trace.contains("deviceProperties"));
  // The simulator exposes two GPUs, so the writer lists two device entries.
  EXPECT_EQ(trace["deviceProperties"].size(), 2u);

  // Runtime calls on the calling thread's row, each carrying its operation's id.
  const std::map<int64_t, std::string> calls = {
      {1001, "hipMalloc"},       {1002, "hipMemcpyAsync"},  {1003, "hipMemsetAsync"},
      {1004, "hipLaunchKernel"}, {1005, "hipLaunchKernel"}, {1006, "hipLaunchKernel"}};
  // Kept per operation so the GPU work's correlation can be compared with its call's correlation
  // further down.
  std::map<int64_t, json> runtime;
  for (const auto& [op, name] : calls) {
    SCOPED_TRACE(op);
    runtime[op] = workOf(trace, "cuda_runtime", op);
    EXPECT_EQ(runtime[op]["name"], name);
    EXPECT_EQ(runtime[op]["pid"], processId());
    EXPECT_EQ(runtime[op]["tid"], systemThreadId());
  }

  // GPU work on numbered stream rows of its GPU.
  const json copy = workOf(trace, "gpu_memcpy", 1002);
  const json memset = workOf(trace, "gpu_memset", 1003);
  const json add = workOf(trace, "kernel", 1004);
  const json mul = workOf(trace, "kernel", 1005);
  const json sub = workOf(trace, "kernel", 1006);
  EXPECT_EQ(copy["name"], "Memcpy HtoD (Host -> Device)");
  EXPECT_EQ(copy["args"]["bytes"], 4096);
  EXPECT_EQ(memset["name"], "Memset (Device)");
  EXPECT_EQ(memset["args"]["bytes"], 4096);
  for (const json* kernel : {&add, &mul, &sub}) {
    EXPECT_EQ((*kernel)["name"], kKernelName);
    EXPECT_EQ((*kernel)["args"]["kind"], "Dispatch Kernel");
  }
  EXPECT_EQ(add["args"]["grid"], json::parse("[4, 1, 1]"));
  EXPECT_EQ(add["args"]["block"], json::parse("[256, 1, 1]"));
  // The two streams of device 0 get stream rows 1 and 2; which one gets which is left open, and
  // only the pairing by stream is fixed below.
  for (const json* work : {&copy, &memset, &add, &mul}) {
    EXPECT_EQ((*work)["pid"], 0);
    EXPECT_GE((*work)["tid"], 1);
    EXPECT_LE((*work)["tid"], 2);
  }
  EXPECT_EQ(memset["tid"], add["tid"]);  // both on s1
  EXPECT_EQ(copy["tid"], mul["tid"]);    // both on s2
  EXPECT_NE(add["tid"], mul["tid"]);
  EXPECT_EQ(sub["pid"], 1);
  // s3 is the first stream seen on device 1, so it becomes row 1 there even though rows 1 and 2
  // are already taken on device 0.
  EXPECT_EQ(sub["tid"], 1);  // numbering starts again on the second GPU

  // Stream rows named after their number.
  std::set<std::pair<int64_t, int64_t>> streamRows;
  for (const json& event : trace["traceEvents"]) {
    // rfind with position 0 can only match at the start, so this is a prefix test for row names
    // beginning with "stream ".
    if (event.value("name", "") == "thread_name" &&
        event["args"].value("name", "").rfind("stream ", 0) == 0) {
      streamRows.emplace(event["pid"], event["tid"]);
    }
  }
  for (const json* work : {&copy, &memset, &add, &mul, &sub}) {
    EXPECT_EQ(streamRows.count({(*work)["pid"], (*work)["tid"]}), 1u) << (*work)["name"];
  }

  // "ac2g" arrows from each call that starts one to its GPU work.
  std::map<std::string, std::vector<json>> flows;
  // Flow events are grouped by phase: "s" where an arrow starts and "f" where it ends.
  for (const json& event : trace["traceEvents"]) {
    if (event.value("cat", "") == "ac2g") {
      flows[event["ph"]].push_back(event);
    }
  }
  // A flow matches when its id equals the event's correlation and it sits on the event's own pid
  // and tid, so an arrow must start on the call's row and end on the GPU work's row.
  const auto flowWith = [&flows](const std::string& phase, const json& event) {
    for (const json& flow : flows[phase]) {
      if (flow["id"] == event["args"]["correlation"] && flow["pid"] == event["pid"] &&
          flow["tid"] == event["tid"]) {
        return true;
      }
    }
    return false;
  };
  const std::map<int64_t, const json*> gpuWork = {
      {1002, &copy}, {1003, &memset}, {1004, &add}, {1005, &mul}, {1006, &sub}};
  for (const auto& [op, work] : gpuWork) {
    SCOPED_TRACE(op);
    EXPECT_EQ((*work)["args"]["correlation"], runtime[op]["args"]["correlation"]);
    EXPECT_TRUE(flowWith("s", runtime[op]));
    EXPECT_TRUE(flowWith("f", *work));
  }

  // Everything inside the capture window.
  const double start = relativeUs(windowStart_) - 0.001;
  const double end = relativeUs(windowEnd_) + 0.001;
  for (const char* category : {"cuda_runtime", "kernel", "gpu_memcpy", "gpu_memset"}) {
    for (const json& event : completeEvents(trace, category)) {
      SCOPED_TRACE(event.dump());
      EXPECT_GE(event["ts"].get<double>(), start);
      EXPECT_LE(event["ts"].get<double>() + event["dur"].get<double>(), end);
    }
  }
  EXPECT_TRUE(log_.messages(LoggerOutputType::ERROR).empty());
}

// A copy is drawn on the GPU that takes part in it, whichever direction it goes; one that no
// GPU takes part in gets a lane of its own (pid -1), with its stream row and its flow there.
TEST_P(RocmEndToEnd, CopiesAreDrawnOnTheGpuTheyUse) {
  // Same bool parameter as above: per-thread buffers or the global one.
  begin(std::string(kDefaultConfig) +
        (GetParam() ? "\nROCPROF_PER_THREAD_BUFFER_ENABLED=true" : ""));
  constexpr size_t kCopyBytes = 4096;
  std::vector<char> host(kCopyBytes);
  std::vector<char> otherHost(kCopyBytes);
  void* onGpu0 = nullptr;
  void* onGpu1 = nullptr;
  hipStream_t gpu1Stream = nullptr;
  ASSERT_EQ(hipMalloc(&onGpu0, kCopyBytes), hipSuccess);
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  ASSERT_EQ(hipMalloc(&onGpu1, kCopyBytes), hipSuccess);
  ASSERT_EQ(hipStreamCreate(&gpu1Stream), hipSuccess);
  // pid is the lane the copy is expected on and the device its event reports; -1 marks the copy in
  // which no GPU takes part.
  struct Row {
    int32_t op;
    std::function<hipError_t()> copy;
    int64_t pid;
    const char* name;
  };
  // Device 1 is current for each row, so 2003, a synchronous copy with no stream argument, also
  // runs there; 2004 copies from GPU 1 to GPU 0 and is expected on GPU 0.
  const std::vector<Row> rows = {
      {2001,
       [&] {
         return hipMemcpyAsync(onGpu1, host.data(), kCopyBytes, hipMemcpyHostToDevice, gpu1Stream);
       },
       1, "Memcpy HtoD (Host -> Device)"},
      {2002,
       [&] {
         return hipMemcpyAsync(host.data(), onGpu1, kCopyBytes, hipMemcpyDeviceToHost, gpu1Stream);
       },
       1, "Memcpy DtoH (Device -> Host)"},
      {2003, [&] { return hipMemcpy(host.data(), onGpu1, kCopyBytes, hipMemcpyDeviceToHost); }, 1,
       "Memcpy DtoH (Device -> Host)"},
      {2004, [&] { return hipMemcpy(onGpu0, onGpu1, kCopyBytes, hipMemcpyDeviceToDevice); }, 0,
       "Memcpy DtoD (Device -> Device)"},
      {2005,
       [&] {
         return hipMemcpyAsync(otherHost.data(), host.data(), kCopyBytes, hipMemcpyHostToHost,
                               gpu1Stream);
       },
       -1, "Memcpy HtoH (Host -> Host)"},
  };
  for (const Row& row : rows) {
    // All five copies share one operation name and differ only in their ids, which is how workOf
    // finds each one.
    operation({row.op, "aten::copy_"}, [&] { ASSERT_EQ(row.copy(), hipSuccess); });
  }
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  EXPECT_EQ(hipStreamDestroy(gpu1Stream), hipSuccess);
  EXPECT_EQ(hipFree(onGpu1), hipSuccess);
  ASSERT_EQ(hipSetDevice(0), hipSuccess);
  EXPECT_EQ(hipFree(onGpu0), hipSuccess);
  const std::string path = dir_ + "/trace.json";
  {
    ChromeTraceLogger writer(path);
    finish(writer);
  }

  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_TRUE(json::accept(text));
  const json trace = json::parse(text);
  // Here every thread_name row counts, not only "stream " rows, so the lane of pid -1 is accepted
  // whatever its row is called.
  std::set<std::pair<int64_t, int64_t>> streamRows;
  std::set<std::tuple<int64_t, int64_t, int64_t>> flowEnds;  // id, pid, tid
  for (const json& event : trace["traceEvents"]) {
    if (event.value("name", "") == "thread_name") {
      streamRows.emplace(event["pid"], event["tid"]);
    } else if (event.value("cat", "") == "ac2g" && event["ph"] == "f") {
      flowEnds.emplace(event["id"], event["pid"], event["tid"]);
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + std::string(" of op ") + std::to_string(row.op));
    const json copy = workOf(trace, "gpu_memcpy", row.op);
    EXPECT_EQ(copy["name"], row.name);
    EXPECT_EQ(copy["pid"], row.pid);
    // The event's device argument must match its lane, including -1 for the host-to-host copy.
    EXPECT_EQ(copy["args"]["device"], row.pid);
    EXPECT_EQ(streamRows.count({copy["pid"], copy["tid"]}), 1u);
    EXPECT_EQ(flowEnds.count({copy["args"]["correlation"], copy["pid"], copy["tid"]}), 1u);
  }
  // Both copies on the second GPU's stream share its first stream row; the copy without a
  // GPU is numbered on its own lane.
  EXPECT_EQ(workOf(trace, "gpu_memcpy", 2001)["tid"], 1);
  EXPECT_EQ(workOf(trace, "gpu_memcpy", 2002)["tid"], 1);
  EXPECT_EQ(workOf(trace, "gpu_memcpy", 2005)["tid"], 1);
  EXPECT_TRUE(log_.messages(LoggerOutputType::ERROR).empty());
}

// The name generator makes the instantiated tests end in Global or PerThread, after the parameter.
INSTANTIATE_TEST_SUITE_P(Buffers, RocmEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerThread" : "Global"; });

}  // namespace
}  // namespace libtessel::test
