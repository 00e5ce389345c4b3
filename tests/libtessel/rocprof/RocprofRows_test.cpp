// Rows, pairs and names the tracer records from simulated HIP calls and GPU work.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <unistd.h>
#include <rocprofiler-sdk/cxx/name_info.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RocprofRowBlocks.h"
#include "RocprofRuntimeRows.h"
#include "RocprofTestSupport.h"
#include "libtessel/ThreadUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FreshProcess.h"

namespace {

using libtessel::LoggerOutputType;
using libtessel::test::CapturingLogObserver;
using rocprof_test::callsOf;
using rocprof_test::RocprofTest;
using rocprof_test::RowPtr;
using rocprof_test::rowsOf;
using rocprofsim::Arg;
using Domain = RocLogger::CorrelationDomain;

// The simulated device synchronize stands for a call with no arguments to read: the tests use it
// where one plain rocprofRow per call is wanted, and as the host call that simulated GPU work is
// attached to.
constexpr uint32_t kDeviceSynchronize = rocprofsim::kHipDeviceSynchronize;

// Rows keep pointers as 64-bit integers, so expected pointers are converted the same way before
// they are compared with fields such as ptr, src, dst and stream.
uint64_t ptrValue(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Widens mixed integer fields into one vector, so a single EXPECT_EQ compares a whole triple and
// prints every member when any of them differs.
template <typename... T>
std::vector<uint64_t> values(T... v) {
  return {static_cast<uint64_t>(v)...};
}

// Global and per-thread buffers must store the same rows.
class RocprofRowsTest : public RocprofTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base setup runs first, then the buffer mode is set from the parameter (false is the global
  // buffer, true the per-thread buffers), before the test body makes any traced call.
  void SetUp() override {
    RocprofTest::SetUp();
    logger_->setPerThreadBuffers(GetParam());
  }

  // Logging is stopped before the take, so the rows and pairs taken belong to a finished trace;
  // tests that keep tracing between takes call RocprofLoggerPeer::take directly instead.
  RocprofLoggerPeer::Taken stopAndTake() {
    logger_->stopLogging();
    return RocprofLoggerPeer::take();
  }
};

// Each TEST_P of this suite runs twice, and the name suffix shows which buffer mode failed.
INSTANTIATE_TEST_SUITE_P(Buffers, RocprofRowsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerThread" : "Global"; });

TEST_P(RocprofRowsTest, RecordsApplicationCallsTheirGpuWorkAndPairs) {
  // The launch goes to device 1 after hipSetDevice, so the test needs a second simulated device to
  // tell the dispatch's device apart from the copy's and memset's device 0.
  ASSERT_EQ(hipsim::deviceCount(), 2) << "run with SIM_GPU_COUNT=2";
  const void* kernel = hipsim::registerKernel("_Z6vecAddPfS_i");
  std::array<char, 1024> host{};

  // 100 goes on the DEFAULT stack and 200 on the USER stack; USER is popped before hipFree, so the
  // free pairs only with 100, giving six DEFAULT pairs against five USER pairs. hipSetDevice is
  // one of the excluded APIs, so it appears in neither list.
  RocprofLogger::pushCorrelationID(100, Domain::DEFAULT);
  RocprofLogger::pushCorrelationID(200, Domain::USER);
  void* device = nullptr;
  ASSERT_EQ(hipMalloc(&device, host.size()), hipSuccess);
  ASSERT_EQ(hipMemcpy(device, host.data(), host.size(), hipMemcpyHostToDevice), hipSuccess);
  ASSERT_EQ(hipMemset(device, 0, 512), hipSuccess);
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  ASSERT_EQ(hipLaunchKernel(kernel, dim3(4), dim3(256), nullptr, 64, stream), hipSuccess);
  RocprofLogger::popCorrelationID(Domain::USER);
  ASSERT_EQ(hipFree(device), hipSuccess);
  RocprofLogger::popCorrelationID(Domain::DEFAULT);
  const auto taken = stopAndTake();
  const auto& rows = taken.rows;

  // Every stored row must end no earlier than it began; the cid in the message shows which call
  // broke this.
  for (const RowPtr& row : rows) {
    EXPECT_LE(row->begin, row->end) << row->cid;
  }
  const auto mallocs = rowsOf<rocprofMallocRow>(rows);
  ASSERT_EQ(mallocs.size(), 1u);
  EXPECT_EQ(mallocs[0]->cid, rocprofsim::kHipMalloc);
  EXPECT_EQ(mallocs[0]->domain, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API);
  EXPECT_EQ(mallocs[0]->pid, getpid());
  EXPECT_EQ(mallocs[0]->tid, libtessel::systemThreadId());
  // The malloc row's ptr is the address of the out-parameter `device`, while the copy row's dst
  // below is the allocation itself.
  EXPECT_EQ(mallocs[0]->ptr, ptrValue(&device));
  EXPECT_EQ(mallocs[0]->size, host.size());

  const auto copies = rowsOf<rocprofCopyRow>(rows);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->src, ptrValue(host.data()));
  EXPECT_EQ(copies[0]->dst, ptrValue(device));
  EXPECT_EQ(copies[0]->bytes, host.size());
  EXPECT_EQ(copies[0]->kind, static_cast<uint32_t>(hipMemcpyHostToDevice));

  const auto memsets = rowsOf<rocprofMemsetRow>(rows);
  ASSERT_EQ(memsets.size(), 1u);
  EXPECT_EQ(memsets[0]->bytes, 512u);

  const auto launches = rowsOf<rocprofKernelRow>(rows);
  ASSERT_EQ(launches.size(), 1u);
  const rocprofKernelRow& launch = *launches[0];
  EXPECT_EQ(launch.cid, rocprofsim::kHipLaunchKernel);
  EXPECT_EQ(values(launch.gridX, launch.gridY, launch.gridZ), values(4u, 1u, 1u));
  EXPECT_EQ(values(launch.blockX, launch.blockY, launch.blockZ), values(256u, 1u, 1u));
  EXPECT_EQ(launch.sharedMemBytes, 64u);
  EXPECT_EQ(launch.stream, ptrValue(stream));

  // GPU rows are matched to their host calls by id: each async row carries the id of the call that
  // enqueued it, so a row with no matching call leaves its pointer null and fails the ASSERT_NE
  // that follows.
  const auto gpu = rowsOf<rocprofAsyncRow>(rows);
  const rocprofAsyncRow* dispatch = nullptr;
  const rocprofAsyncRow* copy = nullptr;
  const rocprofAsyncRow* memset = nullptr;
  for (const rocprofAsyncRow* row : gpu) {
    if (row->id == launch.id) {
      dispatch = row;
    } else if (row->id == copies[0]->id) {
      copy = row;
    } else if (row->id == memsets[0]->id) {
      memset = row;
    }
  }
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(dispatch->domain, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH);
  EXPECT_EQ(dispatch->device, 1);
  EXPECT_EQ(dispatch->kernelName, "vecAdd(float*, float*, int)");
  EXPECT_EQ(dispatch->queue, hipsim::queueId(stream, 1));
  // The dispatch row records the queue derived from the stream and device 1, and leaves its own
  // stream field at 0.
  EXPECT_EQ(dispatch->stream, 0u);
  EXPECT_EQ(values(dispatch->gridX, dispatch->workgroupX), values(4u, 256u));
  // For a dispatch the test only requires cid and copyKind to hold the same value, not any
  // particular one.
  EXPECT_EQ(dispatch->cid, dispatch->copyKind);

  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->domain, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY);
  EXPECT_EQ(copy->copyKind, static_cast<uint32_t>(ROCPROFILER_MEMORY_COPY_HOST_TO_DEVICE));
  EXPECT_EQ(copy->device, 0);
  EXPECT_EQ(copy->queue, 0u);
  EXPECT_TRUE(copy->kernelName.empty());

  ASSERT_NE(memset, nullptr);
  // The memset's GPU work is expected as a kernel dispatch record, not as a memory copy.
  EXPECT_EQ(memset->domain, ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH);
  EXPECT_EQ(memset->device, 0);

  // Every call in between pushes pairs with the top of each non-empty stack.
  const auto freed = callsOf(rows, rocprofsim::kHipFree);
  ASSERT_EQ(freed.size(), 1u);
  // pairs[0] holds the DEFAULT domain and pairs[1] the USER domain, each as (call id, external id)
  // in call order.
  const std::vector<CorrelationPair> expectedDefault = {
      {mallocs[0]->id, 100}, {copies[0]->id, 100},
      {memsets[0]->id, 100}, {callsOf(rows, rocprofsim::kHipStreamCreate).at(0)->id, 100},
      {launch.id, 100},      {freed[0]->id, 100}};
  const std::vector<CorrelationPair> expectedUser = {
      {mallocs[0]->id, 200},
      {copies[0]->id, 200},
      {memsets[0]->id, 200},
      {callsOf(rows, rocprofsim::kHipStreamCreate).at(0)->id, 200},
      {launch.id, 200}};
  EXPECT_EQ(taken.pairs[0], expectedDefault);
  EXPECT_EQ(taken.pairs[1], expectedUser);
  // The stream is destroyed after the take, so that call is not part of the rows checked above.
  ASSERT_EQ(hipStreamDestroy(stream), hipSuccess);
}

TEST_P(RocprofRowsTest, LeavesOutTheTwelveExcludedApis) {
  const char* excluded[] = {
      "hipGetDevice",
      "hipSetDevice",
      "hipGetLastError",
      "__hipPushCallConfiguration",
      "__hipPopCallConfiguration",
      "hipCtxSetCurrent",
      "hipGetDevicePropertiesR0600",
      "hipGetDeviceCount",
      "hipDeviceGetAttribute",
      "hipRuntimeGetVersion",
      "hipPeekAtLastError",
      "hipModuleGetFunction",
  };
  // Each excluded name is looked up in the simulator's tables and performed with no arguments;
  // since only the synchronize that follows may leave a row, storing any excluded call breaks the
  // one-row assertion.
  for (const char* name : excluded) {
    const auto op = rocprofsim::hipOperation(name);
    ASSERT_TRUE(op.has_value()) << name;
    rocprofsim::perform(*op, {});
  }
  rocprofsim::perform(kDeviceSynchronize, {});
  const auto rows = stopAndTake().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->cid, kDeviceSynchronize);
  EXPECT_EQ(rows[0]->type, rocprofRow::kType);
}

// A call made on a thread whose tracer state is already destroyed (its thread is exiting, a
// thread_local's destructor freeing what the thread used) is kept with its thread's id; its
// pushes and pops are ignored, so it pairs with no external id.
TEST_P(RocprofRowsTest, KeepsCallsAfterTheThreadStateIsGone) {
  // The destructor runs while its thread exits, after the tracer's per-thread state is gone, and
  // makes one traced call between a push and a pop.
  struct CallsAtThreadExit {
    ~CallsAtThreadExit() {
      RocprofLogger::pushCorrelationID(1, Domain::DEFAULT);
      rocprofsim::perform(kDeviceSynchronize, {});
      RocprofLogger::popCorrelationID(Domain::DEFAULT);
    }
  };
  // Written inside the thread and read after join, which orders the write before the comparisons
  // below.
  int32_t tid = 0;
  std::thread([&tid] {
    // Constructed first, so destroyed after the tracer's state of this thread.
    static thread_local CallsAtThreadExit atExit;
    (void)atExit;
    tid = libtessel::systemThreadId();
    rocprofsim::perform(kDeviceSynchronize, {});
  }).join();
  const auto taken = stopAndTake();
  // Two rows: the call in the thread body and the one in the destructor, both with that thread's
  // id; pairs[0] stays empty because the body call had nothing pushed and the destructor's push is
  // ignored.
  ASSERT_EQ(taken.rows.size(), 2u);
  for (const auto& row : taken.rows) {
    EXPECT_EQ(row->cid, kDeviceSynchronize);
    EXPECT_EQ(static_cast<const rocprofRow&>(*row).tid, tid);
  }
  EXPECT_TRUE(taken.pairs[0].empty());
}

// Rows dropped by a clear are freed, not forgotten (a long job would run out of memory): the
// same number of rows again fits in the blocks the dropped rows gave back.
TEST_P(RocprofRowsTest, ClearFreesTheRowsItDrops) {
  // If the first clear freed its rows, the second batch fits in the blocks given back, so at most
  // one more live block is allowed; rows kept by a clear would add several blocks instead.
  constexpr size_t kRows = 20000;  // several row blocks
  const auto storeRows = [] {
    for (size_t i = 0; i < kRows; ++i) {
      rocprofsim::perform(kDeviceSynchronize, {});
    }
  };
  storeRows();
  logger_->clearLogs();
  const size_t blocks = libtessel::detail::liveRowBlocks();
  storeRows();
  logger_->clearLogs();
  EXPECT_LE(libtessel::detail::liveRowBlocks(), blocks + 1);
}

// Argument extraction per operation kind, through calls with chosen arguments.
TEST_F(RocprofTest, ReadsEachOperationsArguments) {
  int hostValue = 0;
  const void* somePointer = &hostValue;
  struct Case {
    const char* name;
    uint32_t op;
    std::vector<Arg> args;
    std::function<void(const rocprofBase&)> check;
    // A nonzero value makes the simulated call fail, which the failed copy case expects to see
    // recorded in the row's failed flag.
    int32_t result = 0;  // the call's return value
  };
  // Builds a checker for a kernel row's three grid and three block fields; a dimension the case
  // passes no argument for is expected as 0.
  const auto kernel = [](std::array<uint32_t, 3> grid, std::array<uint32_t, 3> block) {
    return [grid, block](const rocprofBase& row) {
      ASSERT_EQ(row.type, rocprofKernelRow::kType);
      const auto& k = static_cast<const rocprofKernelRow&>(row);
      EXPECT_EQ(values(k.gridX, k.gridY, k.gridZ), values(grid[0], grid[1], grid[2]));
      EXPECT_EQ(values(k.blockX, k.blockY, k.blockZ), values(block[0], block[1], block[2]));
    };
  };
  const auto memsetBytes = [](uint64_t bytes) {
    return [bytes](const rocprofBase& row) {
      ASSERT_EQ(row.type, rocprofMemsetRow::kType);
      EXPECT_EQ(static_cast<const rocprofMemsetRow&>(row).bytes, bytes);
    };
  };
  const auto copy = [](uint64_t bytes, uint32_t kind, bool failed = false) {
    return [bytes, kind, failed](const rocprofBase& row) {
      ASSERT_EQ(row.type, rocprofCopyRow::kType);
      EXPECT_EQ(static_cast<const rocprofCopyRow&>(row).bytes, bytes);
      EXPECT_EQ(static_cast<const rocprofCopyRow&>(row).kind, kind);
      EXPECT_EQ(static_cast<const rocprofCopyRow&>(row).failed, failed);
    };
  };
  // Each malloc case passes somePointer as the ptr argument, so the row must hold that pointer's
  // value.
  const auto malloc = [&](uint64_t size) {
    return [size, somePointer](const rocprofBase& row) {
      ASSERT_EQ(row.type, rocprofMallocRow::kType);
      EXPECT_EQ(static_cast<const rocprofMallocRow&>(row).ptr, ptrValue(somePointer));
      EXPECT_EQ(static_cast<const rocprofMallocRow&>(row).size, size);
    };
  };
  // Worked numbers: 1000 over work-groups of 256 rounds up to 4; a work-group of 0 leaves 1000;
  // memset counts scale by element size (10 32-bit values are 40 bytes, 5 16-bit values are 10);
  // an extent of 4, 3, 2 is 24 bytes; sizeBytes 99 is taken over a count; 2D width 8 by height 4
  // is 32; a count on an untyped memset gives 0; a copy given no kind records kind 4.
  const Case cases[] = {
      {"work sizes round up to work-groups",
       388,
       {Arg::u32("globalWorkSizeX", 1000), Arg::u32("globalWorkSizeY", 1),
        Arg::u32("localWorkSizeX", 256), Arg::u32("localWorkSizeY", 1)},
       kernel({4, 1, 0}, {256, 1, 0})},
      {"a work-group size of 0 keeps the work size",
       389,
       {Arg::u32("globalWorkSizeX", 1000), Arg::u32("localWorkSizeX", 0)},
       kernel({1000, 0, 0}, {0, 0, 0})},
      {"grid dimensions are taken as they are",
       306,
       {Arg::u32("gridDimX", 7), Arg::u32("gridDimY", 3), Arg::u32("blockDimX", 32),
        Arg::u32("blockDimZ", 2)},
       kernel({7, 3, 0}, {32, 0, 2})},
      {"launch dimensions",
       84,
       {Arg::dim3("numBlocks", 3, 2, 1), Arg::dim3("dimBlocks", 64, 1, 1),
        Arg::u32("sharedMemBytes", 128)},
       [kernel](const rocprofBase& row) {
         // Reuses the dimension checker, then checks the shared memory size that only this launch
         // form carries.
         kernel({3, 2, 1}, {64, 1, 1})(row);
         EXPECT_EQ(static_cast<const rocprofKernelRow&>(row).sharedMemBytes, 128u);
       }},
      {"memset count of 32-bit values", 296, {Arg::u64("count", 10)}, memsetBytes(40)},
      {"memset count of 16-bit values", 294, {Arg::u64("count", 5)}, memsetBytes(10)},
      {"memset count of bytes", 298, {Arg::u64("count", 7)}, memsetBytes(7)},
      {"memset extent", 292, {Arg::extent("extent", 4, 3, 2)}, memsetBytes(24)},
      {"memset size wins", 288, {Arg::u64("sizeBytes", 99), Arg::u64("count", 5)}, memsetBytes(99)},
      {"memset 2D has depth 1",
       290,
       {Arg::u64("width", 8), Arg::u64("height", 4)},
       memsetBytes(32)},
      {"count without a typed operation", 289, {Arg::u64("count", 5)}, memsetBytes(0)},
      {"copy without a kind", 259, {Arg::u64("sizeBytes", 64)}, copy(64, 4)},
      {"copy count", 262, {Arg::u64("count", 12), Arg::u32("kind", 2)}, copy(12, 2)},
      {"copy 2D", 266, {Arg::u64("width", 8), Arg::u64("height", 4)}, copy(32, 4)},
      {"failed copy", 259, {Arg::u64("sizeBytes", 64)}, copy(64, 4, true), 1},
      {"malloc", 90, {Arg::pointer("ptr", somePointer), Arg::u64("size", 256)}, malloc(256)},
      {"extended malloc", 215, {Arg::pointer("ptr", somePointer), Arg::u64("size", 8)}, malloc(8)},
      {"any other call",
       kDeviceSynchronize,
       {Arg::u64("sizeBytes", 64)},
       [](const rocprofBase& row) { EXPECT_EQ(row.type, rocprofRow::kType); }},
  };
  // Logging stays on between cases and each take empties the buffer, so every take holds exactly
  // the one row of its case, and that row's id must equal the id the simulated call returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = rocprofsim::perform(c.op, c.args, {}, c.result);
    const auto rows = RocprofLoggerPeer::take().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->cid, c.op);
    EXPECT_EQ(rows[0]->id, id);
    c.check(*rows[0]);
  }
}

TEST_F(RocprofTest, NamesDispatchesFromTheFirstKernelRegistration) {
  // Builds a kernel-symbol registration record for the code-object callback; the phase defaults to
  // LOAD.
  const auto registerName = [](uint64_t kernelId, const char* name,
                               rocprofiler_callback_phase_t phase =
                                   ROCPROFILER_CALLBACK_PHASE_LOAD) {
    rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t symbol{};
    symbol.kernel_id = kernelId;
    symbol.kernel_name = name;
    rocprofiler_callback_tracing_record_t record{};
    record.kind = ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT;
    record.operation = ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER;
    record.phase = phase;
    record.payload = &symbol;
    RocprofLogger::code_object_callback(record, nullptr, nullptr);
  };
  constexpr uint64_t kId = 1u << 30;
  registerName(kId, "_Z5firstv");
  // Registering an id a second time keeps the first name, so dispatches of kId are named
  // "first()", demangled.
  registerName(kId, "_Z6secondv");
  // kId + 1 is only seen in the UNLOAD phase, which gives it no name, so its dispatch falls back
  // to "<unknown kernel>".
  registerName(kId + 1, "_Z5otherv", ROCPROFILER_CALLBACK_PHASE_UNLOAD);
  rocprofsim::perform(kDeviceSynchronize, {},
                      {rocprofsim::GpuWork::kernel(0, kId, {2, 1, 1}, {8, 1, 1}),
                       rocprofsim::GpuWork::kernel(0, kId + 1, {2, 1, 1}, {0, 0, 0})});
  logger_->stopLogging();
  const auto taken = RocprofLoggerPeer::take();
  const auto gpu = rowsOf<rocprofAsyncRow>(taken.rows);
  ASSERT_EQ(gpu.size(), 2u);
  EXPECT_EQ(gpu[0]->kernelName, "first()");
  EXPECT_EQ(gpu[0]->gridX, 2u);
  EXPECT_EQ(gpu[1]->kernelName, "<unknown kernel>");
  // With a zero work-group size the second dispatch's grid is expected as 0 in every dimension.
  EXPECT_EQ(values(gpu[1]->gridX, gpu[1]->gridY, gpu[1]->gridZ), values(0u, 0u, 0u));
}

// An external id pushed before a trace starts still pairs with calls in the trace; one
// pushed in a trace and popped after it stops does not pair with the next trace's calls.
TEST_F(RocprofTest, StacksStayBalancedAcrossStartAndStop) {
  CapturingLogObserver log;
  logger_->stopLogging();
  // Pushed while stopped, so the trace started next must still see 7 on the DEFAULT stack.
  RocprofLogger::pushCorrelationID(7, Domain::DEFAULT);
  logger_->startLogging();
  const uint64_t spanningStart = rocprofsim::perform(kDeviceSynchronize, {});
  RocprofLogger::pushCorrelationID(8, Domain::USER);
  logger_->stopLogging();
  // Both pops happen while stopped; they balance the earlier pushes, so they log no error and
  // leave both stacks empty for the next trace.
  RocprofLogger::popCorrelationID(Domain::USER);
  RocprofLogger::popCorrelationID(Domain::DEFAULT);
  logger_->startLogging();
  rocprofsim::perform(kDeviceSynchronize, {});
  // Only the call made while 7 was pushed pairs; the call after the restart finds empty stacks and
  // adds no pair in either domain.
  const auto pairs = RocprofLoggerPeer::take().pairs;
  EXPECT_EQ(pairs[0], (std::vector<CorrelationPair>{{spanningStart, 7}}));
  EXPECT_TRUE(pairs[1].empty());
  EXPECT_TRUE(log.messages(LoggerOutputType::ERROR).empty());
}

TEST_F(RocprofTest, EmptyStackPopIsAnErrorOnlyWhileExternalCorrelationIsOn) {
  CapturingLogObserver log;
  // Popping an empty stack while external correlation is on logs exactly one ERROR with this text.
  RocprofLogger::popCorrelationID(Domain::DEFAULT);
  EXPECT_EQ(
      log.messages(LoggerOutputType::ERROR),
      std::vector<std::string>{"Attempt to popCorrelationID from an empty external Ids stack"});
  log.clear();
  // With external correlation off the same pop logs nothing at any level, which is why entries()
  // is checked rather than only errors.
  RocprofLoggerPeer::setExternalCorrelationEnabled(*logger_, false);
  RocprofLogger::popCorrelationID(Domain::USER);
  EXPECT_TRUE(log.entries().empty());
}

// An application that pops unbalanced in a loop gets the first ten ERRORs, then one with the
// count of the rest when the trace stops. In a fresh process: the first ten are the process's.
TEST_F(RocprofTest, UnbalancedPopsAreBoundedWithTheCountOfTheRest) {
  // The checks run only in a fresh process, since errors reported earlier in the process would use
  // up the first ten; elsewhere the test returns without checking.
  if (!libtessel::test::inFreshProcess()) {
    return;
  }
  CapturingLogObserver log;
  // All 10000 pops hit empty stacks, alternating domains; ten are reported at once and the other
  // 9990 are counted into one message logged at stop.
  for (int i = 0; i < 10000; ++i) {
    RocprofLogger::popCorrelationID(i % 2 == 0 ? Domain::DEFAULT : Domain::USER);
  }
  logger_->stopLogging();
  std::vector<std::string> expected(10,
                                    "Attempt to popCorrelationID from an empty external Ids stack");
  expected.push_back(
      "9990 more attempt(s) to popCorrelationID from an empty external Ids stack since the last "
      "report");
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR), expected);
  EXPECT_EQ(log.entries().size(), expected.size());
  // Nothing more is owed.
  logger_->startLogging();
  logger_->stopLogging();
  EXPECT_EQ(log.entries().size(), expected.size());
}

TEST_F(RocprofTest, NamesOperationsFromTheSdkTables) {
  const auto callbackNames = rocprofiler::sdk::get_callback_tracing_names();
  const std::string hipKind(callbackNames[ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API].name);
  // Known operations are named from the SDK tables; an unknown operation of a known kind yields
  // "<unknown KIND operation:N>" with N printed signed, as -1 shows, while an unknown kind throws
  // std::out_of_range.
  EXPECT_EQ(RocprofLogger::opString(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, 84),
            "hipLaunchKernel");
  EXPECT_EQ(RocprofLogger::opString(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, 100000),
            "<unknown " + hipKind + " operation:100000>");
  EXPECT_EQ(RocprofLogger::opString(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, -1),
            "<unknown " + hipKind + " operation:-1>");
  const auto bufferNames = rocprofiler::sdk::get_buffer_tracing_names();
  EXPECT_EQ(RocprofLogger::opString(ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, 2),
            std::string(bufferNames[ROCPROFILER_BUFFER_TRACING_MEMORY_COPY].operations[2]));
  EXPECT_THROW(RocprofLogger::opString(static_cast<rocprofiler_callback_tracing_kind_t>(1000), 0),
               std::out_of_range);
  EXPECT_THROW(RocprofLogger::opString(static_cast<rocprofiler_buffer_tracing_kind_t>(1000), 0),
               std::out_of_range);
}

TEST(RocprofLoggerTest, MemsetAndCopyApisAreThreeRanges) {
  // The values pin the range edges: 259 to 299, 390 to 410 and 478 to 483 are inside, and the
  // neighbours 258, 300, 389, 411, 477 and 484 are outside.
  for (const uint32_t op : {259u, 280u, 299u, 390u, 400u, 410u, 478u, 483u}) {
    EXPECT_TRUE(RocprofLogger::isMemsetOrCopyApi(op)) << op;
  }
  for (const uint32_t op : {0u, 84u, 258u, 300u, 389u, 411u, 477u, 484u}) {
    EXPECT_FALSE(RocprofLogger::isMemsetOrCopyApi(op)) << op;
  }
}

// Grid sizes in workgroups: rounded up, without overflowing near the top of the range.
TEST(RocprofLoggerTest, DividesGridSizesRoundingUp) {
  struct Case {
    uint32_t value;
    uint32_t divisor;
    uint32_t expected;
  };
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // The third argument, 9, is returned when the divisor is 0. With kMax the result must not wrap:
  // kMax over 2 is 2147483647.5, which rounds up to 0x80000000, and kMax - 1 over kMax rounds up
  // to 1.
  for (const Case& c :
       {Case{0, 256, 0}, Case{1, 256, 1}, Case{256, 256, 1}, Case{257, 256, 2}, Case{kMax, 1, kMax},
        Case{kMax, 2, 0x80000000u}, Case{kMax, kMax, 1}, Case{kMax - 1, kMax, 1}, Case{7, 0, 9}}) {
    EXPECT_EQ(libtessel::detail::divideRoundingUp(c.value, c.divisor, 9), c.expected)
        << c.value << " / " << c.divisor;
  }
}

TEST(RocprofLoggerTest, DestroyRowFreesEveryTypeAndIgnoresNull) {
  // A null row is accepted and does nothing.
  RocprofLogger::destroyRow(nullptr);
  const rocprofBase* rows[] = {new rocprofRow,       new rocprofKernelRow, new rocprofCopyRow,
                               new rocprofMallocRow, new rocprofAsyncRow,  new rocprofMemsetRow};
  uint32_t type = 0;
  for (const rocprofBase* row : rows) {
    // The type tags run 0 through 5 in the order the rows are listed here, and each row is
    // destroyed through the base pointer.
    EXPECT_EQ(row->type, type++);
    RocprofLogger::destroyRow(row);
  }
}

}  // namespace
