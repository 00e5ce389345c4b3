/*
 * Tests of the simulated rocprofiler SDK running with the simulated HIP runtime. A fixture sets
 * two simulated GPUs and resets both simulators around each case. Most cases attach an
 * SdkRecorder, make HIP calls or perform operations directly, then check the enter/exit callbacks,
 * buffer records, delivery timing, snapshot lifetimes, agent queries, name tables and injected
 * failures. Buffer records wait in the SDK until a flush, a watermark crossing or the delivery
 * thread hands them over, so several cases read the pending count to see which of these did it.
 * Configuration and discovery cases run in a forked child, because configuration locks once done
 * and finalize runs only at exit.
 */
#include <hip/hip_runtime.h>
#include <rocprofiler-sdk/rocprofiler.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>
#include <sys/wait.h>
#include <unistd.h>
#include <rocprofiler-sdk/cxx/name_info.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SdkRecorder.h"
#include "support/Eventually.h"

// The tool the SDK finds by its exported entry (the test program exports its symbols).
namespace tool {
// Counts calls to the exported rocprofiler_configure below; each forked child starts from its
// parent's value, which is still zero because no case in this process configures the tool.
int configureCalls = 0;
int initializeCalls = 0;
// Write end of a pipe that finalize reports to; -1 means there is nowhere to report.
int finalizeFd = -1;
// Created by initialize; the forced-configuration case checks it is still valid after a reset.
rocprofiler_context_id_t context{};

// Returns 0 only when the context was created, so a failed creation is reported to the SDK as a
// failed initialization.
int initialize(rocprofiler_client_finalize_t, void*) {
  ++initializeCalls;
  return rocprofiler_create_context(&context) == ROCPROFILER_STATUS_SUCCESS ? 0 : 1;
}

// Writes exactly one byte per call, so the parent can count finalize runs by how many bytes the
// pipe yields.
void finalize(void*) {
  if (finalizeFd >= 0) {
    (void)!write(finalizeFd, "F", 1);
  }
}

// Size first, then the initialize and finalize hooks; no tool data is passed.
rocprofiler_tool_configure_result_t result{sizeof(result), &initialize, &finalize, nullptr};
}  // namespace tool

extern "C" rocprofiler_tool_configure_result_t* rocprofiler_configure(
    uint32_t version, const char*, uint32_t, rocprofiler_client_id_t* client) {
  ++tool::configureCalls;
  client->name = "test tool";
  // Any other version gets nullptr, so the tool takes part only when the SDK asks with exactly
  // this version; the call is counted either way.
  return version == 10500 ? &tool::result : nullptr;
}

namespace {

using rocprofsim::test::ApiEvent;
using rocprofsim::test::BufferRecord;
using rocprofsim::test::SdkRecorder;

// These pin the record layouts that the agent test reads by raw size and offset, so a header with
// a different layout fails the build instead of the reads.
static_assert(sizeof(rocprofiler_agent_v0_t) == 312);
static_assert(offsetof(rocprofiler_agent_v0_t, logical_node_type_id) == 288);
static_assert(sizeof(rocprofiler_tool_configure_result_t) == 32);

class RocprofilerSimulatorTest : public ::testing::Test {
 protected:
  // Two simulated GPUs give three agents (the CPU first) and let cases pick device 1; both
  // simulators are reset so no state survives from an earlier case.
  void SetUp() override {
    setenv("SIM_GPU_COUNT", "2", 1);
    hipsim::reset();
    rocprofsim::reset();
  }
  // Resets run in the reverse order of SetUp.
  void TearDown() override {
    rocprofsim::reset();
    hipsim::reset();
  }
};

// Keeps the events of one phase in their original order; an empty input gives an empty result.
std::vector<ApiEvent> withPhase(const std::vector<ApiEvent>& events,
                                rocprofiler_callback_phase_t phase) {
  std::vector<ApiEvent> out;
  for (const ApiEvent& e : events) {
    if (e.phase == phase) {
      out.push_back(e);
    }
  }
  return out;
}

TEST_F(RocprofilerSimulatorTest, CallsEnterAndExitOnTheCallersThreadWithNamedArguments) {
  SdkRecorder tool;
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, 4096), hipSuccess);
  char host[64] = {};
  ASSERT_EQ(hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice), hipSuccess);

  const std::vector<ApiEvent> events = tool.api();
  // Two traced calls, each giving an enter followed by an exit.
  ASSERT_EQ(events.size(), 4u);
  const std::uint64_t self = rocprofsim::test::currentThreadId();
  for (std::size_t call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const ApiEvent& enter = events[2 * call];
    const ApiEvent& exit = events[2 * call + 1];
    EXPECT_EQ(enter.phase, ROCPROFILER_CALLBACK_PHASE_ENTER);
    EXPECT_EQ(exit.phase, ROCPROFILER_CALLBACK_PHASE_EXIT);
    EXPECT_EQ(enter.threadId, self);
    EXPECT_EQ(exit.threadId, self);
    EXPECT_EQ(enter.correlation, exit.correlation);
    EXPECT_EQ(enter.userData, 0u);
    // Enter sees 0 because nothing has written the user data yet; at exit the expected value is
    // correlation * 10 + 7, so correlation 3 gives 37.
    EXPECT_EQ(exit.userData, enter.correlation * 10 + 7) << "user data travels from enter to exit";
  }
  EXPECT_EQ(events[0].op, rocprofsim::kHipMalloc);
  EXPECT_EQ(events[2].op, rocprofsim::kHipMemcpy);
  // Correlation ids grow with the order of the calls.
  EXPECT_LT(events[0].correlation, events[2].correlation);

  // Pointer arguments offer the address of the pointer variable itself.
  const auto& malloc = events[1].args;
  ASSERT_TRUE(malloc.count("ptr") && malloc.count("size"));
  // For hipMalloc's ptr argument the value is &device, the address of the out-pointer, not the
  // allocation it receives.
  EXPECT_EQ(malloc.at("ptr").second, reinterpret_cast<std::uint64_t>(&device));
  EXPECT_EQ(malloc.at("size").second, 4096u);
  EXPECT_EQ(malloc.at("size").first, "4096");

  const auto& copy = events[3].args;
  EXPECT_EQ(copy.at("dst").second, reinterpret_cast<std::uint64_t>(device));
  EXPECT_EQ(copy.at("src").second, reinterpret_cast<std::uint64_t>(host));
  EXPECT_EQ(copy.at("sizeBytes").second, sizeof(host));
  // Only the low 32 bits are compared, because the upper half of the 64-bit value is not part of
  // the argument.
  EXPECT_EQ(copy.at("kind").second & 0xffffffffu, 1u);
  EXPECT_EQ(copy.at("kind").first, "hipMemcpyHostToDevice");
}

// The exit payload carries the call's return value, failures included; enter carries 0.
TEST_F(RocprofilerSimulatorTest, ExitCarriesTheCallsReturnValue) {
  SdkRecorder tool;
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, 4096), hipSuccess);
  char host[64] = {};
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // Two calls that succeed and two that fail: one through a bad device index and one through
  // perform with a forced status.
  const Case cases[] = {
      {"copy", [&] { return hipMemcpy(device, host, sizeof(host), hipMemcpyHostToDevice); }},
      {"copy from null", [&] { return hipMemcpy(device, nullptr, 8, hipMemcpyHostToDevice); }},
      {"bad device", [] { return hipSetDevice(99); }},
      {"performed",
       [] {
         rocprofsim::perform(rocprofsim::kHipMemcpy, {}, {}, hipErrorOutOfMemory);
         // perform is given hipErrorOutOfMemory as the status to report, and the lambda returns
         // the same value, so it becomes the status the exit event must carry.
         return static_cast<int>(hipErrorOutOfMemory);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = tool.api().size();
    const int status = c.call();
    const std::vector<ApiEvent> events = tool.api();
    // Every case, failed ones included, adds exactly one enter and one exit.
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].result, 0);
    EXPECT_EQ(events[before + 1].result, status);
  }
  // At least one case failed, so the last error is no longer hipSuccess.
  EXPECT_NE(hipGetLastError(), hipSuccess);
}

TEST_F(RocprofilerSimulatorTest, OnlyListedOperationsReachTheCallback) {
  // The recorder lists only hipFree, so the hipMalloc call gives no events.
  SdkRecorder tool({rocprofsim::kHipFree});
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, 16), hipSuccess);
  ASSERT_EQ(hipFree(device), hipSuccess);
  EXPECT_EQ(hipFree(device), hipErrorInvalidDevicePointer) << "a freed address is refused";
  const std::vector<ApiEvent> events = tool.api();
  // Both hipFree calls are traced, including the second one that fails: four events in all.
  ASSERT_EQ(events.size(), 4u);
  for (const ApiEvent& e : events) {
    EXPECT_EQ(e.op, rocprofsim::kHipFree);
  }
}

TEST_F(RocprofilerSimulatorTest, GpuWorkCarriesTheCallsCorrelationId) {
  const void* kernel = hipsim::registerKernel("_Z6scalePfi");
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hipMalloc(&a, 1 << 20), hipSuccess);
  ASSERT_EQ(hipMalloc(&b, 1 << 20), hipSuccess);
  // Splits each device-to-device copy into three dispatches, which the split copy case expects.
  hipsim::setDeviceCopyDispatches(3);
  std::vector<char> host(256);

  struct Case {
    const char* name;
    std::function<hipError_t()> call;
    std::uint32_t kind;  // of the buffer records
    std::size_t records;
  };
  const Case cases[] = {
      {"launch", [&] { return hipLaunchKernel(kernel, dim3(4, 2), dim3(64), nullptr, 0, stream); },
       ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, 1},
      {"memset", [&] { return hipMemsetAsync(a, 0, 4096, stream); },
       ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, 1},
      {"host to device copy",
       [&] { return hipMemcpy(a, host.data(), host.size(), hipMemcpyHostToDevice); },
       ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, 1},
      {"split device copy", [&] { return hipMemcpyAsync(b, a, 1 << 20, hipMemcpyDefault, stream); },
       ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder per case, so the case's records and dispatch announcements are the only
    // ones it sees.
    SdkRecorder tool;
    ASSERT_EQ(c.call(), hipSuccess);
    const std::vector<ApiEvent> enters = withPhase(tool.api(), ROCPROFILER_CALLBACK_PHASE_ENTER);
    // A single call per case, so a single enter, whose correlation id every record must carry.
    ASSERT_EQ(enters.size(), 1u);
    const std::uint64_t id = enters[0].correlation;
    // Far below the buffer's watermark: only a flush delivers them.
    ASSERT_EQ(rocprofsim::counters().recordsPending, c.records) << "records wait for a flush";
    EXPECT_TRUE(tool.records().empty());
    ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
    const std::vector<BufferRecord> records = tool.records();
    ASSERT_EQ(records.size(), c.records);
    std::set<std::uint64_t> dispatchIds;
    for (const BufferRecord& r : records) {
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.correlation, id);
      EXPECT_GT(r.begin, enters[0].time) << "device time starts after the call's enter";
      EXPECT_LT(r.begin, r.end);
      if (r.kind == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH) {
        EXPECT_EQ(r.op, ROCPROFILER_KERNEL_DISPATCH_ENQUEUE);
        EXPECT_EQ(r.agent, rocprofsim::agentId(1));
        EXPECT_EQ(r.queue, hipsim::queueId(stream, 1));
        dispatchIds.insert(r.dispatchId);
      }
    }
    // Every dispatch was announced at enqueue, before its record existed.
    const auto dispatches = tool.dispatches();
    ASSERT_EQ(dispatches.size(), dispatchIds.size());
    for (std::size_t i = 0; i < dispatches.size(); ++i) {
      EXPECT_EQ(dispatches[i].correlation, id);
      EXPECT_TRUE(dispatchIds.count(dispatches[i].dispatchId));
      // The i-th dispatch announcement saw i records pending, since earlier records of the same
      // call were already waiting and its own did not yet exist.
      EXPECT_EQ(dispatches[i].pendingAtEnqueue, i);
    }
    // Clears the pending records and counters for the next case; the copy split is set again
    // straight after, for the case that needs it.
    rocprofsim::reset();
    hipsim::setDeviceCopyDispatches(3);
  }
}

TEST_F(RocprofilerSimulatorTest, RecordsDescribeTheirKernelQueueAndAgents) {
  const void* kernel = hipsim::registerKernel("_Z4axpyPff");
  SdkRecorder tool;
  // Grid (4, 2, 1) of 64-thread blocks, so the record's grid is 4 * 64 = 256 by 2 work-items.
  ASSERT_EQ(hipLaunchKernel(kernel, dim3(4, 2, 1), dim3(64, 1, 1), nullptr, 128, nullptr),
            hipSuccess);
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, 100), hipSuccess);
  int host = 0;
  // A hipMemcpyDefault copy into host memory is recorded as device to host, with GPU 0 as source
  // and the CPU agent, agentId(-1), as destination.
  ASSERT_EQ(hipMemcpy(&host, device, sizeof(host), hipMemcpyDefault), hipSuccess);
  ASSERT_EQ(hipMemcpy(&host, &host, sizeof(host), hipMemcpyHostToHost), hipSuccess);
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);

  const std::vector<BufferRecord> records = tool.records();
  // A kernel dispatch and two copies; hipMalloc adds no buffer record.
  ASSERT_EQ(records.size(), 3u);
  const BufferRecord& dispatch = records[0];
  EXPECT_EQ(dispatch.kernelId, hipsim::kernelId(kernel).value());
  EXPECT_EQ(dispatch.agent, rocprofsim::agentId(0));
  EXPECT_EQ(dispatch.queue, hipsim::queueId(nullptr, 0)) << "the null stream has its own queue";
  EXPECT_NE(dispatch.queue, 0u);
  EXPECT_EQ(dispatch.grid.x, 256u) << "grid sizes are in work-items";
  EXPECT_EQ(dispatch.grid.y, 2u);
  EXPECT_EQ(dispatch.workgroup.x, 64u);

  EXPECT_EQ(records[1].op, ROCPROFILER_MEMORY_COPY_DEVICE_TO_HOST);
  EXPECT_EQ(records[1].srcAgent, rocprofsim::agentId(0));
  EXPECT_EQ(records[1].agent, rocprofsim::agentId(-1));
  EXPECT_EQ(records[1].bytes, sizeof(host));
  EXPECT_EQ(records[2].op, ROCPROFILER_MEMORY_COPY_HOST_TO_HOST);

  EXPECT_EQ(tool.kernels().at(dispatch.kernelId), "_Z4axpyPff")
      << "a kernel registered before the context started is reported at start";
}

TEST_F(RocprofilerSimulatorTest, KernelRegistrationsReachRunningCodeObjectServices) {
  // The second argument false leaves this recorder's context stopped, so it must receive no kernel
  // registrations.
  SdkRecorder stopped({}, false);
  SdkRecorder running;
  const void* kernel = hipsim::registerKernel("_Z10registeredv");
  const std::uint64_t id = hipsim::kernelId(kernel).value();
  EXPECT_EQ(running.kernels().at(id), "_Z10registeredv");
  EXPECT_EQ(stopped.kernels().count(id), 0u);
  // Registering a name again returns the address it already has, so the kernel id stays the same
  // too.
  EXPECT_EQ(hipsim::registerKernel("_Z10registeredv"), kernel) << "one address per name";
}

// Snapshots replaced while a call is under way stay until it ends; every other replaced
// snapshot is freed when the next one is published, however many start/stop cycles run.
TEST_F(RocprofilerSimulatorTest, ReplacedSnapshotsAreFreedOnceNoCallCanReadThem) {
  SdkRecorder tool({rocprofsim::kHipLaunchKernel});
  const void* kernel = hipsim::registerKernel("_Z6cyclesv");
  const auto launch = [kernel] {
    ASSERT_EQ(hipLaunchKernel(kernel, dim3(1), dim3(64), nullptr, 0, nullptr), hipSuccess);
  };
  // Each stop and each start replaces the snapshot that calls read; only launches made while
  // started are traced, 200 of them.
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_EQ(rocprofiler_stop_context(tool.context()), ROCPROFILER_STATUS_SUCCESS);
    launch();
    ASSERT_EQ(rocprofiler_start_context(tool.context()), ROCPROFILER_STATUS_SUCCESS);
    launch();
  }
  // No call is under way, so every replaced snapshot has been freed and just the current one
  // remains.
  EXPECT_EQ(rocprofsim::liveSnapshots(), 1u);
  EXPECT_EQ(withPhase(tool.api(), ROCPROFILER_CALLBACK_PHASE_EXIT).size(), 200u);

  // A callback inside a call stops and starts the tool's context ten times.
  struct Cycler {
    rocprofiler_context_id_t context;
    std::size_t liveInside = 0;
  } cycler{tool.context()};
  rocprofiler_context_id_t context{};
  ASSERT_EQ(rocprofiler_create_context(&context), ROCPROFILER_STATUS_SUCCESS);
  // A second context whose callback fires on the enter of each hipLaunchKernel.
  const rocprofiler_tracing_operation_t ops[] = {rocprofsim::kHipLaunchKernel};
  ASSERT_EQ(
      rocprofiler_configure_callback_tracing_service(
          context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, ops, 1,
          [](rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t*, void* data) {
            auto& c = *static_cast<Cycler*>(data);
            if (record.phase != ROCPROFILER_CALLBACK_PHASE_ENTER) {
              return;
            }
            // Ten stops and ten starts publish twenty snapshots while the launch still holds its
            // own, so the count inside is 1 + 20 = 21.
            for (int i = 0; i < 10; ++i) {
              rocprofiler_stop_context(c.context);
              rocprofiler_start_context(c.context);
            }
            c.liveInside = rocprofsim::liveSnapshots();
          },
          &cycler),
      ROCPROFILER_STATUS_SUCCESS);
  ASSERT_EQ(rocprofiler_start_context(context), ROCPROFILER_STATUS_SUCCESS);
  // Starting the second context published a new snapshot and freed the one it replaced.
  EXPECT_EQ(rocprofsim::liveSnapshots(), 1u);
  launch();
  EXPECT_EQ(cycler.liveInside, 21u) << "the call's own snapshot and the twenty after it";
  // Stopping publishes once more with no call under way, which frees the twenty held back during
  // the launch.
  ASSERT_EQ(rocprofiler_stop_context(context), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(rocprofsim::liveSnapshots(), 1u);
}

TEST_F(RocprofilerSimulatorTest, CallsBeforeStartOrWithoutToolAreNotTraced) {
  // Created but not started, so the hipMalloc before the start is not traced.
  SdkRecorder tool({}, false);
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, 8), hipSuccess);
  EXPECT_TRUE(tool.api().empty());
  ASSERT_EQ(rocprofiler_start_context(tool.context()), ROCPROFILER_STATUS_SUCCESS);
  ASSERT_EQ(hipFree(device), hipSuccess);
  EXPECT_EQ(tool.api().size(), 2u);
  ASSERT_EQ(rocprofiler_stop_context(tool.context()), ROCPROFILER_STATUS_SUCCESS);
  // The second stop is refused with status 2 and leaves the context stopped; the hipMalloc after
  // it adds no events.
  EXPECT_EQ(rocprofiler_stop_context(tool.context()), 2) << "stopping a stopped context answers 2";
  ASSERT_EQ(hipMalloc(&device, 8), hipSuccess);
  EXPECT_EQ(tool.api().size(), 2u);
}

TEST_F(RocprofilerSimulatorTest, PerformedOperationsOfferTheirNamedArguments) {
  SdkRecorder tool;
  // perform returns the correlation id it gives the operation, which its GPU work's records must
  // carry; 0 would mean no id.
  const std::uint64_t id = rocprofsim::perform(
      rocprofsim::kHipMemset3D,
      {rocprofsim::Arg::extent("extent", 4, 3, 2), rocprofsim::Arg::u64("count", 10),
       rocprofsim::Arg::dim3("numBlocks", 7, 8, 9), rocprofsim::Arg::pointer("dst", &tool)},
      {rocprofsim::GpuWork::kernel(1, 0, {1, 1, 1}, {64, 1, 1}),
       rocprofsim::GpuWork::copy(0, ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE, 32)});
  ASSERT_NE(id, 0u);
  const auto exits = withPhase(tool.api(), ROCPROFILER_CALLBACK_PHASE_EXIT);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].op, rocprofsim::kHipMemset3D);
  EXPECT_EQ(exits[0].args.at("extent").first, "{4, 3, 2}");
  // An extent's value is its first member, 4; the text shows all three.
  EXPECT_EQ(exits[0].args.at("extent").second, 4u);
  // A dim3 value packs x into the low 32 bits and y into the high 32 bits; z, 9, does not fit and
  // appears only in the text.
  EXPECT_EQ(exits[0].args.at("numBlocks").second, 7u | (std::uint64_t{8} << 32));
  EXPECT_EQ(exits[0].args.at("dst").second, reinterpret_cast<std::uint64_t>(&tool));
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  const auto records = tool.records();
  // One record for the kernel on GPU 1 and one for the device-to-device copy, in the order given
  // to perform.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].correlation, id);
  EXPECT_EQ(records[0].agent, rocprofsim::agentId(1));
  EXPECT_EQ(records[1].correlation, id);
  EXPECT_EQ(records[1].op, ROCPROFILER_MEMORY_COPY_DEVICE_TO_DEVICE);
}

// A performed operation hands a tool each argument at its declared width, with nothing
// readable after it: a tool reading a 32-bit argument as 64 bits faults in every build
// instead of finding the right value in padding.
TEST_F(RocprofilerSimulatorTest, PerformedArgumentsEndAtTheirDeclaredWidth) {
  struct Reader {
    std::size_t width;
    std::uint64_t kind = 0;
  };
  // Traces HIP API calls into a new context whose callback copies `width` bytes of the argument
  // named kind into the reader.
  const auto performReading = [](Reader& reader) {
    rocprofiler_context_id_t context{};
    ASSERT_EQ(rocprofiler_create_context(&context), ROCPROFILER_STATUS_SUCCESS);
    const auto onApi = [](rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t*,
                          void* data) {
      rocprofiler_iterate_callback_tracing_kind_operation_args(
          record,
          [](rocprofiler_callback_tracing_kind_t, rocprofiler_tracing_operation_t, uint32_t,
             const void* const value, int32_t, const char*, const char* name, const char*, int32_t,
             void* data) -> int {
            auto& r = *static_cast<Reader*>(data);
            if (std::string(name) == "kind") {
              // Copies exactly r.width bytes from the argument's storage; with width 8 the read
              // runs past the 4 bytes of a u32 argument.
              std::memcpy(&r.kind, value, r.width);
            }
            return 0;
          },
          1, data);
    };
    ASSERT_EQ(
        rocprofiler_configure_callback_tracing_service(
            context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, onApi, &reader),
        ROCPROFILER_STATUS_SUCCESS);
    ASSERT_EQ(rocprofiler_start_context(context), ROCPROFILER_STATUS_SUCCESS);
    rocprofsim::perform(rocprofsim::kHipMemcpyAsync,
                        {rocprofsim::Arg::u64("sizeBytes", 8), rocprofsim::Arg::u32("kind", 2),
                         rocprofsim::Arg::stream("stream", nullptr)});
  };
  // Reads 4 bytes, the width the kind argument was declared with, and gets its value, 2.
  Reader narrow{4};
  performReading(narrow);
  EXPECT_EQ(narrow.kind, 2u);
  // The 8-byte read must kill the process; the empty pattern accepts any death message.
  EXPECT_DEATH(
      {
        Reader wide{8};
        performReading(wide);
      },
      "");
}

TEST_F(RocprofilerSimulatorTest, FlushDeliversInBatchesLateOrNever) {
  SdkRecorder tool;
  const auto launchMany = [](int n) {
    for (int i = 0; i < n; ++i) {
      rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                          {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {1, 1, 1})});
    }
  };
  // 100 records stay below the buffer's watermark: the flush alone delivers them.
  launchMany(100);
  // No callback yet: 100 records stay below the watermark and the default mode delivers only on
  // flush.
  EXPECT_EQ(rocprofsim::counters().bufferCallbacks, 0u);
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(tool.records().size(), 100u);
  // With at most 64 records per callback, 100 records take two callbacks, 64 then 36.
  EXPECT_EQ(rocprofsim::counters().bufferCallbacks, 2u) << "at most 64 records per callback";

  // Delivery on flush, but the next two flushes hand nothing over; the third delivers.
  rocprofsim::setDelivery(rocprofsim::Delivery::kOnFlush, 2);
  launchMany(3);
  for (int flush = 0; flush < 2; ++flush) {
    ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
    EXPECT_EQ(tool.records().size(), 100u) << "held back by flush " << flush;
  }
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(tool.records().size(), 103u);

  // Records made from here on are lost rather than delivered.
  rocprofsim::setDelivery(rocprofsim::Delivery::kNever);
  launchMany(4);
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(tool.records().size(), 103u);
  // Dispatch announcements still come for every launch: 100 + 3 + 4 = 107, while only 103 records
  // arrived.
  EXPECT_EQ(tool.dispatches().size(), 107u) << "lost records were still enqueued";
  EXPECT_EQ(rocprofsim::counters().recordsLost, 4u);
  // Lost records do not count as pending, so nothing is left waiting.
  EXPECT_EQ(rocprofsim::counters().recordsPending, 0u);
}

TEST_F(RocprofilerSimulatorTest, OwnThreadDeliversRecordsAndFlushWaitsForIt) {
  SdkRecorder tool;
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  for (int i = 0; i < 10; ++i) {
    rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                        {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {1, 1, 1})});
  }
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  const std::vector<BufferRecord> records = tool.records();
  ASSERT_EQ(records.size(), 10u);
  for (const BufferRecord& r : records) {
    // Each record was delivered on a thread other than the test's, the SDK's delivery thread.
    EXPECT_NE(r.deliveryThread, rocprofsim::test::currentThreadId());
  }
}

// The records of a kernel dispatch that a recorder's buffer (256 KiB, watermark 128 KiB) holds
// before they pass its watermark.
constexpr std::size_t kRecordBytes = sizeof(rocprofiler_record_header_t) +
                                     sizeof(rocprofiler_buffer_tracing_kernel_dispatch_record_t);
// Rounds up, so this is the smallest record count whose bytes reach 0x20000; with a hypothetical
// 100-byte record it would be (131072 + 99) / 100 = 1311.
constexpr std::size_t kWatermarkRecords = (0x20000 + kRecordBytes - 1) / kRecordBytes;

// Performs n kernel launches directly, each giving one dispatch record; n of 0 does nothing.
void launchKernels(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                        {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {1, 1, 1})});
  }
}

// A tool that never flushes receives its records during a long run once they pass its buffer's
// watermark, in both delivering modes. On flush, the buffer never holds more than the watermark;
// the delivery thread keeps up as it can.
TEST_F(RocprofilerSimulatorTest, RecordsPastTheWatermarkArriveWithoutAFlush) {
  struct Row {
    const char* name;
    rocprofsim::Delivery delivery;
    bool heldToTheWatermark;
  };
  const Row rows[] = {{"on flush", rocprofsim::Delivery::kOnFlush, true},
                      {"own thread", rocprofsim::Delivery::kOwnThread, false}};
  // Twenty watermarks' worth of records, enough to cross the watermark many times in each mode.
  constexpr std::size_t kRun = 20 * kWatermarkRecords;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row with no pending records and default counters, so its counts are its own.
    rocprofsim::reset();
    SdkRecorder tool;
    rocprofsim::setDelivery(row.delivery);
    std::size_t mostPending = 0;
    for (std::size_t i = 0; i < kRun; ++i) {
      launchKernels(1);
      // Only the on-flush row is measured: there the record reaching the watermark delivers before
      // the count is read, so pending peaks at kWatermarkRecords - 1, while the delivery thread's
      // progress depends on timing.
      if (row.heldToTheWatermark) {
        mostPending = std::max<std::size_t>(mostPending, rocprofsim::counters().recordsPending);
      }
    }
    // Polls because the delivery thread may still be handing records over after the loop ends.
    EXPECT_TRUE(libtessel::test::eventually([&] { return tool.records().size() == kRun; }))
        << tool.records().size() << " of " << kRun;
    EXPECT_LT(mostPending, kWatermarkRecords);
    // No flush was called by the test or on its behalf, so watermark delivery alone brought every
    // record.
    EXPECT_EQ(rocprofsim::callCount("rocprofiler_flush_buffer"), 0u);
  }
}

// Delivery on flush: the record that takes the buffer to its watermark hands over all it holds,
// on the thread that made it; none before.
TEST_F(RocprofilerSimulatorTest, WatermarkDeliversOnTheThreadThatReachesIt) {
  SdkRecorder tool;
  // One record short of the watermark: nothing is delivered and all of them wait.
  launchKernels(kWatermarkRecords - 1);
  EXPECT_TRUE(tool.records().empty());
  EXPECT_EQ(rocprofsim::counters().recordsPending, kWatermarkRecords - 1);
  // This record reaches the watermark and hands all kWatermarkRecords records over on this thread.
  launchKernels(1);
  const std::vector<BufferRecord> records = tool.records();
  ASSERT_EQ(records.size(), kWatermarkRecords);
  for (const BufferRecord& r : records) {
    EXPECT_EQ(r.deliveryThread, rocprofsim::test::currentThreadId());
  }
  EXPECT_EQ(rocprofsim::counters().recordsPending, 0u);
  // Delivered in batches of at most 64, so the callback count is the record count divided by 64,
  // rounded up.
  EXPECT_EQ(rocprofsim::counters().bufferCallbacks, (kWatermarkRecords + 63) / 64);
}

// A flush while another thread's watermark delivery is under way (a slow one) returns only once
// those records are handed over: a tool that flushes at its stop then has every earlier record.
TEST_F(RocprofilerSimulatorTest, FlushWaitsForAWatermarkDeliveryOfAnotherThread) {
  SdkRecorder tool;
  launchKernels(kWatermarkRecords - 1);
  // Each delivery now waits 200 ms before handing records to the tool, keeping the reaching
  // thread's delivery under way while the flush runs.
  rocprofsim::setDeliveryDelay(std::chrono::milliseconds(200));
  // The record added on this thread reaches the watermark and starts a delivery there.
  std::thread reaching([] { launchKernels(1); });
  // The delivery has taken the records and waits before it hands them over.
  ASSERT_TRUE(
      libtessel::test::eventually([] { return rocprofsim::counters().recordsPending == 0; }));
  // The flush finds nothing pending but must wait for the delivery already under way, so every
  // record is there when it returns.
  ASSERT_EQ(rocprofiler_flush_buffer(tool.buffer()), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(tool.records().size(), kWatermarkRecords);
  reaching.join();
}

TEST_F(RocprofilerSimulatorTest, InjectedFailuresHitTheNamedFunctionAtItsNthCall) {
  // Makes only the second call to rocprofiler_create_context fail, with the given status; the
  // calls before and after it succeed.
  rocprofsim::failCall("rocprofiler_create_context", 2, ROCPROFILER_STATUS_ERROR_NOT_AVAILABLE);
  rocprofiler_context_id_t ids[3] = {};
  EXPECT_EQ(rocprofiler_create_context(&ids[0]), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(rocprofiler_create_context(&ids[1]), ROCPROFILER_STATUS_ERROR_NOT_AVAILABLE);
  // The failed call did not write its output, which keeps its zero value.
  EXPECT_EQ(ids[1].handle, 0u) << "a failed call does nothing";
  EXPECT_EQ(rocprofiler_create_context(&ids[2]), ROCPROFILER_STATUS_SUCCESS);
  // Failed calls are counted too: three calls in all.
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_create_context"), 3u);

  int valid = -1;
  EXPECT_EQ(rocprofiler_context_is_valid(ids[0], &valid), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(rocprofiler_start_context(rocprofiler_context_id_t{999}),
            ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND);

  ASSERT_NE(rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR), nullptr);
  rocprofsim::setNullStatusStrings(true);
  // The switch makes every status string come back null, for testing callers that must handle
  // that.
  EXPECT_EQ(rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR), nullptr);

  rocprofsim::reset();
  // A reset clears call counts, contexts created outside a tool and the null-strings switch.
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_create_context"), 0u);
  EXPECT_EQ(rocprofiler_context_is_valid(ids[0], &valid),
            ROCPROFILER_STATUS_ERROR_CONTEXT_NOT_FOUND)
      << "reset destroys contexts made outside a tool";
  EXPECT_NE(rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR), nullptr);
}

// Agent callback whose data is a pair: it stores the version it was called with and appends a copy
// of each agent read as a version-0 record.
rocprofiler_status_t collectAgents(rocprofiler_agent_version_t version, const void** agents,
                                   size_t count, void* data) {
  auto* out = static_cast<std::pair<int, std::vector<rocprofiler_agent_v0_t>>*>(data);
  out->first = version;
  for (size_t i = 0; i < count; ++i) {
    out->second.push_back(*static_cast<const rocprofiler_agent_v0_t*>(agents[i]));
  }
  return ROCPROFILER_STATUS_SUCCESS;
}

TEST_F(RocprofilerSimulatorTest, AgentsAreTheCpuThenOneGpuPerSimulatedDevice) {
  std::pair<int, std::vector<rocprofiler_agent_v0_t>> got;
  ASSERT_EQ(rocprofiler_query_available_agents(ROCPROFILER_AGENT_INFO_VERSION_0, collectAgents,
                                               sizeof(rocprofiler_agent_t), &got),
            ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(got.first, ROCPROFILER_AGENT_INFO_VERSION_0);
  // The CPU agent and one GPU per simulated device: 1 + 2 = 3.
  ASSERT_EQ(got.second.size(), 3u);
  EXPECT_EQ(got.second[0].type, ROCPROFILER_AGENT_TYPE_CPU);
  std::set<std::uint64_t> ids;
  for (int gpu = 0; gpu < 2; ++gpu) {
    const rocprofiler_agent_v0_t& agent = got.second[gpu + 1];
    EXPECT_EQ(agent.type, ROCPROFILER_AGENT_TYPE_GPU);
    EXPECT_EQ(agent.size, 312u);
    std::int32_t index = -1;
    // Reads the logical node type id at its raw offset, pinned above, rather than by member name,
    // so the layout itself is checked.
    std::memcpy(&index, reinterpret_cast<const char*>(&agent) + 288, sizeof(index));
    EXPECT_EQ(index, gpu);
    EXPECT_EQ(agent.id.handle, rocprofsim::agentId(gpu));
    ids.insert(agent.id.handle);
  }
  ids.insert(got.second[0].id.handle);
  // Three distinct handles, so the CPU agent's id differs from both GPUs'.
  EXPECT_EQ(ids.size(), 3u);

  // A record size other than sizeof(rocprofiler_agent_t) is refused as an incompatible ABI.
  EXPECT_EQ(rocprofiler_query_available_agents(ROCPROFILER_AGENT_INFO_VERSION_0, collectAgents, 100,
                                               &got),
            ROCPROFILER_STATUS_ERROR_INCOMPATIBLE_ABI);

  // The callback now reports the last version number, yet the records it gets keep the version-0
  // layout.
  rocprofsim::setAgentRecordVersion(ROCPROFILER_AGENT_INFO_VERSION_LAST);
  got = {};
  ASSERT_EQ(rocprofiler_query_available_agents(ROCPROFILER_AGENT_INFO_VERSION_0, collectAgents,
                                               sizeof(rocprofiler_agent_t), &got),
            ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(got.first, ROCPROFILER_AGENT_INFO_VERSION_LAST);
  EXPECT_EQ(got.second.size(), 3u) << "the records themselves stay version-0 records";

  // Replaces the agent list with GPU 1's record alone.
  rocprofsim::setAgents(std::vector<rocprofiler_agent_v0_t>{got.second[2]});
  EXPECT_EQ(rocprofsim::agents().size(), 1u);
  EXPECT_EQ(rocprofsim::agentId(-1), 0u) << "no CPU agent in this list";
}

TEST_F(RocprofilerSimulatorTest, AnErrorOfTheAgentCallbackBecomesAStatus) {
  const auto throwing = [](rocprofiler_agent_version_t, const void**, size_t,
                           void*) -> rocprofiler_status_t {
    throw std::runtime_error("unexpected rocprofiler agent version");
  };
  // An exception thrown by the callback does not leave the query; the query returns
  // ROCPROFILER_STATUS_ERROR instead.
  EXPECT_EQ(rocprofiler_query_available_agents(ROCPROFILER_AGENT_INFO_VERSION_0, throwing,
                                               sizeof(rocprofiler_agent_t), nullptr),
            ROCPROFILER_STATUS_ERROR);
  const auto refusing = [](rocprofiler_agent_version_t, const void**, size_t,
                           void*) -> rocprofiler_status_t {
    return ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT;
  };
  // A status returned by the callback itself is passed through unchanged.
  EXPECT_EQ(rocprofiler_query_available_agents(ROCPROFILER_AGENT_INFO_VERSION_0, refusing,
                                               sizeof(rocprofiler_agent_t), nullptr),
            ROCPROFILER_STATUS_ERROR_INVALID_ARGUMENT);
}

// True when op is one of the listed single ids or falls in one of the three inclusive ranges, all
// bounds included.
bool inAnyRange(int op) {
  const std::set<int> singles = {84,  85,  90,  166, 211, 212, 214, 215,
                                 306, 307, 308, 388, 389, 418, 419};
  return singles.count(op) || (op >= 259 && op <= 299) || (op >= 390 && op <= 410) ||
         (op >= 478 && op <= 483);
}

TEST_F(RocprofilerSimulatorTest, HipOperationTableFitsTheTracersRanges) {
  const auto names = rocprofiler::sdk::get_callback_tracing_names();
  const auto& hip = names.at(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API);
  EXPECT_EQ(hip.name, "HIP_RUNTIME_API");
  // The table must reach past the last id that inAnyRange covers, 483.
  ASSERT_GT(hip.operations.size(), 483u);
  EXPECT_EQ(hip.operations[84], "hipLaunchKernel");
  EXPECT_EQ(hip.operations[90], "hipMalloc");
  std::set<std::string_view> unique;
  // Index 0 is skipped; every other operation must have a name, and no name may appear twice.
  for (std::size_t op = 1; op < hip.operations.size(); ++op) {
    const std::string_view name = hip.operations[op];
    ASSERT_FALSE(name.empty()) << op;
    EXPECT_TRUE(unique.insert(name).second) << name;
    const bool copy = name.starts_with("hipMemcpy");
    const bool memset = name.starts_with("hipMemset");
    // Ids 259 to 287 must be copy calls and 288 to 299 memset calls; outside those and the ranges
    // 390 to 410 and 478 to 483, no name may start with either prefix.
    if (op >= 259 && op <= 287) {
      EXPECT_TRUE(copy) << op << " " << name;
    } else if (op >= 288 && op <= 299) {
      EXPECT_TRUE(memset) << op << " " << name;
    } else if (!(op >= 390 && op <= 410) && !(op >= 478 && op <= 483)) {
      EXPECT_FALSE(copy || memset) << op << " " << name;
    }
  }
  for (const std::string_view name :
       {"hipGetDevice", "hipSetDevice", "hipGetLastError", "__hipPushCallConfiguration",
        "__hipPopCallConfiguration", "hipCtxSetCurrent", "hipGetDevicePropertiesR0600",
        "hipGetDeviceCount", "hipDeviceGetAttribute", "hipRuntimeGetVersion", "hipPeekAtLastError",
        "hipModuleGetFunction"}) {
    const std::optional<std::uint32_t> op = rocprofsim::hipOperation(name);
    ASSERT_TRUE(op.has_value()) << name;
    // These calls, looked up by name, must map to no id that inAnyRange accepts.
    EXPECT_FALSE(inAnyRange(static_cast<int>(*op))) << name;
  }
  for (const auto& [op, name] : std::vector<std::pair<int, std::string_view>>{
           {294, "hipMemsetD16"},
           {296, "hipMemsetD32"},
           {298, "hipMemsetD8"},
           {388, "hipExtModuleLaunchKernel"},
           {rocprofsim::kHipStreamDestroy, "hipStreamDestroy"},
           {rocprofsim::kHipDeviceSynchronize, "hipDeviceSynchronize"}}) {
    // at() throws instead of reading past the table when an id is out of range.
    EXPECT_EQ(hip.operations.at(op), name);
  }

  const auto buffers = rocprofiler::sdk::get_buffer_tracing_names();
  const auto& copies = buffers.at(ROCPROFILER_BUFFER_TRACING_MEMORY_COPY);
  // The copy kinds in the buffer tracing table: five names, with host to device at index 2.
  ASSERT_EQ(copies.operations.size(), 5u);
  EXPECT_EQ(copies.operations[2], "MEMORY_COPY_HOST_TO_DEVICE");
  EXPECT_EQ(buffers.at(ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH).operations.at(1),
            "KERNEL_DISPATCH_ENQUEUE");
}

TEST_F(RocprofilerSimulatorTest, TablesCanLoseANameOrShrink) {
  // Removing one name leaves an empty string at its index and leaves the neighbouring names in
  // place.
  rocprofsim::removeOperationName("hipGetDevicePropertiesR0600");
  auto names = rocprofiler::sdk::get_callback_tracing_names();
  const auto& hip = names.at(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API).operations;
  EXPECT_TRUE(hip[rocprofsim::kHipGetDevicePropertiesR0600].empty());
  EXPECT_EQ(hip[rocprofsim::kHipGetDeviceCount], "hipGetDeviceCount");

  // Keeps only the first five callback tracing kinds; the HIP runtime kind lies beyond them, so
  // at() throws.
  rocprofsim::setCallbackKindCount(5);
  names = rocprofiler::sdk::get_callback_tracing_names();
  EXPECT_EQ(names.size(), 5u);
  EXPECT_THROW(names.at(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API), std::out_of_range);
}

TEST_F(RocprofilerSimulatorTest, ServicesRefuseBadConfigurations) {
  rocprofiler_context_id_t context{};
  ASSERT_EQ(rocprofiler_create_context(&context), ROCPROFILER_STATUS_SUCCESS);
  const auto callback = [](rocprofiler_callback_tracing_record_t, rocprofiler_user_data_t*, void*) {
  };
  // kHipOperationCount is one past the last valid operation, so listing it is refused.
  const rocprofiler_tracing_operation_t beyond = rocprofsim::kHipOperationCount;
  EXPECT_EQ(
      rocprofiler_configure_callback_tracing_service(
          context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, &beyond, 1, callback, nullptr),
      ROCPROFILER_STATUS_ERROR_OPERATION_NOT_FOUND);
  ASSERT_EQ(
      rocprofiler_configure_callback_tracing_service(
          context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, callback, nullptr),
      ROCPROFILER_STATUS_SUCCESS);
  // Configuring the same kind twice on one context is refused, even with identical arguments.
  EXPECT_EQ(
      rocprofiler_configure_callback_tracing_service(
          context, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, nullptr, 0, callback, nullptr),
      ROCPROFILER_STATUS_ERROR_SERVICE_ALREADY_CONFIGURED);

  rocprofiler_context_id_t other{};
  ASSERT_EQ(rocprofiler_create_context(&other), ROCPROFILER_STATUS_SUCCESS);
  rocprofiler_buffer_id_t buffer{};
  ASSERT_EQ(rocprofiler_create_buffer(
                other, 4096, 2048, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                [](rocprofiler_context_id_t, rocprofiler_buffer_id_t, rocprofiler_record_header_t**,
                   size_t, void*, uint64_t) {},
                nullptr, &buffer),
            ROCPROFILER_STATUS_SUCCESS);
  // The buffer belongs to the other context, so this context cannot send records to it.
  EXPECT_EQ(rocprofiler_configure_buffer_tracing_service(
                context, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, buffer),
            ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND)
      << "a buffer serves only its own context";
  EXPECT_EQ(rocprofiler_flush_buffer(rocprofiler_buffer_id_t{12345}),
            ROCPROFILER_STATUS_ERROR_BUFFER_NOT_FOUND);
}

// Runs `body` in a forked child that ends with exit(), so exit handlers run; returns the
// child's exit code, or -1.
int inChild(const std::function<int()>& body) {
  // The child never returns into the test: it exits with body's result, so exit handlers and
  // finalizers run there.
  const pid_t child = fork();
  if (child == 0) {
    std::exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives -1, which a case expecting 0 treats as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// rocprofiler_is_initialized's status, or -1 when the query itself fails, so a failed query never
// passes for 0 or 1.
int initializedStatus() {
  int status = -1;
  return rocprofiler_is_initialized(&status) == ROCPROFILER_STATUS_SUCCESS ? status : -1;
}

TEST_F(RocprofilerSimulatorTest, NoToolStartsWithoutARequest) {
  const int code = inChild([] {
    int count = 0;
    hipDeviceProp_t prop{};
    void* device = nullptr;
    // Device queries, properties, an allocation and a free: none of them may configure a tool when
    // nothing asked for one.
    if (hipGetDeviceCount(&count) != hipSuccess || hipGetDevicePropertiesR0600(&prop, 0) ||
        hipMalloc(&device, 64) != hipSuccess || hipFree(device) != hipSuccess) {
      return 10;
    }
    // The SDK is still uninitialized and the exported configure entry was never called.
    return initializedStatus() == 0 && tool::configureCalls == 0 ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(RocprofilerSimulatorTest, ForcedConfigurationInitializesOnceAndFinalizesAtExit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child keeps only the pipe's write end, so finalize's byte is the only thing written.
  const int code = inChild([&] {
    close(fds[0]);
    tool::finalizeFd = fds[1];
    if (initializedStatus() != 0) {
      return 10;
    }
    // The first forced configuration calls configure and initialize once each and marks the SDK
    // initialized.
    if (rocprofiler_force_configure(&rocprofiler_configure) != ROCPROFILER_STATUS_SUCCESS ||
        tool::configureCalls != 1 || tool::initializeCalls != 1 || initializedStatus() != 1) {
      return 11;
    }
    // A second attempt is refused because configuration is locked, and initialize is not called
    // again.
    if (rocprofiler_force_configure(&rocprofiler_configure) !=
            ROCPROFILER_STATUS_ERROR_CONFIGURATION_LOCKED ||
        tool::initializeCalls != 1) {
      return 12;
    }
    // The tool's own contexts outlive a reset, and the SDK stays configured.
    rocprofsim::reset();
    int valid = 0;
    if (rocprofiler_context_is_valid(tool::context, &valid) != ROCPROFILER_STATUS_SUCCESS ||
        initializedStatus() != 1) {
      return 13;
    }
    return 0;
  });
  // With the parent's write end closed, the read below returns end-of-file once the child's copy
  // closes at its exit, so it sees every byte finalize wrote.
  close(fds[1]);
  EXPECT_EQ(code, 0);
  char seen[4] = {};
  // Asking for up to four bytes but getting one proves finalize ran exactly once.
  EXPECT_EQ(read(fds[0], seen, sizeof(seen)), 1) << "finalize runs once, at exit";
  EXPECT_EQ(seen[0], 'F');
  close(fds[0]);
}

TEST_F(RocprofilerSimulatorTest, DiscoveryConfiguresTheExportedToolAtRuntimeStart) {
  struct Case {
    const char* name;
    bool byEnvironment;
  };
  // Discovery enabled either through the environment variable or through the control call; both
  // must give the same result.
  for (const Case& c : {Case{"control", false}, Case{"environment", true}}) {
    SCOPED_TRACE(c.name);
    const int code = inChild([&] {
      if (c.byEnvironment) {
        setenv("SIM_ROCPROFILER_DISCOVER", "1", 1);
        // The environment case sets the variable and then resets; the control case calls
        // enableDiscovery instead.
        rocprofsim::reset();
      } else {
        rocprofsim::enableDiscovery(true);
      }
      int count = 0;
      if (hipGetDeviceCount(&count) != hipSuccess || initializedStatus() != 0) {
        return 10;  // device queries do not start the runtime
      }
      hipStream_t stream = nullptr;
      // Creating a stream starts the runtime, which finds the exported rocprofiler_configure and
      // configures the tool.
      if (hipStreamCreate(&stream) != hipSuccess) {
        return 11;
      }
      // Exactly one configure call and one initialize call, and the SDK reports itself
      // initialized.
      return initializedStatus() == 1 && tool::configureCalls == 1 && tool::initializeCalls == 1
                 ? 0
                 : 12;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
