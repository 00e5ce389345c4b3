/*
 * Tests GenericTraceActivity as a plain record whose public fields are set directly and read back
 * through the ITraceActivity getters, which widen them to the interface's integer types. Each kind
 * of metadata value held in its metadataMap is rendered two ways: as a JSON fragment of "key":
 * value entries, meant to parse once wrapped in braces, and as bare text for one key. Other tests
 * cover a variant left valueless by a throw, copies that must not depend on the original's
 * storage, log() dispatching to the logger, and the default counterValues() that activities not
 * overriding it share.
 */
#include "libtessel/GenericTraceActivity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/RecordingActivityLogger.h"

namespace libtessel {
namespace {

// JSON has no infinity literal; the infinity cases below expect it as a quoted string.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A new activity keeps only its span (by address, not as a copy), its type and its name; every
// numeric field reads 0, and metadata and counters are empty.
TEST(GenericTraceActivityTest, StartsEmptyOnItsSpan) {
  const TraceSpan span(10, 20, "step", "#");
  const GenericTraceActivity a(span, ActivityType::USER_ANNOTATION, "annotation");
  EXPECT_EQ(a.traceSpan(), &span);
  EXPECT_EQ(a.type(), ActivityType::USER_ANNOTATION);
  EXPECT_EQ(a.name(), "annotation");
  EXPECT_EQ(a.timestamp(), 0);
  EXPECT_EQ(a.duration(), 0);
  EXPECT_EQ(a.correlationId(), 0);
  EXPECT_EQ(a.deviceId(), 0);
  EXPECT_EQ(a.resourceId(), 0);
  EXPECT_EQ(a.getThreadId(), 0);
  EXPECT_EQ(a.flowId(), 0);
  EXPECT_EQ(a.flowType(), 0);
  EXPECT_FALSE(a.flowStart());
  EXPECT_EQ(a.linkedActivity(), nullptr);
  EXPECT_EQ(a.metadataJson(), "");
  EXPECT_EQ(a.getMetadataValue("anything"), "");
  EXPECT_TRUE(a.counterValues().empty());
}

// Duration is endTime - startTime with no clamping: 200 - 500 gives -300.
TEST(GenericTraceActivityTest, WidensFieldsAsTheirSignednessSays) {
  const TraceSpan span;
  GenericTraceActivity a(span, ActivityType::CPU_OP, "op");
  a.startTime = 500;
  a.endTime = 200;
  a.id = -5;
  a.device = -1;
  a.resource = int64_t{1} << 40;
  a.threadId = -3;
  // The 32-bit flow id is widened without sign extension: 4294967295 stays 4294967295, not -1.
  a.flow.id = std::numeric_limits<uint32_t>::max();
  a.flow.type = 2;
  a.flow.start = 1;

  EXPECT_EQ(a.duration(), -300);
  EXPECT_EQ(a.correlationId(), -5);
  EXPECT_EQ(a.deviceId(), -1);
  EXPECT_EQ(a.resourceId(), int64_t{1} << 40);
  EXPECT_EQ(a.getThreadId(), -3);
  EXPECT_EQ(a.flowId(), int64_t{4294967295});
  EXPECT_EQ(a.flowType(), 2);
  EXPECT_TRUE(a.flowStart());

  // The type is 4 bits wide and the start flag sits above it.
  a.flow.type = 15;
  // With type 15 filling all four bits, the flag must still read false, so the two fields don't
  // overlap.
  a.flow.start = 0;
  EXPECT_EQ(a.flowType(), 15);
  EXPECT_FALSE(a.flowStart());
}

// Each alternative must reach its own visitor overload (an unsigned maximum rendered through
// the signed one would read -1) and have its own text form.
TEST(GenericTraceActivityTest, RendersEachMetadataKind) {
  struct Case {
    const char* name;
    MetadataValue value;
    std::string json;        // metadataJson() with this entry under "k"
    std::string value_text;  // getMetadataValue("k")
  };
  // Text is quoted in the JSON but bare in the value text, infinity becomes "inf", RawJson goes in
  // verbatim, list items are separated by ", ", and a NestedIntList renders each element in turn
  // inside one outer pair of brackets.
  const Case cases[] = {
      {"signed", int64_t{-42}, R"("k": -42)", "-42"},
      {"unsigned max", std::numeric_limits<uint64_t>::max(), R"("k": 18446744073709551615)",
       "18446744073709551615"},
      {"double", 2.5, R"("k": 2.5)", "2.5"},
      {"infinity", kInf, R"("k": "inf")", "inf"},
      {"bool", true, R"("k": true)", "true"},
      {"text", std::string("abc"), R"("k": "abc")", "abc"},
      {"text with its own quotes", std::string(R"("abc")"), R"("k": ""abc"")", R"("abc")"},
      {"int list", std::vector<int64_t>{1, 2}, R"("k": [1, 2])", "[1, 2]"},
      {"text list", std::vector<std::string>{"a", "b"}, R"("k": ["a", "b"])", R"(["a", "b"])"},
      {"raw json", RawJson{R"({"a": 1})"}, R"("k": {"a": 1})", R"({"a": 1})"},
      {"nested list",
       NestedIntList{std::vector<int64_t>{1, 2}, std::vector<std::vector<int64_t>>{{3}, {4, 5}}},
       R"("k": [[1, 2], [[3], [4, 5]]])", "[[1, 2], [[3], [4, 5]]]"},
  };
  const TraceSpan span;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh activity per case, so "k" is the only entry and the fragment holds nothing else.
    GenericTraceActivity a(span, ActivityType::CPU_OP, "op");
    a.metadataMap.emplace("k", c.value);
    EXPECT_EQ(a.metadataJson(), c.json);
    EXPECT_EQ(a.getMetadataValue("k"), c.value_text);
    // A missing key gives empty text, not an error.
    EXPECT_EQ(a.getMetadataValue("other"), "");
  }
}

TEST(GenericTraceActivityTest, MetadataJsonHoldsEveryEntryAsValidJson) {
  const TraceSpan span;
  GenericTraceActivity a(span, ActivityType::CPU_OP, "op");
  a.metadataMap = {{"count", int64_t{3}},
                   {"ratio", 0.25},
                   {"ok", false},
                   {"who", std::string("x")},
                   {"dims", std::vector<int64_t>{4, 5}},
                   {"raw", RawJson{R"({"deep": [1]})"}},
                   {"inf", -kInf}};

  // Compared after parsing, so the fragment must be valid JSON once wrapped in braces, and the
  // order of its entries is not tested.
  const auto parsed = nlohmann::json::parse("{" + a.metadataJson() + "}");
  EXPECT_EQ(parsed.size(), 7u);
  EXPECT_EQ(parsed["count"], 3);
  EXPECT_EQ(parsed["ratio"], 0.25);
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["who"], "x");
  EXPECT_EQ(parsed["dims"], nlohmann::json({4, 5}));
  EXPECT_EQ(parsed["raw"]["deep"][0], 1);
  // Negative infinity becomes the quoted string "-inf".
  EXPECT_EQ(parsed["inf"], "-inf");
}

// A string that converts with a throw leaves a variant with a non-trivial alternative valueless.
struct ThrowsOnConversion {
  operator std::string() const { throw std::runtime_error("no"); }
};

TEST(GenericTraceActivityTest, ValuelessMetadataThrowsInsteadOfRenderingGarbage) {
  const TraceSpan span;
  GenericTraceActivity a(span, ActivityType::CPU_OP, "op");
  // operator[] creates the "k" entry holding a default value before the failing emplace replaces
  // it.
  auto& value = a.metadataMap["k"];
  EXPECT_THROW(value.emplace<RawJson>(ThrowsOnConversion{}), std::runtime_error);
  ASSERT_TRUE(value.valueless_by_exception());
  // Visiting a valueless variant throws std::bad_variant_access, and both renderings pass it on
  // instead of skipping the entry.
  EXPECT_THROW(a.metadataJson(), std::bad_variant_access);
  EXPECT_THROW(a.getMetadataValue("k"), std::bad_variant_access);
}

// Long strings, nested lists and counters make the copy's contents depend on storage the original
// owned; resetting the original before any check would expose a copy that shared it.
TEST(GenericTraceActivityTest, CopyIsDeepAndOutlivesTheOriginal) {
  const TraceSpan span(1, 2, "step", "");
  const GenericTraceActivity parent(span, ActivityType::CPU_OP, "parent");
  auto original = std::make_unique<GenericTraceActivity>(span, ActivityType::USER_ANNOTATION,
                                                         std::string(100, 'n'));
  original->startTime = 7;
  original->endTime = 9;
  original->id = 11;
  original->flow.id = 12;
  original->flow.type = 1;
  original->linked = &parent;
  original->metadataMap = {
      {"text", std::string(200, 't')},
      {"names", std::vector<std::string>{std::string(50, 'a'), "b"}},
      {"nested", NestedIntList{std::vector<std::vector<int64_t>>{{1}, {2, 3}}}},
      {"raw", RawJson{R"({"r": 1})"}}};
  original->counters = {{std::string(40, 'c'), 1.5}, {"d", -2}};
  const std::string json = original->metadataJson();

  // The span and linked activity are copied as pointers: the copy still points at span and parent,
  // which outlive both activities.
  const GenericTraceActivity copy(*original);
  original.reset();

  EXPECT_EQ(copy.name(), std::string(100, 'n'));
  EXPECT_EQ(copy.type(), ActivityType::USER_ANNOTATION);
  EXPECT_EQ(copy.timestamp(), 7);
  // 9 - 7 = 2.
  EXPECT_EQ(copy.duration(), 2);
  EXPECT_EQ(copy.correlationId(), 11);
  EXPECT_EQ(copy.flowId(), 12);
  EXPECT_EQ(copy.flowType(), 1);
  EXPECT_EQ(copy.linkedActivity(), &parent);
  EXPECT_EQ(copy.traceSpan(), &span);
  // The fragment taken before the original was destroyed must match the copy's exactly.
  EXPECT_EQ(copy.metadataJson(), json);
  EXPECT_EQ(copy.getMetadataValue("text"), std::string(200, 't'));
  const std::vector<std::pair<std::string, double>> counters = {{std::string(40, 'c'), 1.5},
                                                                {"d", -2}};
  EXPECT_EQ(copy.counterValues(), counters);
}

TEST(GenericTraceActivityTest, LogReachesOnlyHandleGenericActivity) {
  const TraceSpan span;
  GenericTraceActivity a(span, ActivityType::CPU_INSTANT_EVENT, "mark");
  a.metadataMap.emplace("k", int64_t{1});
  test::RecordingActivityLogger logger;

  // log() makes exactly one logger call, handleGenericActivity, carrying this activity's name and
  // metadata.
  a.log(logger);

  EXPECT_EQ(logger.calls, std::vector<std::string>{"handleGenericActivity"});
  ASSERT_EQ(logger.genericActivities.size(), 1u);
  EXPECT_EQ(logger.genericActivities[0].name(), "mark");
  EXPECT_EQ(logger.genericActivities[0].metadataJson(), R"("k": 1)");
}

// An activity that keeps every interface default.
class BareActivity : public ITraceActivity {
 public:
  int64_t deviceId() const override { return 0; }
  int64_t resourceId() const override { return 0; }
  int32_t getThreadId() const override { return 0; }
  int64_t timestamp() const override { return 0; }
  int64_t duration() const override { return 0; }
  int64_t correlationId() const override { return 0; }
  int32_t flowType() const override { return 0; }
  int64_t flowId() const override { return 0; }
  bool flowStart() const override { return false; }
  ActivityType type() const override { return ActivityType::CPU_OP; }
  std::string name() const override { return ""; }
  const ITraceActivity* linkedActivity() const override { return nullptr; }
  const TraceSpan* traceSpan() const override { return nullptr; }
  void log(ActivityLogger&) const override {}
  std::string metadataJson() const override { return ""; }
  std::string getMetadataValue(const std::string&) const override { return ""; }
};

// BareActivity doesn't override counterValues, so the interface default returns one shared empty
// list: the same address on every call and for every instance.
TEST(GenericTraceActivityTest, DefaultCountersAreOneSharedEmptyList) {
  const BareActivity a;
  const BareActivity b;
  EXPECT_TRUE(a.counterValues().empty());
  EXPECT_EQ(&a.counterValues(), &a.counterValues());
  EXPECT_EQ(&a.counterValues(), &b.counterValues());
}

}  // namespace
}  // namespace libtessel
