/*
 * Checks how GpuActivity and RuntimeActivity present tracer rows as trace activities: name, type,
 * device and resource, times, correlation and flow, and metadata. GPU cases start from dispatchRow
 * and each edits a few fields; runtime cases come from runtimeRow with a chosen operation id.
 * Every metadata expectation goes through expectMetadata, so one expected string is checked
 * against four readers. The operation name tables must be filled before any name is read, which
 * the fixture does once per suite.
 */
#include "RocprofActivity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "JsonTypedMetadataVisitor.h"
#include "RocprofLogger.h"
#include "output_json.h"

namespace libtessel::test {
namespace {

// Record domains: a row's domain decides whether it reads as a kernel or as a memory copy.
constexpr uint32_t kCopyDomain = ROCPROFILER_BUFFER_TRACING_MEMORY_COPY;
constexpr uint32_t kDispatchDomain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;

// A kernel dispatch record as the tracer stores it, 1 us long.
rocprofAsyncRow dispatchRow() {
  // The base row every GPU case edits; begin 1000 and end 2000 lead to the expected timestamp 1001
  // and duration 999.
  rocprofAsyncRow row;
  row.id = 42;
  row.begin = 1000;
  row.end = 2000;
  row.domain = kDispatchDomain;
  row.device = 0;
  row.queue = 7;
  row.stream = 1;
  // Mangled on purpose: the expected name is its demangled form "kernel(float*, int)".
  row.kernelName = "_Z6kernelPfi";
  row.gridX = 4;
  row.gridY = 1;
  row.gridZ = 1;
  row.workgroupX = 256;
  row.workgroupY = 1;
  row.workgroupZ = 1;
  return row;
}

// The metadata as every reader sees it: the fragment, the typed visit rendered as JSON, and
// what the trace writer puts into an event's args after its "External id", written straight
// or checked as a caller's activity's would be.
void expectMetadata(const internal::DirectJsonActivity& activity, const std::string& expected) {
  EXPECT_EQ(activity.metadataJson(), expected);
  internal::JsonTypedMetadataVisitor visitor;
  activity.visitTypedMetadata(visitor);
  EXPECT_EQ(visitor.json(), expected);
  // With empty metadata the args are just the id; otherwise a comma joins the id and the metadata,
  // e.g. "\"External id\": 3,\"device\": 0, ...".
  const std::string args = R"("External id": 3)" + (expected.empty() ? "" : "," + expected);
  ArgsBuilder direct;
  direct.addInteger("External id", 3);
  direct.addDirectMetadata(activity);
  EXPECT_EQ(direct.body(), args);
  ArgsBuilder checked;
  checked.addInteger("External id", 3);
  // The sanitizing path must give the same body as the direct one.
  checked.addMetadata(activity, /*sanitize=*/true);
  EXPECT_EQ(checked.body(), args);
}

// Operation names come from the tool's name tables, filled when it registers.
class NamedActivityTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so opString can answer in expectations and in the
  // activities.
  static void SetUpTestSuite() { RocprofLogger::ensureRegistered(); }
};

using GpuActivityTest = NamedActivityTest;
using RuntimeActivityTest = NamedActivityTest;

TEST_F(GpuActivityTest, NamesTimesPlacesAndMetadata) {
  // One row variant: `edit` changes the base row, the rest is what the activity must report for
  // it.
  struct Case {
    const char* name;
    void (*edit)(rocprofAsyncRow&);
    ActivityType type;
    const char* activityName;  // null: the SDK's name of the record's operation
    int64_t device;
    int64_t resource;
    int64_t timestamp;
    int64_t duration;
    const char* metadata;
  };
  const Case cases[] = {
      {"kernel", [](rocprofAsyncRow&) {}, ActivityType::CONCURRENT_KERNEL, "kernel(float*, int)", 0,
       1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 7, "correlation": 42, "kind": "Dispatch Kernel", )"
       R"("grid": [4, 1, 1], "block": [256, 1, 1])"},
      {"kernel without a name",
       [](rocprofAsyncRow& r) {
         // With no kernel name the name falls back to the operation table, looked up with copyKind
         // as the operation.
         r.kernelName = {};
         r.copyKind = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
       },
       ActivityType::CONCURRENT_KERNEL, nullptr, 0, 1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 7, "correlation": 42, "kind": "Dispatch Kernel", )"
       R"("grid": [4, 1, 1], "block": [256, 1, 1])"},
      {"no stream: the queue stands in, unknown agent",
       [](rocprofAsyncRow& r) {
         // Stream 0 makes the queue the resource, so the expected resource is 5; device -1 passes
         // through unchanged.
         r.stream = 0;
         r.queue = 5;
         r.device = -1;
       },
       ActivityType::CONCURRENT_KERNEL, "kernel(float*, int)", -1, 5, 1001, 999,
       R"("device": -1, "stream": 5, "hsa_queue": 5, "correlation": 42, "kind": "Dispatch Kernel", )"
       R"("grid": [4, 1, 1], "block": [256, 1, 1])"},
      {"instant record: no bandwidth",
       [](rocprofAsyncRow& r) {
         // A zero-length record: the expected duration is -1 and the metadata carries bytes but no
         // bandwidth.
         r.end = r.begin;
         r.domain = kCopyDomain;
         r.copyKind = 2;
         r.queue = 0;
         r.bytes = 64;
       },
       ActivityType::GPU_MEMCPY, "Memcpy HtoD (Host -> Device)", 0, 1, 1001, -1,
       R"("device": 0, "stream": 1, "hsa_queue": 0, "correlation": 42, "kind": "HtoD", )"
       R"("bytes": 64)"},
      {"copy record with bandwidth",
       [](rocprofAsyncRow& r) {
         // 2500 bytes in about 1 us is expected to read as 2.5 GB/s.
         r.domain = kCopyDomain;
         r.copyKind = 3;
         r.queue = 0;
         r.bytes = 2500;
       },
       ActivityType::GPU_MEMCPY, "Memcpy DtoH (Device -> Host)", 0, 1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 0, "correlation": 42, "kind": "DtoH", )"
       R"j("bytes": 2500, "memory bandwidth (GB/s)": 2.5)j"},
      {"copy record of unknown direction",
       [](rocprofAsyncRow& r) {
         r.domain = kCopyDomain;
         r.copyKind = 0;
       },
       ActivityType::GPU_MEMCPY, "Memcpy <unknown> (? -> ?)", 0, 1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 7, "correlation": 42, "kind": "<unknown>")"},
      {"dispatch of a multi-part memcpy call",
       [](rocprofAsyncRow& r) {
         // A dispatch-domain row with these internalKind and multiPart values is expected to read
         // as a memcpy with bytes but no bandwidth.
         r.internalKind = 2;
         r.copyKind = 4;
         r.bytes = 4096;
         r.multiPart = true;
       },
       ActivityType::GPU_MEMCPY, "Memcpy DtoD (Device -> Device)", 0, 1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 7, "correlation": 42, "kind": "DtoD", )"
       R"("bytes": 4096)"},
      {"dispatch of a memset call",
       [](rocprofAsyncRow& r) {
         // This internalKind makes the dispatch a memset; 1000 bytes in about 1 us reads as 1
         // GB/s.
         r.internalKind = 1;
         r.bytes = 1000;
       },
       ActivityType::GPU_MEMSET, "Memset (Device)", 0, 1, 1001, 999,
       R"("device": 0, "stream": 1, "hsa_queue": 7, "correlation": 42, "bytes": 1000, )"
       R"j("memory bandwidth (GB/s)": 1)j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* row = new rocprofAsyncRow(dispatchRow());
    c.edit(*row);
    const GpuActivity activity(row, nullptr);
    // A null activityName means the name comes from the table for the dispatch domain and the
    // enqueue operation, matching the edit that cleared the name.
    const std::string expectedName =
        c.activityName != nullptr
            ? c.activityName
            : RocprofLogger::opString(ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH,
                                      ROCPROFILER_KERNEL_DISPATCH_ENQUEUE);
    EXPECT_EQ(activity.name(), expectedName);
    EXPECT_EQ(activity.type(), c.type);
    EXPECT_EQ(activity.deviceId(), c.device);
    EXPECT_EQ(activity.resourceId(), c.resource);
    EXPECT_EQ(activity.timestamp(), c.timestamp);
    EXPECT_EQ(activity.duration(), c.duration);
    EXPECT_EQ(activity.correlationId(), 42);
    // GPU activities use the row id as both correlation and flow id and never start a flow: the
    // CPU-side call does.
    EXPECT_EQ(activity.flowId(), 42);
    EXPECT_EQ(activity.flowType(), kLinkAsyncCpuGpu);
    EXPECT_FALSE(activity.flowStart());
    expectMetadata(activity, c.metadata);
    // Expected empty although "device" is in the metadata JSON: lookup by key does not reach this
    // metadata.
    EXPECT_EQ(activity.getMetadataValue("device"), "");
  }
}

TEST_F(GpuActivityTest, GivenKernelNameIsUsed) {
  const std::string name = "given name";
  // A given name wins over demangling the row's kernel name.
  const GpuActivity activity(new rocprofAsyncRow(dispatchRow()), nullptr, &name);
  EXPECT_EQ(activity.name(), "given name");
}

// Activities keep pointers to the names: one name per text, whichever row views it.
TEST_F(GpuActivityTest, DemangledNamesAreMadeOncePerText) {
  rocprofAsyncRow kernel = dispatchRow();
  const std::string sameText(kernel.kernelName);
  rocprofAsyncRow sameKernel = dispatchRow();
  sameKernel.kernelName = sameText;
  rocprofAsyncRow otherKernel = dispatchRow();
  otherKernel.kernelName = "_Z5otherv";
  rocprofAsyncRow unnamed = dispatchRow();
  unnamed.kernelName = {};
  unnamed.copyKind = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;

  // Rows with equal text must get the same pointer, since activities keep pointers to the names.
  const std::string* name = GpuActivity::demangledName(kernel);
  EXPECT_EQ(*name, "kernel(float*, int)");
  EXPECT_EQ(GpuActivity::demangledName(sameKernel), name);
  EXPECT_EQ(*GpuActivity::demangledName(otherKernel), "other()");
  EXPECT_EQ(*GpuActivity::demangledName(unnamed),
            RocprofLogger::opString(ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH,
                                    ROCPROFILER_KERNEL_DISPATCH_ENQUEUE));
}

// Common fields of a runtime call row: 250 ns long, pid 1234 as the device, and a negative tid to
// show how it becomes the resource.
template <typename T>
T* runtimeRow(uint32_t cid) {
  auto* row = new T();
  row->id = 7;
  row->begin = 100;
  row->end = 350;
  row->cid = cid;
  row->pid = 1234;
  row->tid = -2;
  return row;
}

TEST_F(RuntimeActivityTest, PlaceTimesAndName) {
  const RuntimeActivity<rocprofRow> call(runtimeRow<rocprofRow>(90), nullptr);
  // The process id serves as the device of a runtime call.
  EXPECT_EQ(call.deviceId(), 1234);
  EXPECT_EQ(call.resourceId(), 4294967294);  // the thread id read as unsigned 32 bits
  EXPECT_EQ(call.timestamp(), 100);
  // No offset here, unlike GPU rows: timestamp is begin and duration is end minus begin.
  EXPECT_EQ(call.duration(), 250);
  EXPECT_EQ(call.correlationId(), 7);
  EXPECT_EQ(call.flowId(), 7);
  EXPECT_EQ(call.type(), ActivityType::CUDA_RUNTIME);
  EXPECT_EQ(call.name(), RocprofLogger::opString(ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, 90));
  EXPECT_EQ(call.getMetadataValue("cid"), "");
}

// Whether a call starts a flow depends on its operation id alone; the table lists ids on both
// sides, including unlisted id 1.
TEST_F(RuntimeActivityTest, FlowStartsByOperation) {
  const struct {
    uint32_t cid;
    bool starts;
  } cases[] = {{84, true},  {85, false},  {90, true},   {215, true}, {259, true},
               {299, true}, {300, false}, {389, true},  {410, true}, {411, false},
               {478, true}, {483, true},  {484, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cid);
    const RuntimeActivity<rocprofKernelRow> call(runtimeRow<rocprofKernelRow>(c.cid), nullptr);
    EXPECT_EQ(call.flowStart(), c.starts);
  }
}

// Each row kind writes its own fields in its own order; this is checked as exact strings.
TEST_F(RuntimeActivityTest, MetadataPerRowKind) {
  auto* kernel = runtimeRow<rocprofKernelRow>(84);
  kernel->gridX = 4;
  kernel->gridY = 2;
  kernel->gridZ = 1;
  kernel->blockX = 256;
  kernel->blockY = 1;
  kernel->blockZ = 1;
  kernel->sharedMemBytes = 512;
  expectMetadata(RuntimeActivity<rocprofKernelRow>(kernel, nullptr),
                 R"("cid": 84, "correlation": 7, "grid": [4, 2, 1], "block": [256, 1, 1], )"
                 R"("shared memory": 512)");

  auto* copy = runtimeRow<rocprofCopyRow>(259);
  copy->src = 0x7f00ab;
  copy->dst = 0;
  expectMetadata(RuntimeActivity<rocprofCopyRow>(copy, nullptr),
                 R"("cid": 259, "correlation": 7, "src": "0x7f00ab", "dst": "0x0", "bytes": 0, )"
                 R"("kind": "4")");

  // Operation 90's malloc row is expected to show ptr only, while 215 below also shows bytes, and
  // first.
  auto* malloc90 = runtimeRow<rocprofMallocRow>(90);
  malloc90->ptr = 0xdead0000;
  malloc90->size = 64;
  expectMetadata(RuntimeActivity<rocprofMallocRow>(malloc90, nullptr),
                 R"("cid": 90, "correlation": 7, "ptr": "0xdead0000")");

  auto* malloc215 = runtimeRow<rocprofMallocRow>(215);
  malloc215->ptr = 0x10;
  malloc215->size = 64;
  expectMetadata(RuntimeActivity<rocprofMallocRow>(malloc215, nullptr),
                 R"("bytes": 64, "cid": 215, "correlation": 7, "ptr": "0x10")");

  // A memset row is expected to leave bytes out at the default value and show it once set, as with
  // 16 below.
  auto* memset = runtimeRow<rocprofMemsetRow>(288);
  expectMetadata(RuntimeActivity<rocprofMemsetRow>(memset, nullptr),
                 R"("cid": 288, "correlation": 7)");
  auto* memsetBytes = runtimeRow<rocprofMemsetRow>(288);
  memsetBytes->bytes = 16;
  expectMetadata(RuntimeActivity<rocprofMemsetRow>(memsetBytes, nullptr),
                 R"("cid": 288, "correlation": 7, "bytes": 16)");

  // A plain row carries only the operation id and correlation.
  expectMetadata(RuntimeActivity<rocprofRow>(runtimeRow<rocprofRow>(1), nullptr),
                 R"("cid": 1, "correlation": 7)");
}

}  // namespace
}  // namespace libtessel::test
