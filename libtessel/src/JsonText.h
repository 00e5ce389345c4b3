// JSON text helpers of the trace writer: escaping of text that goes between quotes, a check
// of text that is handed in as JSON already (metadata values and fragments), and a reader of
// the members of a checked fragment.
//
// The trace writer (output_json) formats every slot of a trace file through these, so that
// the file parses as JSON whatever names, paths, environment values and metadata it holds,
// while ordinary text comes out byte for byte as it went in; it reads a fragment's members to
// leave out those under its own keys. Pure functions, safe from any thread; a member reader
// belongs to the thread that made it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace libtessel::internal {

// Nesting deeper than this counts as not valid (the check keeps one byte per open level).
inline constexpr int kMaxJsonDepth = 256;

// Whether `text` is exactly one JSON value, white space around it allowed. Strings must hold
// valid UTF-8 and paired surrogate escapes; numbers must fit a double.
bool isJsonValue(std::string_view text);
// Whether "{" + text + "}" is one JSON object, and "[" + text + "]" one JSON array.
bool isJsonObjectBody(std::string_view text);
bool isJsonArrayBody(std::string_view text);

// Reads the top-level members of an object body that isJsonObjectBody accepts, in order.
class JsonMemberReader {
 public:
  explicit JsonMemberReader(std::string_view body)
      : p_(body.data()), end_(body.data() + body.size()) {}

  // The next member: its key unescaped, and its text from the key's opening quote to the end
  // of its value. False after the last member. The key stays valid until the next call.
  bool next(std::string_view& key, std::string_view& member);

 private:
  const char* p_;
  const char* end_;
  std::string key_;  // an unescaped key
};

// Whether appendJsonEscaped would change `text`.
bool needsJsonEscape(std::string_view text);
// Appends `text` as the contents of a JSON string: '"' and '\' get a backslash, control
// characters become \u00xx, and each byte that is not part of valid UTF-8 becomes U+FFFD.
void appendJsonEscaped(std::string& out, std::string_view text);
void appendJsonEscaped(fmt::memory_buffer& out, std::string_view text);
// The most characters that escaping makes of one byte of text.
inline constexpr size_t kMaxEscapedBytesPerByte = 6;
// Writes `text` escaped as appendJsonEscaped does to `out`, which has room for
// kMaxEscapedBytesPerByte characters per byte of text; returns the end of what it wrote.
char* writeJsonEscaped(char* out, std::string_view text);
// Appends JSON text as it stands when it is one valid value, "null" when it is empty, and
// otherwise as a quoted, escaped string.
void appendJsonValue(fmt::memory_buffer& out, std::string_view text);

// Format arguments. JsonEscaped writes the escaped contents of a string (without quotes),
// JsonString the same between quotes. JsonValue writes JSON text as it stands when it is one
// valid value, "null" when it is empty, and otherwise as a quoted, escaped string.
struct JsonEscaped {
  std::string_view text;
};
struct JsonString {
  std::string_view text;
};
struct JsonValue {
  std::string_view text;
};

}  // namespace libtessel::internal

template <>
struct fmt::formatter<libtessel::internal::JsonEscaped> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const libtessel::internal::JsonEscaped& value, FormatContext& ctx) const {
    if (!libtessel::internal::needsJsonEscape(value.text)) {
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    }
    std::string escaped;
    libtessel::internal::appendJsonEscaped(escaped, value.text);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};

template <>
struct fmt::formatter<libtessel::internal::JsonString> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const libtessel::internal::JsonString& value, FormatContext& ctx) const {
    std::string quoted = "\"";
    libtessel::internal::appendJsonEscaped(quoted, value.text);
    quoted += '"';
    return fmt::formatter<std::string_view>::format(quoted, ctx);
  }
};

template <>
struct fmt::formatter<libtessel::internal::JsonValue> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const libtessel::internal::JsonValue& value, FormatContext& ctx) const {
    if (value.text.empty()) {
      return fmt::formatter<std::string_view>::format("null", ctx);
    }
    if (libtessel::internal::isJsonValue(value.text)) {
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    }
    std::string quoted = "\"";
    libtessel::internal::appendJsonEscaped(quoted, value.text);
    quoted += '"';
    return fmt::formatter<std::string_view>::format(quoted, ctx);
  }
};
