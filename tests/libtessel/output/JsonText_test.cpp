/*
 * Tests the JSON text helpers against an independent parser. The whole-value check and the object
 * and array body checks are compared with nlohmann's verdicts. The member reader's split of an
 * object body is checked key by key against a full parse. The escapers are checked for their
 * output, for the exact buffer room they use, and for agreement with needsJsonEscape. Each test
 * walks a table of cases under SCOPED_TRACE, so a failure names its case.
 */
#include "JsonText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace libtessel::internal {
namespace {

struct ValueCase {
  const char* name;
  std::string text;
  bool valid;
};

// What the check keeps as JSON must also parse with an independent parser.
TEST(JsonText, ValueCheckAgreesWithIndependentParser) {
  // The "too deep" case nests kMaxJsonDepth + 2 arrays, past the depth limit, with each bracket
  // closed, so only the depth can make it fail.
  const ValueCase cases[] = {
      {"integer", "42", true},
      {"negative fraction exponent", " -0.5e+3 ", true},
      {"string with escapes", R"("a\"b\\c\n\u00e9\ud83d\ude00")", true},
      {"utf8 string", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
      {"nested", R"({"a": [1, {"b": null}], "c": true, "d": false})", true},
      {"empty containers", "[{}, []]", true},
      {"empty text", "", false},
      {"blank", "  ", false},
      {"two values", "1 2", false},
      {"fragment", R"("a": 1)", false},
      {"trailing comma", "[1,]", false},
      {"leading zero", "01", false},
      {"bare dot", "1.", false},
      {"bare word", "inf", false},
      {"unquoted key", "{a: 1}", false},
      {"raw newline in string", "\"a\nb\"", false},
      {"bad escape", R"("\x")", false},
      {"lone high surrogate", R"("\ud800")", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"byte 0x80 in string", "\"\x80\"", false},
      {"overlong encoding", "\"\xC0\xAF\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"truncated sequence", "\"\xE2\x82\"", false},
      {"number too large for a double", "1e400", false},
      {"unterminated", R"({"a": [1)", false},
      {"too deep", std::string(kMaxJsonDepth + 2, '[') + std::string(kMaxJsonDepth + 2, ']'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isJsonValue(c.text), c.valid);
    // The independent parser is consulted one way only: a value the check accepts must parse, but
    // a rejection rests on isJsonValue alone.
    if (c.valid) {
      EXPECT_TRUE(nlohmann::json::accept(c.text));
    }
  }
}

// A body is the text between the outer brackets, so an empty or blank body passes. A body that
// closes its bracket early and opens another must fail, even though each bracketed part is a valid
// object on its own.
TEST(JsonText, BodiesAreCheckedInsideTheirBrackets) {
  EXPECT_TRUE(isJsonObjectBody(R"("a": 1, "b": [2])"));
  EXPECT_TRUE(isJsonObjectBody(" "));
  EXPECT_FALSE(isJsonObjectBody(R"("a": 1}, {"b": 2)"));
  EXPECT_FALSE(isJsonObjectBody(R"("a"b": 1)"));
  EXPECT_FALSE(isJsonObjectBody(R"("a": 1,)"));
  EXPECT_TRUE(isJsonArrayBody(R"({"x": 1},{"y": 2})"));
  EXPECT_TRUE(isJsonArrayBody(""));
  EXPECT_FALSE(isJsonArrayBody(R"({"x": 1}],[{"y": 2})"));
}

// Keys come back as an independent parser reads them, and each member's text is its own key
// and value, whatever the values nest.
TEST(JsonText, MemberReaderSplitsObjectBodies) {
  const std::string body =
      R"( "a": 1 , "b\u0020c": {"x": ["}", {"y": "]"}]}, "\ud83d\ude00\n": "v\"", "e": [])";
  ASSERT_TRUE(isJsonObjectBody(body));
  const nlohmann::json parsed = nlohmann::json::parse("{" + body + "}");
  std::vector<std::string> keys;
  JsonMemberReader reader(body);
  std::string_view key;
  std::string_view member;
  // next() fills key with the decoded key and member with the raw key-and-value text. Wrapping
  // member in braces must give a one-member object equal to that key's entry in the full parse.
  while (reader.next(key, member)) {
    SCOPED_TRACE(std::string(member));
    keys.emplace_back(key);
    const nlohmann::json one = nlohmann::json::parse("{" + std::string(member) + "}");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin().key(), key);
    EXPECT_EQ(one.begin().value(), parsed.at(std::string(key)));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b c", "\xF0\x9F\x98\x80\n", "e"}));

  // A blank body has no members, so next() returns false on the first call.
  JsonMemberReader blank("  ");
  EXPECT_FALSE(blank.next(key, member));
}

TEST(JsonText, EscapesWhatJsonForbidsAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "cpu_op aten::add (1)", "cpu_op aten::add (1)"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"control characters", std::string("a\nb\tc\x01\x1f", 7) + std::string(1, '\0'),
       R"(a\u000ab\u0009c\u0001\u001f\u0000)"},
      {"valid utf8 kept", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"invalid bytes replaced", "a\x80z\xC3", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"delete kept", "\x7F", "\x7F"},
      {"empty", "", ""},
      {"only control characters: the most room", "\x01\x02", R"(\u0001\u0002)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonEscaped(out, c.text);
    EXPECT_EQ(out, c.escaped);
    // Exactly the room promised, so that the sanitizers see any write past it.
    const auto room = std::make_unique<char[]>(c.text.size() * kMaxEscapedBytesPerByte);
    // writeJsonEscaped returns one past the last byte written. In the empty case the array has
    // size zero, and nothing may be written.
    char* end = writeJsonEscaped(room.get(), c.text);
    EXPECT_EQ(std::string(room.get(), end), c.escaped);
    // needsJsonEscape must be true exactly when escaping changes the text.
    EXPECT_EQ(needsJsonEscape(c.text), c.escaped != c.text);
    EXPECT_TRUE(nlohmann::json::accept("\"" + out + "\""));
  }
}

// Long plain text is scanned a word at a time: a special byte must be found at every offset.
TEST(JsonText, SpecialBytesAreFoundAtEveryOffsetOfLongText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string escaped;
    bool validInString;  // as it stands, between quotes
  };
  const Case cases[] = {
      {"quote", "\"", R"(\")", false},
      {"backslash", "\\", R"(\\)", false},
      {"control", "\x01", R"(\u0001)", false},
      {"unit separator", "\x1f", R"(\u001f)", false},
      {"invalid byte", "\x80", "\xEF\xBF\xBD", false},
      {"utf8", "\xC3\xA9", "\xC3\xA9", true},
      {"delete", "\x7F", "\x7F", true},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the special bytes first, last-but-six, and at every position between.
    // The text is always 24 bytes plus the special bytes, so each offset falls at a different
    // place within the scanned words.
    for (size_t offset = 0; offset <= 17; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      const std::string before(offset, 'x');
      const std::string after(23 - offset, 'y');
      const std::string text = before + c.bytes + after;
      const std::string expected = before + c.escaped + after;
      std::string out;
      appendJsonEscaped(out, text);
      EXPECT_EQ(out, expected);
      // The same escaper also writes into an fmt::memory_buffer, and that output must match the
      // std::string one.
      fmt::memory_buffer buffer;
      appendJsonEscaped(buffer, text);
      EXPECT_EQ(fmt::to_string(buffer), expected);
      EXPECT_EQ(needsJsonEscape(text), expected != text);
      // Unescaped, only the UTF-8 and DEL cases are valid JSON strings; after escaping, every case
      // must be.
      EXPECT_EQ(isJsonValue("\"" + text + "\""), c.validInString);
      EXPECT_TRUE(isJsonValue("\"" + expected + "\""));
    }
  }
}

// JsonValue writes empty text as null, text that is already a JSON value as it stands, and any
// other text as a quoted, escaped string. JsonString always quotes, and JsonEscaped escapes
// without quotes. appendJsonValue follows the JsonValue rule.
TEST(JsonText, FormatArgumentsWriteValidJson) {
  EXPECT_EQ(fmt::format("{}", JsonValue{""}), "null");
  EXPECT_EQ(fmt::format("{}", JsonValue{"[1, 2]"}), "[1, 2]");
  EXPECT_EQ(fmt::format("{}", JsonValue{"abc\"d"}), R"("abc\"d")");
  EXPECT_EQ(fmt::format("{}", JsonString{"a\"b"}), R"("a\"b")");
  EXPECT_EQ(fmt::format("{}", JsonEscaped{"a\"b"}), R"(a\"b)");
  const auto value = [](std::string_view text) {
    fmt::memory_buffer out;
    appendJsonValue(out, text);
    return fmt::to_string(out);
  };
  EXPECT_EQ(value(""), "null");
  EXPECT_EQ(value("[1, 2]"), "[1, 2]");
  EXPECT_EQ(value("abc\"d"), R"("abc\"d")");
}

}  // namespace
}  // namespace libtessel::internal
