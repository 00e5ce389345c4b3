/*
 * Tests the in-memory trace and the saved-trace wrapper. MemoryTraceLogger records the callbacks
 * made during processing and takes the buffers at finalizeTrace. It replays them to any writer:
 * trace start, device rows, resource rows, activities, spans, then finalizeTrace. Activities
 * inside the buffers are listed by their own addresses, while ones owned elsewhere are copied so
 * the trace outlives them. ActivityTrace pairs a memory trace with a logger factory; save turns a
 * plain path or URL into a writer and rethrows a writer's error as a system_error naming the path
 * as given.
 */
#include "output_membuf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "libtessel/ActivityBuffers.h"
#include "libtessel/Config.h"
#include "libtessel/CpuTraceBuffer.h"
#include "support/FreshProcess.h"
#include "support/RecordingActivityLogger.h"

namespace libtessel {
namespace {

using test::RecordingActivityLogger;

// An activity of some other kind than the generic one, with nested typed metadata.
class ForeignActivity : public ITraceActivity {
 public:
  // span and linked are borrowed, not owned. The lifetime test destroys their owners to show that
  // the trace keeps copies of what it needs.
  ForeignActivity(std::string name, int64_t correlationId, const TraceSpan* span,
                  const ITraceActivity* linked)
      : name_(std::move(name)), correlationId_(correlationId), span_(span), linked_(linked) {}

  // Fixed values let the copy kept by the trace be checked field by field after the original is
  // gone.
  int64_t deviceId() const override { return 3; }
  int64_t resourceId() const override { return 9; }
  int32_t getThreadId() const override { return 4; }
  int64_t timestamp() const override { return 1000; }
  int64_t duration() const override { return 50; }
  int64_t correlationId() const override { return correlationId_; }
  int32_t flowType() const override { return 2; }
  int64_t flowId() const override { return 77; }
  bool flowStart() const override { return true; }
  ActivityType type() const override { return ActivityType::CONCURRENT_KERNEL; }
  std::string name() const override { return name_; }
  const ITraceActivity* linkedActivity() const override { return linked_; }
  const TraceSpan* traceSpan() const override { return span_; }
  void log(ActivityLogger& logger) const override { logger.handleActivity(*this); }
  std::string metadataJson() const override { return "\"stream\": 9"; }
  // Emits one value and then a dict holding one string. The lifetime test expects the copy to
  // replay this as "stream", "{inner", "kind=copy", "}".
  void visitTypedMetadata(ITypedMetadataVisitor& visitor) const override {
    visitor.visitValue(MetadataField<int64_t>{"stream"}, int64_t{9});
    visitor.beginDict("inner");
    visitor.visitValue(MetadataField<std::string>{"kind"}, std::string_view("copy"));
    visitor.endDict();
  }
  std::string getMetadataValue(const std::string& key) const override {
    return key == "stream" ? "9" : "";
  }
  const std::vector<std::pair<std::string, double>>& counterValues() const override {
    return counters_;
  }

 private:
  std::string name_;
  int64_t correlationId_;
  const TraceSpan* span_;
  const ITraceActivity* linked_;
  std::vector<std::pair<std::string, double>> counters_{{"bytes", 64.0}};
};

// What a framework hands over: a CPU buffer whose activities refer to its span.
std::unique_ptr<CpuTraceBuffer> cpuBuffer(const std::string& spanName,
                                          const std::vector<std::string>& ops, int32_t firstId) {
  // The activities point at buffer->span. The buffer lives on the heap, so those pointers stay
  // valid when the unique_ptr is moved into ActivityBuffers.
  auto buffer = std::make_unique<CpuTraceBuffer>();
  buffer->span = TraceSpan(100, 900, spanName, "");
  for (const std::string& op : ops) {
    auto activity = std::make_unique<GenericTraceActivity>(buffer->span, ActivityType::CPU_OP, op);
    // firstId lets several buffers number their activities without overlap, for example {a, b}
    // from 1 and {c} from 3.
    activity->id = firstId++;
    buffer->activities.push_back(std::move(activity));
  }
  return buffer;
}

TEST(MemoryTraceLoggerTest, ReplaysInTheSavedFileOrder) {
  Config config;
  MemoryTraceLogger trace(config);
  auto buffers = std::make_unique<ActivityBuffers>();
  buffers->cpuBuffers.push_back(cpuBuffer("step", {"a", "b"}, 1));
  buffers->cpuBuffers.push_back(cpuBuffer("step", {"c"}, 3));
  const ITraceActivity& a = *buffers->cpuBuffers.front()->activities[0];
  const ITraceActivity& c = *buffers->cpuBuffers.back()->activities[0];
  TraceSpan userSpan(0, 0, "user", "");
  // The user event lies outside every buffer, so the trace must keep its own copy of it.
  GenericTraceActivity userEvent(userSpan, ActivityType::GPU_USER_ANNOTATION, "event");

  // The core's order: head, activities, rows at the end, then the buffers.
  trace.handleTraceStart({{"k", "\"v\""}}, "{\"id\": 0}");
  // Metadata values are raw JSON text, so the quoted "\"v\"" passes through to the writer
  // unchanged.
  trace.handleActivity(a);
  trace.handleTraceSpan(buffers->cpuBuffers.front()->span);
  trace.handleActivity(c);
  userEvent.log(trace);
  // The overhead call does not appear among the replayed calls checked below.
  trace.handleOverheadInfo({"overhead"}, 5);
  trace.handleResourceInfo({.id = 7, .name = "thread"}, 10);
  trace.handleDeviceInfo({.id = 1, .name = "proc", .label = "CPU"}, 10);
  trace.handleDeviceInfo({.id = 0, .name = "proc", .label = "GPU 0"}, 11);
  // The end time 4242 is what the replay reports to the writer in finalizeTrace.
  trace.finalizeTrace(config, std::move(buffers), 4242);

  const auto& listed = *trace.traceActivities();
  ASSERT_EQ(listed.size(), 3u);
  // Activities inside the buffers now owned by the trace are listed by their original addresses.
  EXPECT_EQ(listed[0], &a);
  EXPECT_EQ(listed[1], &c);
  EXPECT_NE(listed[2], &userEvent);  // its own copy
  EXPECT_EQ(listed[2]->name(), "event");

  RecordingActivityLogger writer;
  trace.log(writer);
  // The replay order differs from the order the callbacks arrived in: devices come before
  // resources, all activities before spans, and finalizeTrace comes last.
  EXPECT_EQ(writer.calls,
            (std::vector<std::string>{"handleTraceStart", "handleDeviceInfo", "handleDeviceInfo",
                                      "handleResourceInfo", "handleGenericActivity",
                                      "handleGenericActivity", "handleGenericActivity",
                                      "handleTraceSpan", "handleTraceSpan", "finalizeTrace"}));
  EXPECT_EQ(writer.traceStarts[0].metadata.at("k"), "\"v\"");
  EXPECT_EQ(writer.traceStarts[0].deviceProperties, "{\"id\": 0}");
  EXPECT_EQ(writer.deviceInfos[0].first.label, "CPU");
  EXPECT_EQ(writer.deviceInfos[1].second, 11);
  EXPECT_EQ(writer.resourceInfos[0].first.id, 7);
  ASSERT_EQ(writer.genericActivities.size(), 3u);
  EXPECT_EQ(writer.genericActivities[0].name(), "a");
  EXPECT_EQ(writer.genericActivities[1].name(), "c");
  EXPECT_EQ(writer.genericActivities[2].name(), "event");
  EXPECT_EQ(writer.spans.size(), 2u);
  // The writer gets no buffers, but it gets the end time given at finalizeTrace and a config owned
  // by the trace.
  EXPECT_EQ(writer.traceEnds[0].buffers, nullptr);
  EXPECT_EQ(writer.traceEnds[0].endTime, 4242);
  EXPECT_NE(writer.traceEnds[0].config, &config);  // the trace's own copy
}

// Post-processing that found no buffers never finalises the memory trace.
TEST(MemoryTraceLoggerTest, TheLargestRowLimitReservesNoMoreThanAMachineGrants) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need more address space than the limit this case sets";
#else
  if (!test::inFreshProcess()) return;
  // 2^31 - 1 rows of room would be 16 GiB of pointers: more than this process may map.
  const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  Config config;
  // Construction must not throw even though room for 2^31 - 1 rows would exceed the 4 GiB address
  // space just set.
  ASSERT_TRUE(config.parse("ROCTRACER_MAX_EVENTS=2147483647"));
  ASSERT_EQ(config.maxGpuEvents(), 2147483647);
  EXPECT_NO_THROW(MemoryTraceLogger trace(config));
#endif
}

// With no finalizeTrace and no rows, replay still closes with finalizeTrace and emits nothing in
// between.
TEST(MemoryTraceLoggerTest, ReplaysWithoutBuffers) {
  MemoryTraceLogger trace{Config()};
  trace.handleTraceStart({}, "");
  RecordingActivityLogger writer;
  trace.log(writer);
  EXPECT_EQ(writer.calls, (std::vector<std::string>{"handleTraceStart", "finalizeTrace"}));
}

// A child session's activities die with the session at the reset after processing; the trace
// must not point at them.
TEST(MemoryTraceLoggerTest, OutlivesActivitiesOwnedElsewhere) {
  Config config;
  MemoryTraceLogger trace(config);
  auto buffers = std::make_unique<ActivityBuffers>();
  buffers->cpuBuffers.push_back(cpuBuffer("step", {"op"}, 1));
  const ITraceActivity& cpuOp = *buffers->cpuBuffers.front()->activities[0];
  {
    auto sessionSpan = std::make_unique<TraceSpan>(5, 6, "session", "");
    auto parent = std::make_unique<ForeignActivity>("parent", 11, nullptr, &cpuOp);
    auto child = std::make_unique<ForeignActivity>("child", 12, sessionSpan.get(), parent.get());
    GenericTraceActivity generic(*sessionSpan, ActivityType::USER_ANNOTATION, "generic");
    generic.linked = child.get();
    trace.handleActivity(cpuOp);
    trace.handleActivity(*child);
    generic.log(trace);
    trace.finalizeTrace(config, std::move(buffers), 0);
  }

  const auto& listed = *trace.traceActivities();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], &cpuOp);
  // This is the trace's copy of the child, since the original was destroyed with the block.
  const ITraceActivity& child = *listed[1];
  EXPECT_EQ(child.name(), "child");
  EXPECT_EQ(child.correlationId(), 12);
  EXPECT_EQ(child.deviceId(), 3);
  EXPECT_EQ(child.resourceId(), 9);
  EXPECT_EQ(child.getThreadId(), 4);
  EXPECT_EQ(child.timestamp(), 1000);
  EXPECT_EQ(child.duration(), 50);
  EXPECT_EQ(child.flowId(), 77);
  EXPECT_EQ(child.type(), ActivityType::CONCURRENT_KERNEL);
  EXPECT_EQ(child.metadataJson(), "\"stream\": 9");
  EXPECT_EQ(child.getMetadataValue("stream"), "9");
  EXPECT_EQ(child.counterValues().at(0).second, 64.0);
  ASSERT_NE(child.traceSpan(), nullptr);
  EXPECT_EQ(child.traceSpan()->name, "session");
  ASSERT_NE(child.linkedActivity(), nullptr);
  EXPECT_EQ(child.linkedActivity()->name(), "parent");
  // Copying follows the linked chain, but stops at an activity the buffers own, which keeps its
  // original address.
  EXPECT_EQ(child.linkedActivity()->linkedActivity(), &cpuOp);  // owned by the buffers
  // The generic copy now links to the frozen child and keeps a span of its own.
  EXPECT_EQ(listed[2]->linkedActivity(), &child);
  EXPECT_EQ(listed[2]->traceSpan()->name, "session");

  RecordingActivityLogger writer;
  trace.log(writer);
  // Generic activities go to handleGenericActivity, including those from the buffers, while the
  // frozen copy of a foreign activity goes to handleActivity.
  EXPECT_EQ(writer.calls[1], "handleGenericActivity");  // the CPU operation
  EXPECT_EQ(writer.calls[2], "handleActivity");         // the frozen child
  ASSERT_EQ(writer.activities.size(), 1u);
  EXPECT_EQ(writer.activities[0].name, "child");

  // The metadata visit replays with its nesting.
  struct KeyCollector : ITypedMetadataVisitor {
    std::vector<std::string> seen;
    void beginDict(std::string_view key) override { seen.push_back("{" + std::string(key)); }
    void endDict() override { seen.push_back("}"); }
    void visitUnsupported(std::string_view key) override { seen.push_back(std::string(key)); }
    void visitValue(const MetadataField<int64_t>& f, int64_t) override { add(f.name); }
    void visitValue(const MetadataField<double>& f, double) override { add(f.name); }
    void visitValue(const MetadataField<bool>& f, bool) override { add(f.name); }
    void visitValue(const MetadataField<std::string>& f, std::string_view v) override {
      seen.push_back(std::string(f.name) + "=" + std::string(v));
    }
    void visitValue(const MetadataField<std::vector<int64_t>>& f,
                    const std::vector<int64_t>&) override {
      add(f.name);
    }
    void visitValue(const MetadataField<std::vector<std::string>>& f,
                    const std::vector<std::string>&) override {
      add(f.name);
    }
    void visitValue(const MetadataField<RawJson>& f, const RawJson&) override { add(f.name); }
    void visitValue(const MetadataField<uint64_t>& f, uint64_t) override { add(f.name); }
    void visitValue(const MetadataField<NestedIntList>& f, const NestedIntList&) override {
      add(f.name);
    }
    void add(std::string_view key) { seen.emplace_back(key); }
  } visitor;
  child.visitTypedMetadata(visitor);
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"stream", "{inner", "kind=copy", "}"}));
}

// A factory whose writers are recorders the test can read, optionally reporting an error.
struct RecordingFactory {
  // The "file" handler receives the text after the protocol and gives each writer failWith as its
  // error. The lambda captures this, so the struct must stay at one address while the factory is
  // in use.
  RecordingFactory() {
    factory.addProtocol("file", [this](const std::string& rest) {
      auto writer = std::make_unique<RecordingActivityLogger>();
      writer->error = failWith;
      paths.push_back(rest);
      return writer;
    });
  }
  ActivityLoggerFactory factory;
  std::vector<std::string> paths;
  std::error_code failWith;
};

std::unique_ptr<ActivityTrace> smallTrace(ActivityLoggerFactory& factory) {
  // The trace is started but never finalised, which is enough for save to replay it.
  auto memoryTrace = std::make_unique<MemoryTraceLogger>(Config());
  memoryTrace->handleTraceStart({}, "");
  return std::make_unique<ActivityTrace>(std::move(memoryTrace), factory);
}

TEST(ActivityTraceTest, SaveAddsTheFileProtocolOnlyWhenMissing) {
  RecordingFactory writers;
  auto trace = smallTrace(writers.factory);
  trace->save("/tmp/plain.json");
  trace->save("file:///tmp/url.json");
  trace->save("FILE://rel.json");
  EXPECT_EQ(writers.paths,
            (std::vector<std::string>{"/tmp/plain.json", "/tmp/url.json", "rel.json"}));
  EXPECT_THROW(trace->save("mem://x"), std::invalid_argument);
}

TEST(ActivityTraceTest, FailedSaveThrowsWithTheUrlAsGivenAndTheTraceStaysUsable) {
  RecordingFactory writers;
  auto trace = smallTrace(writers.factory);
  // The error is set before the save, so the writer created for this save reports it.
  writers.failWith = std::make_error_code(std::errc::no_space_on_device);
  try {
    trace->save("/full/disk.json");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to save trace to '/full/disk.json'"))
        << e.what();
  }
  // Clearing the error shows that a failed save leaves the trace usable, and the count of two
  // paths shows that the failing save still reached the factory.
  writers.failWith = {};
  EXPECT_NO_THROW(trace->save("/tmp/ok.json"));
  EXPECT_EQ(writers.paths.size(), 2u);
}

}  // namespace
}  // namespace libtessel
