/*
 * Checks the exact JSON text that JsonTypedMetadataVisitor builds as it is fed typed metadata,
 * with one table row per kind of value or order of calls. Each row drives a fresh visitor through
 * visitValue, beginDict and endDict, visitUnsupported or appendKey, and compares json() with its
 * expected text. The rows fix the separators, the integer extremes, the shortest double form with
 * non-finite values quoted, text copied without escaping, and nested lists. A second test calls
 * the static appendArray on a string that already holds text.
 */
#include "JsonTypedMetadataVisitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace libtessel::internal {
namespace {

using Feed = std::function<void(JsonTypedMetadataVisitor&)>;

// Builds a feed that visits one field of type T; the lambda holds key and value by copy, and the
// string_view row points into a literal that outlives it.
template <typename T, typename V>
Feed one(const char* key, V value) {
  return [key, value](JsonTypedMetadataVisitor& v) { v.visitValue(MetadataField<T>{key}, value); };
}

struct Case {
  const char* name;
  Feed feed;
  std::string expected;
};

TEST(JsonTypedMetadataVisitorTest, RendersEachKindAndSeparator) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"nothing visited", [](auto&) {}, ""},
      {"one entry", one<int64_t>("n", int64_t{3}), R"("n": 3)"},
      {"two entries",
       [](auto& v) {
         v.visitValue(MetadataField<int64_t>{"n"}, 3);
         v.visitValue(MetadataField<std::string>{"s"}, "abc");
       },
       R"("n": 3, "s": "abc")"},
      {"zero", one<int64_t>("i", int64_t{0}), R"("i": 0)"},
      {"negative", one<int64_t>("i", int64_t{-7}), R"("i": -7)"},
      {"smallest int64", one<int64_t>("i", std::numeric_limits<int64_t>::min()),
       R"("i": -9223372036854775808)"},
      {"largest uint64", one<uint64_t>("u", std::numeric_limits<uint64_t>::max()),
       R"("u": 18446744073709551615)"},
      {"whole double", one<double>("d", 2.0), R"("d": 2)"},
      {"fraction", one<double>("d", 0.5), R"("d": 0.5)"},
      {"shortest round trip", one<double>("d", 0.1), R"("d": 0.1)"},
      {"large double", one<double>("d", 1e16), R"("d": 1e+16)"},
      {"infinity quoted", one<double>("d", kInf), R"("d": "inf")"},
      {"minus infinity quoted", one<double>("d", -kInf), R"("d": "-inf")"},
      {"nan quoted", one<double>("d", std::numeric_limits<double>::quiet_NaN()),
       R"("d": "nan")"},
      {"true", one<bool>("b", true), R"("b": true)"},
      {"false", one<bool>("b", false), R"("b": false)"},
      {"text copied unescaped", one<std::string>("s", std::string_view(R"(a"b\c)")),
       R"("s": "a"b\c")"},
      {"empty int list", one<std::vector<int64_t>>("l", std::vector<int64_t>{}), R"("l": [])"},
      {"int list", one<std::vector<int64_t>>("l", std::vector<int64_t>{1, -2, 3}),
       R"("l": [1, -2, 3])"},
      {"empty text list", one<std::vector<std::string>>("t", std::vector<std::string>{}),
       R"("t": [])"},
      {"text list", one<std::vector<std::string>>("t", std::vector<std::string>{"a", "b"}),
       R"("t": ["a", "b"])"},
      {"raw json unchanged", one<RawJson>("r", RawJson{R"({"x":[1,2]})"}),
       R"("r": {"x":[1,2]})"},
      {"nested list",
       one<NestedIntList>("n", NestedIntList{std::vector<int64_t>{1, 2},
                                             std::vector<std::vector<int64_t>>{{3}, {4, 5}}}),
       R"("n": [[1, 2], [[3], [4, 5]]])"},
      {"empty nested list", one<NestedIntList>("n", NestedIntList{}), R"("n": [])"},
      {"dict then outer key",
       [](auto& v) {
         // After endDict the outer level goes on with ", ", so the whole dict counts as one entry
         // there: "d": {"x": 1}, "y": 2.
         v.beginDict("d");
         v.visitValue(MetadataField<int64_t>{"x"}, 1);
         v.endDict();
         v.visitValue(MetadataField<int64_t>{"y"}, 2);
       },
       R"("d": {"x": 1}, "y": 2)"},
      {"dict with two keys after an entry",
       [](auto& v) {
         // The dict's own key gets ", " after "a", but its first inner key gets no separator after
         // the opening brace.
         v.visitValue(MetadataField<bool>{"a"}, true);
         v.beginDict("d");
         v.visitValue(MetadataField<int64_t>{"x"}, 1);
         v.visitValue(MetadataField<int64_t>{"z"}, 3);
         v.endDict();
       },
       R"("a": true, "d": {"x": 1, "z": 3})"},
      {"empty dict", [](auto& v) { v.beginDict("d"); v.endDict(); }, R"("d": {})"},
      {"unsupported", [](auto& v) { v.visitUnsupported("k"); },
       R"("k": "<unsupported metadata type>")"},
      {"key then own value",
       [](auto& v) {
         // appendKey writes only the key and its colon, with no value, yet a second key still gets
         // ", " before it. The separator follows keys, not values.
         v.appendKey("a");
         v.appendKey("b");
       },
       R"("a": , "b": )"},
  };
  // A fresh visitor for each row keeps separator state from carrying over, and SCOPED_TRACE names
  // the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonTypedMetadataVisitor visitor;
    c.feed(visitor);
    EXPECT_EQ(visitor.json(), c.expected);
  }
}

// appendArray keeps the text already in the string, and two calls put their arrays back to back
// with no separator between them.
TEST(JsonTypedMetadataVisitorTest, AppendArrayWritesToAnyString) {
  std::string out = "x=";
  JsonTypedMetadataVisitor::appendArray(out, std::vector<std::string>{"p", "q"});
  JsonTypedMetadataVisitor::appendArray(out, std::vector<int64_t>{7});
  EXPECT_EQ(out, R"(x=["p", "q"][7])");
}

}  // namespace
}  // namespace libtessel::internal
