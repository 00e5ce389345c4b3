/*
 * Tests how the Chrome trace writer turns activities into trace events. Each case builds a
 * FakeActivity, GenericTraceActivity or GpuActivity, writes it with writeTrace, and reads the file
 * back with nlohmann. The cases cover external ids, flow events and bind ids, sync rows, names and
 * durations, time text, metadata fragments and typed metadata, counters, and the distributed
 * summary gathered from collectives. Some checks also read the raw file text or the WARNING
 * records, where the parsed JSON alone would hide a difference.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeActivity.h"
#include "RocprofActivity.h"
#include "RocprofLogger.h"
#include "TraceFileFixture.h"
#include "libtessel/GenericTraceActivity.h"
#include "output_json.h"

namespace libtessel::test {
namespace {

using nlohmann::json;

// Each writeTrace call runs a whole writer life: construct, start with the given trace metadata,
// log each activity, finalize one millisecond (1,000,000 ns) after base(), then parse the file.
class ActivityEventsTest : public TraceFileTest {
 protected:
  // Writes the activities as one trace and returns it parsed.
  json writeTrace(const std::vector<const ITraceActivity*>& activities,
                  const std::unordered_map<std::string, std::string>& metadata = {}) {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart(metadata, "");
    for (const ITraceActivity* activity : activities) {
      // Each activity's own log() chooses which writer call receives it.
      activity->log(writer);
    }
    finalize(writer, base() + 1000000);
    EXPECT_FALSE(writer.writeError());
    return parseTrace();
  }
};

TEST_F(ActivityEventsTest, ExternalIdFlowAndBindIdRules) {
  struct Case {
    const char* name;
    ActivityType kind;
    std::optional<int64_t> linkedCorrelation;  // a linked CPU activity with this id
    int64_t correlation;
    int64_t flowId;
    int32_t flowType;
    bool flowStart;
    const char* eventType;  // "event_type" metadata
    std::optional<int64_t> externalId;
    const char* flowPhase;  // "" when no flow event is written
    const char* flowName;
    const char* bind;  // "flow_out" / "flow_in" when the event carries a bind id
  };
  // Columns, in order: linked id, own correlation, flow id, flow type, flow start and event_type
  // go in; External id, flow phase, flow name and bind key come out. Flow type 1 is "fwdbwd", 2 is
  // "ac2g", and 3 is unknown. An id of 0x100000003 is kept only as its low 32 bits, which gives 3.
  const Case cases[] = {
      {"kernel without link",
       ActivityType::CONCURRENT_KERNEL,
       {},
       5,
       0,
       0,
       false,
       "",
       {},
       "",
       "",
       ""},
      {"annotation uses its own id",
       ActivityType::USER_ANNOTATION,
       {},
       12,
       0,
       0,
       false,
       "",
       12,
       "",
       "",
       ""},
      {"copy takes the linked id", ActivityType::GPU_MEMCPY, 34, 5, 0, 0, false, "", 34, "", "",
       ""},
      {"linked id 0 hides own id", ActivityType::CPU_OP, 0, 5, 0, 0, false, "", {}, "", "", ""},
      {"id taken as int32", ActivityType::CPU_OP, {}, 0x100000003, 0, 0, false, "", 3, "", "", ""},
      {"negative id", ActivityType::CPU_OP, {}, -2, 0, 0, false, "", -2, "", "", ""},
      {"runtime flow start",
       ActivityType::CUDA_RUNTIME,
       {},
       8,
       6,
       2,
       true,
       "",
       {},
       "s",
       "ac2g",
       ""},
      {"cpu flow end", ActivityType::CPU_OP, {}, 0, 7, 1, false, "", {}, "f", "fwdbwd", ""},
      {"unknown flow type", ActivityType::CPU_OP, {}, 0, 7, 3, true, "", {}, "", "", ""},
      {"instruction trace binds",
       ActivityType::ZORVA_INSIGHT,
       {},
       0,
       5,
       2,
       true,
       "instruction_trace",
       {},
       "",
       "",
       "flow_out"},
      {"instruction trace end",
       ActivityType::ZORVA_INSIGHT,
       {},
       0,
       5,
       2,
       false,
       "instruction_trace",
       {},
       "",
       "",
       "flow_in"},
      {"other insight flows",
       ActivityType::ZORVA_INSIGHT,
       {},
       0,
       5,
       2,
       false,
       "other",
       {},
       "f",
       "ac2g",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    FakeActivity cpu;
    // When a link exists, the External id comes from it, so a linked id of 0 leaves the event with
    // no args even though its own id is 5.
    cpu.correlation = c.linkedCorrelation.value_or(0);
    FakeActivity activity;
    activity.kind = c.kind;
    activity.device = 2;
    activity.resource = 9;
    activity.start = base() + 3000;
    activity.length = 10;
    activity.correlation = c.correlation;
    activity.linked = c.linkedCorrelation ? &cpu : nullptr;
    activity.flow = c.flowId;
    activity.flowKind = c.flowType;
    activity.startsFlow = c.flowStart;
    // Only the ZORVA_INSIGHT cases depend on this value. With instruction_trace, the event carries
    // bind_id plus flow_out or flow_in instead of a separate flow event.
    activity.values = {{"event_type", c.eventType}};
    const json trace = writeTrace({&activity});

    const auto complete = eventsWithPhase(trace, "X");
    ASSERT_EQ(complete.size(), 1u);
    const json& event = complete[0];
    if (c.externalId) {
      EXPECT_EQ(event["args"]["External id"], *c.externalId);
    } else {
      // With no External id and no metadata, the event has no args object at all.
      EXPECT_FALSE(event.contains("args"));
    }
    if (*c.bind != '\0') {
      EXPECT_EQ(event["bind_id"], c.flowId);
      EXPECT_EQ(event[c.bind], true);
    } else {
      EXPECT_FALSE(event.contains("bind_id"));
    }

    // Start ('s') and end ('f') flow events are gathered together; each case expects at most one.
    std::vector<json> flows = eventsWithPhase(trace, "s");
    const auto ends = eventsWithPhase(trace, "f");
    flows.insert(flows.end(), ends.begin(), ends.end());
    if (*c.flowPhase == '\0') {
      EXPECT_TRUE(flows.empty());
    } else {
      ASSERT_EQ(flows.size(), 1u);
      const json& flow = flows[0];
      EXPECT_EQ(flow["ph"], c.flowPhase);
      EXPECT_EQ(flow["id"], c.flowId);
      EXPECT_EQ(flow["cat"], c.flowName);
      EXPECT_EQ(flow["name"], c.flowName);
      EXPECT_EQ(flow["pid"], 2);
      EXPECT_EQ(flow["tid"], 9);
      // The flow sits at the activity's start, 3000 ns after base, which is written as 3.0
      // microseconds. Its pid and tid are the device and resource ids.
      EXPECT_EQ(flow["ts"], 3.0);
      // Only the end event carries a bp field.
      EXPECT_EQ(flow.contains("bp"), *c.flowPhase == 'f');
    }
    // Flow type 3 is logged as unknown and writes no flow event, even though its flow starts.
    EXPECT_EQ(log_.contains("Unknown flow type: 3"), c.flowType == 3);
  }
}

TEST_F(ActivityEventsTest, StreamSyncRowsAreWrittenOncePerDeviceAndStream) {
  struct Sync {
    int64_t device;
    int64_t stream;
    const char* name;
    int64_t flowId;
  };
  const Sync syncs[] = {
      {1, 7, "Stream Sync", 0},
      {1, 7, "Stream Sync", 4},
      {2, 7, "Stream Sync", 0},
      {1, 7, "Event Sync", 0},
  };
  std::vector<FakeActivity> activities(std::size(syncs));
  std::vector<const ITraceActivity*> pointers;
  for (size_t i = 0; i < std::size(syncs); ++i) {
    FakeActivity& a = activities[i];
    a.kind = ActivityType::CUDA_SYNC;
    a.device = syncs[i].device;
    a.resource = syncs[i].stream;
    a.activityName = syncs[i].name;
    a.start = base() + 1000 * static_cast<int64_t>(i + 1);
    a.flow = syncs[i].flowId;
    a.flowKind = 2;
    pointers.push_back(&a);
  }
  const json trace = writeTrace(pointers);

  std::vector<std::tuple<int64_t, int64_t, std::string>> rows;
  for (const auto& e : eventsWithPhase(trace, "M")) {
    if (e["name"] == "thread_name") {
      rows.emplace_back(e["pid"], e["tid"], e["args"]["name"]);
    }
  }
  // Stream Sync events move to a row whose tid is 1000000 + stream, named once per device and
  // stream. Device 1, stream 7 gets one row even though it has two Stream Syncs.
  const std::vector<std::tuple<int64_t, int64_t, std::string>> expectedRows = {
      {1, 1000007, "stream 7 (sync)"}, {2, 1000007, "stream 7 (sync)"}};
  EXPECT_EQ(rows, expectedRows);

  std::vector<int64_t> tids;
  for (const auto& e : eventsWithPhase(trace, "X")) {
    tids.push_back(e["tid"]);
  }
  // Event Sync stays on the stream's own tid 7. Of the Stream Syncs, only the one with flow id 4
  // writes a flow end, and it is on the sync row.
  EXPECT_EQ(tids, (std::vector<int64_t>{1000007, 1000007, 1000007, 7}));
  const auto flows = eventsWithPhase(trace, "f");
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0]["tid"], 1000007);
}

TEST_F(ActivityEventsTest, NamesAndDurationsOfCompleteEvents) {
  struct Case {
    const char* name;
    ActivityType kind;
    std::string activityName;
    int64_t length;
    std::string writtenName;
    double dur;
  };
  // "kernel" is written as "Kernel", and a negative length becomes 0. 5 ns is written as 0.005
  // microseconds. A backslash becomes "/" and a line feed is dropped, but a name with a tab or a
  // byte that is not UTF-8 is replaced by "unknown".
  const Case cases[] = {
      {"kernel renamed", ActivityType::CONCURRENT_KERNEL, "kernel", 1000, "Kernel", 1.0},
      {"Kernel kept", ActivityType::CONCURRENT_KERNEL, "Kernel", 1000, "Kernel", 1.0},
      {"negative duration", ActivityType::CPU_OP, "op", -1, "op", 0.0},
      {"quote escaped", ActivityType::CPU_OP, R"(say "hi")", 5, R"(say "hi")", 0.005},
      {"backslash and line feed sanitised", ActivityType::CPU_OP, "a\\b\nc", 5, "a/bc", 0.005},
      {"byte 0x80", ActivityType::CPU_OP, "a\x80", 5, "unknown", 0.005},
      {"tab", ActivityType::CPU_OP, "a\tb", 5, "unknown", 0.005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActivity activity;
    activity.kind = c.kind;
    activity.activityName = c.activityName;
    activity.start = base() + 2000;
    activity.length = c.length;
    const json trace = writeTrace({&activity});
    const auto complete = eventsWithPhase(trace, "X");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["name"], c.writtenName);
    EXPECT_EQ(complete[0]["dur"], c.dur);
  }
  // No time in the file has a minus sign after its decimal point, the form a negative length could
  // otherwise take.
  EXPECT_EQ(readFile(path_).find("0.-"), std::string::npos);
  // One WARNING per replaced name, in order. The hex lists the name's bytes: 61 80 for "a" and
  // 0x80, and 61 09 62 for "a", tab, "b".
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            (std::vector<std::string>{
                "Non JSON compliant character found in string: 0x6180 Replacing with 'unknown'",
                "Non JSON compliant character found in string: 0x610962 Replacing with "
                "'unknown'"}));
}

// The library's GPU activities have their metadata appended as it comes; a caller's activity of
// the same kind, written in between, still has its metadata checked.
TEST_F(ActivityEventsTest, OnlyTheLibrarysGpuActivitiesSkipTheCheck) {
  // The row supplies the GpuActivity's id and times: it begins 1000 ns after base and lasts 500
  // ns.
  auto* row = new rocprofAsyncRow();
  row->id = 5;
  row->begin = static_cast<uint64_t>(base() + 1000);
  row->end = row->begin + 500;
  row->domain = ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH;
  row->device = 0;
  row->stream = 1;
  row->queue = 2;
  const std::string name = "gemm";
  const GpuActivity library(row, nullptr, &name);
  FakeActivity caller;
  caller.kind = ActivityType::CONCURRENT_KERNEL;
  caller.activityName = "gemm";
  caller.start = base() + 2000;
  // Broken metadata shows whether the check ran: checked, it comes out as one quoted "metadata"
  // string.
  caller.metadata = R"("k": "a"b")";
  // Alternating the two activities shows that skipping the check for one does not carry over to
  // the next.
  const json trace = writeTrace({&library, &caller, &library, &caller});
  const json libraryArgs = json::parse(
      R"({"device": 0, "stream": 1, "hsa_queue": 2, "correlation": 5, "kind": "Dispatch Kernel",
          "grid": [0, 0, 0], "block": [0, 0, 0]})");
  const json callerArgs = json::parse(R"({"metadata": "\"k\": \"a\"b\""})");
  const auto events = eventsWithPhase(trace, "X");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["args"], libraryArgs);
  EXPECT_EQ(events[1]["args"], callerArgs);
  EXPECT_EQ(events[2]["args"], libraryArgs);
  EXPECT_EQ(events[3]["args"], callerArgs);
}

// Times are ns written as microseconds with exactly three decimals, whatever their digits.
TEST_F(ActivityEventsTest, TimesAreMicrosecondsWithThreeDecimals) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "0.000"},
               {7, "0.007"},
               {42, "0.042"},
               {999, "0.999"},
               {1000, "1.000"},
               {1001, "1.001"},
               {123456789, "123456.789"},
               {987654321987654321, "987654321987654.321"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeActivity activity;
    // Start and length are the same number of ns, so one value checks both ts and dur. ts is
    // written relative to base().
    activity.start = base() + c.ns;
    activity.length = c.ns;
    writeTrace({&activity});
    const std::string text = readFile(path_);
    // Searched in the raw text, since a parsed number would not show the three decimals. ts is
    // followed by a comma, and dur ends its line.
    EXPECT_NE(text.find(std::string("\"ts\": ") + c.text + ",\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("\"dur\": ") + c.text + "\n"), std::string::npos);
  }
}

TEST_F(ActivityEventsTest, MetadataFragmentsBecomeArguments) {
  struct Case {
    const char* name;
    ActivityType kind;
    std::string metadata;
    json args;  // null when the event has no args
  };
  // Metadata is a fragment of object members without braces. For non-instant events, a valid
  // fragment is cleaned like names unless cleaning would break an escape, and a fragment that is
  // not valid becomes one quoted "metadata" string. Instant events keep a valid fragment
  // uncleaned.
  const Case cases[] = {
      {"blank adds nothing", ActivityType::CPU_OP, " \t ", nullptr},
      {"fragment kept", ActivityType::CPU_OP, R"("a": 1, "b": [1, 2], "c": "x")",
       json::parse(R"({"a": 1, "b": [1, 2], "c": "x"})")},
      {"line feed dropped, backslash made slash", ActivityType::CPU_OP, "\"p\": \"C:\\\\d\"\n",
       json::parse(R"({"p": "C://d"})")},
      {"escape kept when sanitising would break it", ActivityType::CPU_OP, R"("q": "a\"b")",
       json::parse(R"({"q": "a\"b"})")},
      {"broken fragment kept as text", ActivityType::CPU_OP, R"("k": "a"b")",
       json::parse(R"({"metadata": "\"k\": \"a\"b\""})")},
      {"instant fragment not sanitised", ActivityType::CPU_INSTANT_EVENT, R"("p": "C:\\d")",
       json::parse(R"({"p": "C:\\d"})")},
      {"instant broken fragment", ActivityType::CPU_INSTANT_EVENT, R"("k": inf)",
       json::parse(R"({"metadata": "\"k\": inf"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActivity activity;
    activity.kind = c.kind;
    activity.metadata = c.metadata;
    const json trace = writeTrace({&activity});
    const auto events =
        eventsWithPhase(trace, c.kind == ActivityType::CPU_INSTANT_EVENT ? "i" : "X");
    ASSERT_FALSE(events.empty());
    if (c.args.is_null()) {
      EXPECT_FALSE(events[0].contains("args"));
    } else {
      EXPECT_EQ(events[0]["args"], c.args);
    }
  }
}

TEST_F(ActivityEventsTest, GenericActivitiesCarryTheirTypedMetadata) {
  TraceSpan span(base(), base() + 10, "s", "");
  GenericTraceActivity op(span, ActivityType::CPU_OP, "aten::mm");
  op.startTime = base() + 10;
  op.endTime = base() + 20;
  op.id = 3;
  // The integer stays a number, infinity becomes the string "inf", and the string is quoted. The
  // op's id 3 appears as External id beside them.
  op.metadataMap = {
      {"n", int64_t{3}}, {"x", std::numeric_limits<double>::infinity()}, {"s", std::string("abc")}};
  const json trace = writeTrace({&op});
  const auto events = eventsWithPhase(trace, "X");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["args"],
            json::parse(R"({"External id": 3, "n": 3, "x": "inf", "s": "abc"})"));
}

TEST_F(ActivityEventsTest, BadTextInTypedMetadataCostsOnlyThatValue) {
  // A quote, a backslash, a control character, an invalid UTF-8 byte and broken raw JSON,
  // beside ordinary entries that must come out as they went in.
  TraceSpan span(base(), base() + 10, "s", "");
  const std::string bad = "say \"hi\" C:\\d \x01 \xff";
  // Expected results: the string keeps its quote, backslash and control byte through JSON escapes,
  // and 0xFF becomes U+FFFD. The quoted key and list item survive. RawJson that does not parse is
  // written as a plain string, while valid RawJson stays JSON.
  const json expected = {{"n", 3},
                         {"s", "say \"hi\" C:\\d \x01 \xEF\xBF\xBD"},
                         {"we\"ird", "plain"},
                         {"list", {"a\"", "b"}},
                         {"raw", "{bad"},
                         {"good", {{"k", 1}}}};
  // CPU ops give complete events and instant events give "i" events; both paths must handle each
  // bad value on its own.
  for (const ActivityType kind : {ActivityType::CPU_OP, ActivityType::CPU_INSTANT_EVENT}) {
    SCOPED_TRACE(toString(kind));
    GenericTraceActivity op(span, kind, "op");
    op.startTime = base() + 10;
    op.endTime = base() + 20;
    op.metadataMap = {{"n", int64_t{3}},
                      {"s", bad},
                      {"we\"ird", std::string("plain")},
                      {"list", std::vector<std::string>{"a\"", "b"}},
                      {"raw", RawJson{"{bad"}},
                      {"good", RawJson{R"({"k": 1})"}}};
    const json trace = writeTrace({&op});
    const auto events = eventsWithPhase(trace, kind == ActivityType::CPU_OP ? "X" : "i");
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events[0]["name"], "op");
    json args = events[0]["args"];
    // Removed before comparing, since only the metadata entries are under test.
    args.erase("External id");
    EXPECT_EQ(args, expected);
  }
}

TEST_F(ActivityEventsTest, CountersKeepTheirOrderAndQuoteNonFiniteValues) {
  FakeActivity hardware;
  hardware.kind = ActivityType::HARDWARE_COUNTERS;
  hardware.start = base() + 4000;
  // A negative resource id of -3 is written as tid 3.
  hardware.resource = -3;
  hardware.counters = {{"a", 1}, {"b", 0.25}, {"c", std::nan("")}};
  FakeActivity zorva;
  zorva.kind = ActivityType::ZORVA_COUNTERS;
  zorva.activityName = "mem";
  zorva.device = 4;
  zorva.counters = {{"used", 2e16}, {"peak", -std::numeric_limits<double>::infinity()}};
  const json trace = writeTrace({&hardware, &zorva});

  const auto counters = eventsWithPhase(trace, "C");
  // One event for each of the three hardware counters, then one event holding both Zorva counters.
  ASSERT_EQ(counters.size(), 4u);
  const std::vector<std::string> names = {"a", "b", "c"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(counters[i]["name"], names[i]);
    EXPECT_EQ(counters[i]["cat"], "hardware_counters");
    // Hardware counters go under the pid string "GPU 0 Counters", in category hardware_counters,
    // each with its value under an empty-string key.
    EXPECT_EQ(counters[i]["pid"], "GPU 0 Counters");
    EXPECT_EQ(counters[i]["tid"], 3);
    EXPECT_EQ(counters[i]["ts"], 4.0);
  }
  EXPECT_EQ(counters[0]["args"], json::parse(R"({"": 1})"));
  EXPECT_EQ(counters[1]["args"], json::parse(R"({"": 0.25})"));
  // NaN is written as a string; its exact text is not checked.
  EXPECT_TRUE(counters[2]["args"][""].is_string());
  EXPECT_EQ(counters[3]["name"], "mem");
  EXPECT_EQ(counters[3]["pid"], 4);
  EXPECT_EQ(counters[3]["args"], json::parse(R"({"used": 2e16, "peak": "-inf"})"));
  // Raw text: 2e16 is written as 2e+16, members are joined by a comma with no space, and negative
  // infinity is quoted as "-inf".
  EXPECT_NE(readFile(path_).find("\"used\": 2e+16,\"peak\": \"-inf\""), std::string::npos);
}

// The linked CPU operation of a collective carries its description as metadata.
FakeActivity collective(const std::string& rank, const std::string& pgName,
                        const std::string& pgDesc) {
  FakeActivity comms;
  comms.activityName = "record_param_comms";
  comms.correlation = 11;
  // Values are raw JSON text: strings carry their own quotes and numbers do not. rank is passed as
  // given, so it can be empty.
  comms.values = {{"Collective name", "\"allreduce\""},
                  {"In msg nelems", "1024"},
                  {"Out msg nelems", "1024"},
                  {"Group size", "2"},
                  {"dtype", "\"Float\""},
                  {"Process Group Name", "\"" + pgName + "\""},
                  {"Process Group Description", "\"" + pgDesc + "\""},
                  {"Process Group Ranks", "\"[0, 1]\""},
                  {"Seq", "3"},
                  {"Rank", rank}};
  return comms;
}

TEST_F(ActivityEventsTest, CollectivesFillArgumentsAndTheDistributedSummary) {
  const FakeActivity first = collective("0", "0", "default_pg");
  const FakeActivity second = collective("1", "0", "default_pg");
  const FakeActivity other = collective("0", "7", "custom");
  // Each kernel links to one collective CPU op. The kernel is the event written, and the op's
  // values are read through its link.
  std::vector<FakeActivity> kernels(3);
  const FakeActivity* links[] = {&first, &second, &other};
  std::vector<const ITraceActivity*> pointers;
  for (size_t i = 0; i < kernels.size(); ++i) {
    kernels[i].kind = ActivityType::CONCURRENT_KERNEL;
    kernels[i].linked = links[i];
    pointers.push_back(&kernels[i]);
  }
  const json trace = writeTrace(pointers);

  const auto events = eventsWithPhase(trace, "X");
  ASSERT_EQ(events.size(), 3u);
  // Rank is in the op's values but not in the kernel's args. Every other value is parsed from its
  // raw text.
  EXPECT_EQ(events[0]["args"], json::parse(R"({
      "External id": 11, "Collective name": "allreduce", "In msg nelems": 1024,
      "Out msg nelems": 1024, "Group size": 2, "dtype": "Float", "Process Group Name": "0",
      "Process Group Description": "default_pg", "Process Group Ranks": "[0, 1]", "Seq": 3})"));
  const json& info = trace["distributedInfo"];
  // Two ops of group "0" and one of group "7" give pg_count 2, because a group counts once.
  // world_size comes from Group size 2.
  EXPECT_EQ(info["backend"], "nccl");
  EXPECT_EQ(info["rank"], 0);
  EXPECT_EQ(info["world_size"], 2);
  EXPECT_EQ(info["nccl_version"], "unknown");
  EXPECT_EQ(info["pg_count"], 2);
  json groups = info["pg_config"];
  // The order of pg_config is not checked, so both sides are sorted by pg_name.
  std::sort(groups.begin(), groups.end(),
            [](const json& a, const json& b) { return a["pg_name"] < b["pg_name"]; });
  EXPECT_EQ(groups, json::parse(R"([
      {"pg_name": "0", "pg_desc": "default_pg", "backend_config": "cuda:nccl", "pg_size": 2,
       "ranks": "[0, 1]"},
      {"pg_name": "7", "pg_desc": "custom", "backend_config": "cuda:nccl", "pg_size": 2,
       "ranks": "[0, 1]"}])"));
}

// An argument that the writer puts in an event keeps the writer's value: the activity's
// metadata under the same key is left out rather than written twice.
TEST_F(ActivityEventsTest, MetadataCannotRepeatTheWritersOwnArguments) {
  const FakeActivity comms = collective("0", "0", "default_pg");
  struct Case {
    const char* name;
    ActivityType kind;
    bool collective;  // a kernel of a collective operation
    std::string metadata;
    json args;
  };
  // For a collective kernel, the writer's keys win: External id comes from the link (11), and the
  // collective fields replace the metadata's "mine" and Seq 0. The metadata keys k and Dst Rank,
  // which the writer does not set, are kept.
  const json collectiveArgs = json::parse(R"({
      "External id": 11, "k": 2, "Dst Rank": 4, "Collective name": "allreduce",
      "In msg nelems": 1024, "Out msg nelems": 1024, "Group size": 2, "dtype": "Float",
      "Process Group Name": "0", "Process Group Description": "default_pg",
      "Process Group Ranks": "[0, 1]", "Seq": 3})");
  const Case cases[] = {
      {"external id", ActivityType::CPU_OP, false, R"("a": 1, "External id": 99, "b": [2])",
       json::parse(R"({"External id": 5, "a": 1, "b": [2]})")},
      {"nothing but the external id", ActivityType::CPU_OP, false, R"( "External id": 99 )",
       json::parse(R"({"External id": 5})")},
      {"escaped key", ActivityType::CPU_OP, false, R"("External\u0020id": 99, "q": "a\"b")",
       json::parse(R"({"External id": 5, "q": "a\"b"})")},
      {"no id of the writer's", ActivityType::CONCURRENT_KERNEL, false, R"("External id": 99)",
       json::parse(R"({"External id": 99})")},
      {"collective arguments", ActivityType::CONCURRENT_KERNEL, true,
       R"("Collective name": "mine", "k": 2, "Seq": 0, "Dst Rank": 4, "External id": 1)",
       collectiveArgs},
      {"instant event", ActivityType::CPU_INSTANT_EVENT, false, R"("External id": 99)",
       json::parse(R"({"External id": 99})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActivity activity;
    activity.kind = c.kind;
    activity.correlation = 5;
    activity.linked = c.collective ? &comms : nullptr;
    activity.metadata = c.metadata;
    const json trace = writeTrace({&activity});
    // Checked on the raw text, since parsing would hide a repeated key.
    EXPECT_EQ(duplicateKeys(readFile(path_)), std::vector<std::string>{});
    const auto events =
        eventsWithPhase(trace, c.kind == ActivityType::CPU_INSTANT_EVENT ? "i" : "X");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["args"], c.args);
  }

  TraceSpan span(base(), base() + 10, "s", "");
  GenericTraceActivity op(span, ActivityType::CPU_OP, "op");
  op.id = 3;
  // Typed metadata follows the same rule: op.id 3 wins over the map's 99.
  op.metadataMap = {{"External id", int64_t{99}}, {"n", int64_t{1}}};
  const json trace = writeTrace({&op});
  EXPECT_EQ(duplicateKeys(readFile(path_)), std::vector<std::string>{});
  EXPECT_EQ(eventsWithPhase(trace, "X").at(0)["args"],
            json::parse(R"({"External id": 3, "n": 1})"));
}

// Cleaning ("\\" to "/", line feeds dropped, each byte that is not UTF-8 to U+FFFD) can make two
// keys of one args object equal: the later entry is left out, the others stay, every event is
// written, and one WARNING per trace names the key.
TEST_F(ActivityEventsTest, KeysThatCleaningMakesEqualAppearOnce) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    ActivityType kind;
    std::string first;
    std::string second;
    std::string cleaned;
  };
  const Case cases[] = {
      {"backslash", ActivityType::CPU_OP, "a\\b", "a/b", "a/b"},
      {"line feed", ActivityType::CPU_OP, "ab\n", "ab", "ab"},
      {"bytes that are not UTF-8", ActivityType::CPU_OP, "k\xff", "k\xfe", "k" + replacement},
      {"a byte that is not UTF-8 and U+FFFD", ActivityType::CPU_OP, "k\xff", "k" + replacement,
       "k" + replacement},
      {"bytes that are not UTF-8 in an instant event", ActivityType::CPU_INSTANT_EVENT, "k\xff",
       "k\xfe", "k" + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    TraceSpan span(base(), base() + 1000, "s", "");
    std::vector<GenericTraceActivity> ops;
    // Three events share the colliding keys, so the single WARNING shows it is logged once per
    // trace, not once per event.
    for (int64_t i = 0; i < 3; ++i) {
      GenericTraceActivity& op = ops.emplace_back(span, c.kind, "op");
      op.id = static_cast<int32_t>(i + 1);
      op.startTime = base() + 100 * i;
      op.endTime = op.startTime + 10;
      // n tells the events apart, so each can be matched to its op.
      op.metadataMap = {{c.first, int64_t{1}}, {c.second, int64_t{2}}, {"n", i}};
    }
    const json trace = writeTrace({&ops[0], &ops[1], &ops[2]});
    EXPECT_EQ(duplicateKeys(readFile(path_)), std::vector<std::string>{});
    std::vector<json> events;
    for (const json& event : trace["traceEvents"]) {
      if (event.value("name", "") == "op") {
        events.push_back(event);
      }
    }
    ASSERT_EQ(events.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
      const json& args = events[static_cast<size_t>(i)].at("args");
      ASSERT_TRUE(args.contains(c.cleaned)) << args;
      // Either value is accepted, so the check does not depend on the order in which metadataMap
      // yields the two keys.
      EXPECT_TRUE(args[c.cleaned] == 1 || args[c.cleaned] == 2) << args;
      EXPECT_EQ(args["n"], i);
    }
    const std::vector<std::string> warnings = log_.messages(LoggerOutputType::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning quotes the cleaned key.
    EXPECT_NE(warnings[0].find("'" + c.cleaned + "'"), std::string::npos) << warnings[0];
  }
}

TEST_F(ActivityEventsTest, CollectiveSummaryRulesByKind) {
  struct Case {
    const char* name;
    ActivityType kind;
    std::string activityName;
    std::string rank;
    std::unordered_map<std::string, std::string> metadata;
    json expected;  // the tail's distributedInfo, null when absent
  };
  // The ZORVA_CCP_EVENTS activity named zcomm::all_gather gives backend zcomm with an empty
  // nccl_version, while one named other gives no summary; a copy gives none either. An empty rank
  // is written as null. A caller's distributedInfo replaces the computed summary.
  const Case cases[] = {
      {"zcomm event",
       ActivityType::ZORVA_CCP_EVENTS,
       "zcomm::all_gather",
       "3",
       {},
       json::parse(R"({"backend": "zcomm", "rank": 3, "world_size": 2, "pg_count": 1,
           "pg_config": [{"pg_name": "0", "pg_desc": "default_pg",
           "backend_config": "zorva:zcomm", "pg_size": 2, "ranks": "[0, 1]"}],
           "nccl_version": ""})")},
      {"ccp event of another name", ActivityType::ZORVA_CCP_EVENTS, "other", "3", {}, nullptr},
      {"copy", ActivityType::GPU_MEMCPY, "copy", "3", {}, nullptr},
      {"missing rank is null",
       ActivityType::CONCURRENT_KERNEL,
       "k",
       "",
       {},
       json::parse(R"({"backend": "nccl", "rank": null, "world_size": 2, "pg_count": 1,
           "pg_config": [{"pg_name": "0", "pg_desc": "default_pg",
           "backend_config": "cuda:nccl", "pg_size": 2, "ranks": "[0, 1]"}],
           "nccl_version": "unknown"})")},
      {"caller's summary wins",
       ActivityType::CONCURRENT_KERNEL,
       "k",
       "3",
       {{"distributedInfo", R"({"backend": "caller"})"}},
       json::parse(R"({"backend": "caller"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeActivity comms = collective(c.rank, "0", "default_pg");
    FakeActivity activity;
    activity.kind = c.kind;
    activity.activityName = c.activityName;
    activity.linked = &comms;
    // c.metadata goes to handleTraceStart as the trace's own metadata, where a distributedInfo
    // entry's value is written as given.
    const json trace = writeTrace({&activity}, c.metadata);
    if (c.expected.is_null()) {
      EXPECT_FALSE(trace.contains("distributedInfo"));
    } else {
      EXPECT_EQ(trace["distributedInfo"], c.expected);
    }
  }
}

}  // namespace
}  // namespace libtessel::test
