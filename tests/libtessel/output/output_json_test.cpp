/*
 * Tests the Chrome-trace JSON writer by reading back the files it writes through the TraceFileTest
 * fixture. Each test builds a ChromeTraceLogger on a path, calls handleTraceStart first, then
 * feeds it spans, activities and resource, device and overhead info. It then calls the fixture's
 * finalize with an end time before reading the file. One test compares the event text byte for
 * byte; the others parse the file with nlohmann::json and check top-level keys, escaping, row
 * naming and duration clamping. Times are base() plus nanoseconds, written as microseconds with
 * three decimals, so base()+1000 reads back as 1.000.
 */
#include "output_json.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "FakeActivity.h"
#include "TraceFileFixture.h"
#include "libtessel/GenericTraceActivity.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base time must be positive, a whole multiple of the constant, and the same on every call to
// the singleton, because every expected "ts" below is measured from it.
TEST(ChromeTraceBaseTimeTest, IsAFixedMultipleOfAQuarterYear) {
  const int64_t base = ChromeTraceBaseTime::singleton().get();
  EXPECT_EQ(base % 7889238000000000, 0);
  EXPECT_GT(base, 0);
  EXPECT_EQ(ChromeTraceBaseTime::singleton().get(), base);
}

using ChromeTraceLoggerTest = TraceFileTest;

// Everything after the opening of "traceEvents" must match exactly, whitespace included, so any
// change to the writer's formatting has to be mirrored in the expected string.
TEST_F(ChromeTraceLoggerTest, WritesEventsByteForByte) {
  const int64_t b = base();
  ChromeTraceLogger writer(path_);
  writer.handleTraceStart({}, "");

  // A span from 1000 to 3500 ns reads back as ts 1.000 and dur 2.500. Its name is the prefix, the
  // name and the iteration in brackets ("Prefix step (2)"), and opCount becomes the "Op count"
  // argument. The span also brings a process_sort_index row and an "Iteration Start" instant.
  TraceSpan span(b + 1000, b + 3500, "step", "Prefix ");
  span.opCount = 4;
  span.iteration = 2;
  writer.handleTraceSpan(span);

  // The annotation is written under pid 0, with its resource as tid and its id as "External id".
  // Its 100 to 200 ns reads back as 0.099 and 0.102.
  GenericTraceActivity annotation(span, ActivityType::GPU_USER_ANNOTATION, "ann");
  annotation.startTime = b + 100;
  annotation.endTime = b + 200;
  annotation.id = 7;
  annotation.resource = 3;
  writer.handleGenericActivity(annotation);

  FakeActivity op;
  op.correlation = 9;
  FakeActivity kernel;
  kernel.kind = ActivityType::CONCURRENT_KERNEL;
  kernel.activityName = "kernel";
  // Through linked, the op's correlation 9 becomes the kernel's "External id", and the kernel's
  // metadata follows it inside args. Flow 5 with flowKind 2 adds an "f" event with "bp": "e" at
  // the kernel's start.
  kernel.linked = &op;
  kernel.start = b + 2000;
  kernel.length = 1500;
  kernel.device = 1;
  kernel.resource = 7;
  kernel.flow = 5;
  kernel.flowKind = 2;
  kernel.metadata = R"("grid": [1, 1, 1])";
  writer.handleActivity(kernel);

  // A sync on resource 7 lands on tid 1000007, and it is preceded by thread_name "stream 7 (sync)"
  // and thread_sort_index rows for that tid.
  FakeActivity sync;
  sync.kind = ActivityType::CUDA_SYNC;
  sync.activityName = "Stream Sync";
  sync.start = b + 4000;
  sync.length = 10;
  sync.device = 1;
  sync.resource = 7;
  writer.handleActivity(sync);

  // The counter event takes its name from the counter key "a" and goes under pid "GPU 0 Counters"
  // with the resource as tid; the value sits under an empty argument key.
  FakeActivity counters;
  counters.kind = ActivityType::HARDWARE_COUNTERS;
  counters.start = b + 5000;
  counters.resource = 2;
  counters.counters = {{"a", 1.5}};
  writer.handleActivity(counters);

  FakeActivity instant;
  instant.kind = ActivityType::CPU_INSTANT_EVENT;
  instant.activityName = "mark";
  instant.start = b + 6000;
  instant.device = 10;
  // The expected output shows this negative resource written as tid 4.
  instant.resource = -4;
  instant.metadata = R"("k": 1)";
  writer.handleActivity(instant);

  // The row time b and the device time b - 5 both read back as ts 0.000, so a time before the base
  // shows as zero rather than negative.
  writer.handleResourceInfo({7, 7, 10, "main", ResourceInfo::kThread}, b);
  writer.handleDeviceInfo({10, 10, "proc", "CPU"}, b - 5);
  // Finalizing at b + 7000 appends the "Record Window End" instant at 7.000 and closes the file
  // with traceName set to the path.
  finalize(writer, b + 7000);

  const std::string expected =
      // span
      "\n  {\n    \"ph\": \"X\",\n    \"cat\": \"Trace\",\n    \"name\": \"Prefix step (2)\","
      "\n    \"pid\": \"Spans\",\n    \"tid\": \"step\",\n    \"ts\": 1.000,\n    \"dur\": 2.500"
      "\n    ,\n    \"args\": {\n      \"Op count\": 4\n    }\n  },"
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"process_sort_index\",\n    \"ts\": 1.000,"
      "\n    \"pid\": \"Spans\",\n    \"tid\": 0,\n    \"args\": {\n      \"sort_index\": "
      "536870912\n    }\n  },"
      "\n  {\n    \"ph\": \"i\",\n    \n    \"s\": \"g\",\n    \"name\": \"Iteration Start: "
      "step\",\n    \"pid\": \"Traces\",\n    \"tid\": \"Trace step\",\n    \"ts\": 1.000\n    "
      "\n  },"
      // GPU user annotation, widened by 1 ns on each side
      "\n  {\n    \"ph\": \"X\",\n    \"cat\": \"gpu_user_annotation\",\n    \"name\": \"ann\","
      "\n    \"pid\": 0,\n    \"tid\": 3,\n    \"ts\": 0.099,\n    \"dur\": 0.102\n    ,\n    "
      "\"args\": {\n      \"External id\": 7\n    }\n  },"
      // kernel and the end of its flow
      "\n  {\n    \"ph\": \"X\",\n    \"cat\": \"kernel\",\n    \"name\": \"Kernel\",\n    "
      "\"pid\": 1,\n    \"tid\": 7,\n    \"ts\": 2.000,\n    \"dur\": 1.500\n    ,\n    "
      "\"args\": {\n      \"External id\": 9,\"grid\": [1, 1, 1]\n    }\n  },"
      "\n  {\n    \"ph\": \"f\",\n    \"id\": 5,\n    \"pid\": 1,\n    \"tid\": 7,\n    \"ts\": "
      "2.000,\n    \"cat\": \"ac2g\",\n    \"name\": \"ac2g\"\n    , \"bp\": \"e\"\n  },"
      // stream-sync rows, then the sync event
      "\n  {\n    \"name\": \"thread_name\", \"ph\": \"M\", \"ts\": 4.000, \"pid\": 1, \"tid\": "
      "1000007,\n    \"args\": {\n      \"name\": \"stream 7 (sync)\"\n    }\n  },"
      "\n  {\n    \"name\": \"thread_sort_index\", \"ph\": \"M\", \"ts\": 4.000, \"pid\": 1, "
      "\"tid\": 1000007,\n    \"args\": {\n      \"sort_index\": 7\n    }\n  },"
      "\n  {\n    \"ph\": \"X\",\n    \"cat\": \"cuda_sync\",\n    \"name\": \"Stream Sync\",\n"
      "    \"pid\": 1,\n    \"tid\": 1000007,\n    \"ts\": 4.000,\n    \"dur\": 0.010\n    \n  },"
      // counter
      "\n  {\n    \"ph\": \"C\",\n    \"cat\": \"hardware_counters\",\n    \"name\": \"a\",\n    "
      "\"pid\": \"GPU 0 Counters\",\n    \"tid\": 2,\n    \"ts\": 5.000,\n    \"args\": {\n"
      "      \"\": 1.5\n    }\n  },"
      // instant event
      "\n  {\n    \"ph\": \"i\",\n    \n    \"cat\": \"cpu_instant_event\",\n    \"s\": \"t\",\n"
      "    \"name\": \"mark\",\n    \"pid\": 10,\n    \"tid\": 4,\n    \"ts\": 6.000\n    ,\n    "
      "\"args\": {\n      \"k\": 1\n    }\n  },"
      // rows
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"thread_name\",\n    \"ts\": 0.000,\n    "
      "\"pid\": 10,\n    \"tid\": 7,\n    \"args\": {\n      \"name\": \"thread 7 (main)\"\n"
      "    }\n  },"
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"thread_sort_index\",\n    \"ts\": 0.000,\n    "
      "\"pid\": 10,\n    \"tid\": 7,\n    \"args\": {\n      \"sort_index\": 7\n    }\n  },"
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"process_name\",\n    \"ts\": 0.000,\n    "
      "\"pid\": 10,\n    \"tid\": 0,\n    \"args\": {\n      \"name\": \"proc\"\n    }\n  },"
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"process_labels\",\n    \"ts\": 0.000,\n    "
      "\"pid\": 10,\n    \"tid\": 0,\n    \"args\": {\n      \"labels\": \"CPU\"\n    }\n  },"
      "\n  {\n    \"ph\": \"M\",\n    \"name\": \"process_sort_index\",\n    \"ts\": 0.000,\n    "
      "\"pid\": 10,\n    \"tid\": 0,\n    \"args\": {\n      \"sort_index\": 10\n    }\n  },"
      // tail
      "\n  {\n    \"ph\": \"i\",\n    \n    \"s\": \"g\",\n    \"name\": \"Record Window End\","
      "\n    \"pid\": \"\",\n    \"tid\": \"\",\n    \"ts\": 7.000\n    \n  }\n  ],"
      "\"traceName\": \"" +
      path_ + "\" }";

  const std::string text = readFile(path_);
  // With an empty device string, deviceProperties is written as an empty array right after
  // schemaVersion.
  const std::string head = " {\n    \"schemaVersion\": 1,\n    \"deviceProperties\": [],\n    ";
  EXPECT_EQ(text.substr(0, head.size()), head);
  const std::string eventsStart = "\"traceEvents\": [\n    ";
  const size_t events = text.find(eventsStart);
  ASSERT_NE(events, std::string::npos);
  EXPECT_EQ(text.substr(events + eventsStart.size()), expected);

  // These two keys lie between the checked head and the event list, so they are checked on the
  // parsed file instead.
  const json trace = parseTrace();
  EXPECT_EQ(trace["baseTimeNanoseconds"], b);
  EXPECT_EQ(trace["displayTimeUnit"], "ms");
}

// The job name from the environment is "train", but the caller's entry under the same key wins.
// The empty version is still written as "", and an unset variable is left out. A caller's
// host_name replaces the machine's name.
TEST_F(ChromeTraceLoggerTest, HeadCarriesJobHostAndCallerMetadata) {
  ::setenv("LX_PROFILER_JOB_NAME", "train", 1);
  ::setenv("LX_PROFILER_JOB_VERSION", "", 1);
  {
    ChromeTraceLogger writer(path_);
    // Values are JSON text: an object stays an object, an empty value reads back as null, and text
    // that does not parse, such as "abc", is kept as a string. The device string of two objects is
    // wrapped into one array.
    writer.handleTraceStart({{"LX_PROFILER_JOB_NAME", R"("mine")"},
                             {"host_name", R"("elsewhere")"},
                             {"object", R"({"a": [1, 2]})"},
                             {"broken", "{\"a\\\": \n1"},
                             {"empty", ""},
                             {"word", "abc"}},
                            R"({"id": 0},{"id": 1})");
    finalize(writer, base());
  }
  const json trace = parseTrace();
  EXPECT_EQ(trace["LX_PROFILER_JOB_NAME"], "mine");
  EXPECT_EQ(trace["LX_PROFILER_JOB_VERSION"], "");
  EXPECT_FALSE(trace.contains("LX_PROFILER_JOB_ATTEMPT_INDEX"));
  EXPECT_EQ(trace["host_name"], "elsewhere");
  EXPECT_EQ(trace["object"], json::parse(R"({"a": [1, 2]})"));
  // A line feed is dropped and a backslash becomes "/"; what is then not JSON stays as text.
  EXPECT_EQ(trace["broken"], "{\"a/\": 1");
  EXPECT_TRUE(trace["empty"].is_null());
  EXPECT_EQ(trace["word"], "abc");
  EXPECT_EQ(trace["deviceProperties"], json::parse(R"([{"id": 0}, {"id": 1}])"));
}

// A caller's metadata under a key that the file uses itself would make the key appear twice: a
// reader that keeps the first "traceEvents" would lose every event.
TEST_F(ChromeTraceLoggerTest, CallerMetadataCannotRepeatTheFilesOwnKeys) {
  // Each of these six keys is written by the file itself, so caller entries under them must be
  // dropped, whatever their value.
  const std::string ownKeys[] = {"traceEvents",         "schemaVersion",    "displayTimeUnit",
                                 "baseTimeNanoseconds", "deviceProperties", "traceName"};
  // distributedInfo and mine are not among the file's own keys, so both caller values reach the
  // file unchanged.
  std::unordered_map<std::string, std::string> metadata = {
      {"mine", "1"}, {"distributedInfo", R"({"backend": "caller"})"}};
  for (const std::string& key : ownKeys) {
    metadata[key] = "[]";
  }
  FakeActivity op;
  op.start = base() + 1000;
  op.length = 10;
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart(metadata, R"({"id": 0})");
    writer.handleActivity(op);
    finalize(writer, base() + 2000);
  }
  EXPECT_EQ(duplicateKeys(readFile(path_)), std::vector<std::string>{});
  const json trace = parseTrace();
  EXPECT_EQ(trace["schemaVersion"], 1);
  EXPECT_EQ(trace["deviceProperties"], json::parse(R"([{"id": 0}])"));
  EXPECT_EQ(trace["displayTimeUnit"], "ms");
  EXPECT_EQ(trace["baseTimeNanoseconds"], base());
  EXPECT_EQ(trace["traceName"], path_);
  EXPECT_EQ(trace["mine"], 1);
  EXPECT_EQ(trace["distributedInfo"], json::parse(R"({"backend": "caller"})"));
  EXPECT_EQ(eventsWithPhase(trace, "X").size(), 1u);
  EXPECT_EQ(eventsWithPhase(trace, "i").size(), 1u);  // the window's end

  // Exactly one warning per dropped key, each naming the key in single quotes; with six keys that
  // gives six warnings.
  const std::vector<std::string> warnings = log_.messages(LoggerOutputType::WARNING);
  EXPECT_EQ(warnings.size(), std::size(ownKeys));
  for (const std::string& key : ownKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                              return w.find("'" + key + "'") != std::string::npos;
                            }),
              1);
  }
}

// Escaping turns each byte that is not UTF-8 into U+FFFD, so distinct keys of the caller's
// metadata can come out equal at the top level: one is written, with one WARNING naming it.
TEST_F(ChromeTraceLoggerTest, CallerMetadataKeysThatEscapingMakesEqualAppearOnce) {
  // Both invalid bytes escape to U+FFFD, so "k\xff" and "k\xfe" collapse into this third key.
  // Which value survives depends on the map's iteration order, which is why any of 1, 2 or 3 is
  // accepted.
  const std::string cleaned = "k\xEF\xBF\xBD";  // U+FFFD
  const std::unordered_map<std::string, std::string> metadata = {
      {"k\xff", "1"}, {"k\xfe", "2"}, {cleaned, "3"}, {"mine", "4"}};
  FakeActivity op;
  op.start = base() + 1000;
  op.length = 10;
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart(metadata, "");
    writer.handleActivity(op);
    finalize(writer, base() + 2000);
  }
  EXPECT_EQ(duplicateKeys(readFile(path_)), std::vector<std::string>{});
  const json trace = parseTrace();
  ASSERT_TRUE(trace.contains(cleaned));
  EXPECT_TRUE(trace[cleaned] == 1 || trace[cleaned] == 2 || trace[cleaned] == 3);
  EXPECT_EQ(trace["mine"], 4);
  EXPECT_EQ(eventsWithPhase(trace, "X").size(), 1u);
  const std::vector<std::string> warnings = log_.messages(LoggerOutputType::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("'" + cleaned + "'"), std::string::npos) << warnings[0];
}

TEST_F(ChromeTraceLoggerTest, HostNameComesFromTheMachine) {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name always
  // ends in a terminator.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  {
    ChromeTraceLogger writer(path_);
    // Device text that is not JSON is written as a one-string array rather than breaking the file.
    writer.handleTraceStart({}, "not json");
    finalize(writer, base());
  }
  const json trace = parseTrace();
  EXPECT_EQ(trace["host_name"], host);
  EXPECT_EQ(trace["deviceProperties"], json::array({"not json"}));
}

// Hostile text in every kind of slot: quoted names, JSON-text values and fragments,
// environment values, collective strings and the trace path itself.
TEST_F(ChromeTraceLoggerTest, EveryFileParsesWhateverTheTraceHolds) {
  struct Case {
    const char* name;
    std::string text;
    std::string readBack;   // as it reads back from a slot that is only escaped
    std::string sanitized;  // from one that also drops line feeds and turns '\' into '/'
  };
  // Each case is run through every slot below, and the file must still parse. A lone 0x80 byte
  // becomes U+FFFD in both slots, while valid UTF-8, tabs and quotes survive unchanged.
  const Case cases[] = {
      {"quote", R"(a"b)", R"(a"b)", R"(a"b)"},
      {"backslash", R"(a\b)", R"(a\b)", "a/b"},
      {"newline", "a\nb", "a\nb", "ab"},
      {"tab", "a\tb", "a\tb", "a\tb"},
      {"byte 0x80",
       "a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"utf8", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"empty", "", "", ""},
      {"json breaker", R"(}],{"x":)", R"(}],{"x":)", R"(}],{"x":)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = c.text;
    const std::string quoted = "\"" + s + "\"";
    // The text goes into the file name too, so the traceName slot is exercised; the counter n
    // keeps the names distinct, even for the empty case.
    const std::string path = dir_ + "/t" + std::to_string(n++) + s + ".json";
    ::setenv("LX_PROFILER_JOB_NAME", s.c_str(), 1);
    {
      ChromeTraceLogger writer(path);
      // The caller key s with value 1 is later read back as trace[c.readBack] == 1, which proves
      // the key itself was escaped.
      writer.handleTraceStart({{s, "1"}, {"value", s}, {"quoted", quoted}},
                              R"({"name": ")" + s + "\"}");
      // A span's name becomes its tid, so the first event's tid must read back as the escaped
      // text.
      TraceSpan span(base() + 10, base() + 20, s, s);
      writer.handleTraceSpan(span);

      FakeActivity comms;
      comms.activityName = "record_param_comms";
      // The record_param_comms values reach the kernel through linked; some are given quoted and
      // some raw, so both forms of every field meet the escaper.
      comms.values = {{"Collective name", quoted},
                      {"In msg nelems", s},
                      {"Out msg nelems", "4"},
                      {"Group size", s},
                      {"dtype", quoted},
                      {"Input Tensors start", s},
                      {"Output Tensors start", s},
                      {"In split size", s},
                      {"Out split size", s},
                      {"Process Group Name", quoted},
                      {"Process Group Description", "\"default_pg\""},
                      {"Process Group Ranks", s},
                      {"Dst Rank", s},
                      {"Src Rank", s},
                      {"Seq", s},
                      {"Comms Id", s},
                      {"Rank", s}};
      FakeActivity kernel;
      kernel.kind = ActivityType::CONCURRENT_KERNEL;
      kernel.activityName = s;
      kernel.linked = &comms;
      kernel.metadata = "\"" + s + "\": \"" + s + "\"";
      writer.handleActivity(kernel);

      FakeActivity op;
      op.activityName = s;
      op.metadata = s;
      writer.handleActivity(op);

      FakeActivity instant;
      instant.kind = ActivityType::CPU_INSTANT_EVENT;
      instant.activityName = s;
      instant.metadata = "\"i\": \"" + s + "\"";
      writer.handleActivity(instant);

      FakeActivity hardware;
      hardware.kind = ActivityType::HARDWARE_COUNTERS;
      hardware.counters = {{s, 1}};
      writer.handleActivity(hardware);
      // A copy of the hardware counter with only the kind and name changed, so the second counter
      // path gets the same hostile key.
      FakeActivity counters = hardware;
      counters.kind = ActivityType::ZORVA_COUNTERS;
      counters.activityName = s;
      writer.handleActivity(counters);

      writer.handleDeviceInfo({1, 1, s, s}, base());
      writer.handleResourceInfo({2, 2, 1, s, ResourceInfo::kThread}, base());
      writer.handleResourceInfo({3, 3, 1, s, ResourceInfo::kStream}, base());
      writer.handleOverheadInfo({s}, base());
      finalize(writer, base() + 30);
      // Any failed write makes the read-back checks meaningless, so the writer's error is checked
      // while it is still alive.
      ASSERT_FALSE(writer.writeError()) << writer.writeError().message();
    }
    const std::string text = readFile(path);
    ASSERT_TRUE(json::accept(text)) << text;
    const json trace = json::parse(text);
    // The environment value goes through the sanitizing slot, where line feeds are dropped and
    // backslashes turn into '/'.
    EXPECT_EQ(trace["LX_PROFILER_JOB_NAME"], c.sanitized);
    EXPECT_EQ(trace[c.readBack], 1);
    EXPECT_EQ(trace["traceEvents"][0]["tid"], c.readBack);  // the span's row
    // Only the CPU instant carries the bare name: the other instants are named "Iteration Start:
    // …" and "Record Window End", so exactly one match is expected.
    const auto instants = eventsWithPhase(trace, "i");
    const auto named = std::count_if(instants.begin(), instants.end(),
                                     [&](const json& e) { return e["name"] == c.readBack; });
    EXPECT_EQ(named, 1);
    EXPECT_TRUE(trace["distributedInfo"].is_object());
  }
  ::unsetenv("LX_PROFILER_JOB_NAME");
}

// Negative resource ids are shown by their magnitude (-9 gives tid 9), while INT64_MIN, whose
// magnitude does not fit, gives tid 0. Overhead info gets a process_name row under pid -1. Quotes
// in a row name come out escaped.
TEST_F(ChromeTraceLoggerTest, RowsNameThreadsAndEscapeQuotes) {
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart({}, "");
    writer.handleResourceInfo({7, 1, 10, "main", ResourceInfo::kThread}, base());
    writer.handleResourceInfo({-9, 2, 10, "stream 9 \"x\"", ResourceInfo::kStream}, base());
    writer.handleResourceInfo({INT64_MIN, 3, 10, "odd", ResourceInfo::kStream}, base());
    writer.handleOverheadInfo({"overhead"}, base());
    finalize(writer, base());
  }
  const std::string text = readFile(path_);
  // This looks at the raw text, because parsing would hide whether the quotes were
  // backslash-escaped.
  EXPECT_NE(text.find(R"("name": "stream 9 \"x\"")"), std::string::npos);
  const json trace = parseTrace();
  std::vector<std::tuple<int64_t, int64_t, std::string>> names;
  for (const auto& e : eventsWithPhase(trace, "M")) {
    if (e["name"] == "thread_name" || e["name"] == "process_name") {
      names.emplace_back(e["pid"], e["tid"], e["args"]["name"]);
    }
  }
  const std::vector<std::tuple<int64_t, int64_t, std::string>> expected = {
      {10, 7, "thread 7 (main)"}, {10, 9, "stream 9 \"x\""}, {10, 0, "odd"}, {-1, 0, "overhead"}};
  EXPECT_EQ(names, expected);
}

// An end of 0 and an end before the start both give dur 0.0. A start 100 ns before the base is
// clamped to ts 0, and the duration keeps the full 1100 ns, which is 1.1.
TEST_F(ChromeTraceLoggerTest, SpansClampDurationsAndRepeatTheirSortRow) {
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart({}, "");
    writer.handleTraceSpan(TraceSpan(base() + 5000, 0, "open", ""));
    writer.handleTraceSpan(TraceSpan(base() + 5000, base() + 4000, "backwards", ""));
    writer.handleTraceSpan(TraceSpan(base() - 100, base() + 1000, "early", ""));
    finalize(writer, base());
  }
  // A negative duration printed with three decimals would contain "0.-", so its absence shows no
  // negative value reached the text.
  EXPECT_EQ(readFile(path_).find("0.-"), std::string::npos);
  const json trace = parseTrace();
  std::vector<std::pair<std::string, double>> spans;
  for (const auto& e : eventsWithPhase(trace, "X")) {
    spans.emplace_back(e["tid"], e["dur"]);
  }
  const std::vector<std::pair<std::string, double>> expected = {
      {"open", 0.0}, {"backwards", 0.0}, {"early", 1.1}};
  EXPECT_EQ(spans, expected);
  const auto rows = eventsWithPhase(trace, "M");
  // Each span writes its own process_sort_index row under pid "Spans", so three spans give three
  // such rows.
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](const json& e) { return e["pid"] == "Spans"; }),
      3);
  EXPECT_EQ(eventsWithPhase(trace, "X")[2]["ts"], 0.0);
}

// finalizeMemoryTrace only logs that it is not implemented: it creates no file and sets no write
// error.
TEST_F(ChromeTraceLoggerTest, MemoryTraceFinalisationOnlyLogs) {
  ChromeTraceLogger writer(path_);
  Config config;
  writer.finalizeMemoryTrace(dir_ + "/memory.json", config);
  EXPECT_TRUE(log_.contains("finalizeMemoryTrace not implemented for ChromeTraceLogger"));
  EXPECT_FALSE(fs::exists(dir_ + "/memory.json"));
  EXPECT_FALSE(writer.writeError());
}

}  // namespace
}  // namespace libtessel::test
