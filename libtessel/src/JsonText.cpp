#include "JsonText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace libtessel::internal {
namespace {

// Length of the valid UTF-8 sequence that starts text[pos] (a byte of 0x80 or more), or 0
// when the bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8SequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const auto continuation = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b >= lo && b <= hi;
  };
  const unsigned b0 = byte(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return continuation(byte(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(byte(1), lo, hi) && continuation(byte(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(byte(1), lo, hi) && continuation(byte(2)) && continuation(byte(3)) ? 4 : 0;
  }
  return 0;
}

// Bytes that stand for themselves inside a JSON string: printable ASCII but '"' and '\\'.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

bool plainByte(unsigned char c) { return kPlainBytes[c]; }

// Index of the first byte from `pos` on that is not a plain byte, or the text's size.
size_t skipPlain(std::string_view text, size_t pos) {
  while (pos < text.size() && plainByte(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  return pos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A check of RFC 8259 JSON text in one pass, with an explicit stack of open containers, so
// that nesting is bounded without recursion.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  bool wholeValue() { return run(0); }

  // The members of an object or the elements of an array, up to the end of the text.
  bool wholeBody(bool object) { return run(object ? '}' : ']'); }

 private:
  enum class Expect { kFirstKey, kKey, kFirstValue, kValue, kAfterValue };

  // `implied` is the closing bracket of a container whose brackets are not in the text (its
  // end closes it), or 0 when the text is one value.
  bool run(char implied) {
    std::array<char, kMaxJsonDepth> closers{};
    size_t depth = 0;
    if (implied != 0) {
      closers[depth++] = implied;
    }
    Expect expect = implied == '}'   ? Expect::kFirstKey
                    : implied == ']' ? Expect::kFirstValue
                                     : Expect::kValue;
    for (;;) {
      skipSpace();
      const bool end = pos_ == text_.size();
      const char c = end ? '\0' : text_[pos_];
      // Whether the innermost container closes here: its bracket, or the end for the implied one.
      const auto closes = [&] {
        if (depth == 1 && implied != 0) {
          return end;
        }
        return !end && c == closers[depth - 1];
      };
      switch (expect) {
        case Expect::kFirstKey:
        case Expect::kFirstValue:
          if (closes()) {
            pos_ += end ? 0 : 1;
            --depth;
            expect = Expect::kAfterValue;
          } else {
            expect = expect == Expect::kFirstKey ? Expect::kKey : Expect::kValue;
          }
          break;
        case Expect::kKey:
          if (!string() || !take(':')) {
            return false;
          }
          expect = Expect::kValue;
          break;
        case Expect::kValue:
          if (c == '{' || c == '[') {
            if (depth == closers.size()) {
              return false;
            }
            ++pos_;
            closers[depth++] = c == '{' ? '}' : ']';
            expect = c == '{' ? Expect::kFirstKey : Expect::kFirstValue;
          } else if (end || !scalar(c)) {
            return false;
          } else {
            expect = Expect::kAfterValue;
          }
          break;
        case Expect::kAfterValue:
          if (depth == 0) {
            return end;
          }
          if (c == ',') {
            ++pos_;
            expect = closers[depth - 1] == '}' ? Expect::kKey : Expect::kValue;
          } else if (closes()) {
            pos_ += end ? 0 : 1;
            --depth;
          } else {
            return false;
          }
          break;
      }
    }
  }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A string, number or literal starting with c.
  bool scalar(char c) {
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ > start;
  }

  bool number() {
    const size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    bool exponent = false;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      exponent = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    // Readers turn numbers into doubles; one that does not fit would be refused there.
    if (exponent || pos_ - start > 300) {
      double parsed = 0;
      const auto result = std::from_chars(text_.data() + start, text_.data() + pos_, parsed);
      return result.ec == std::errc() && std::isfinite(parsed);
    }
    return true;
  }

  // Four hex digits after "\u"; returns the code unit or -1.
  long hexUnit() {
    if (pos_ + 4 > text_.size()) {
      return -1;
    }
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      if (!isHexDigit(c)) {
        return -1;
      }
      unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    pos_ += 4;
    return unit;
  }

  bool string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return false;
    }
    ++pos_;
    while ((pos_ = skipPlain(text_, pos_)) < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      if (c >= 0x80) {
        const size_t length = utf8SequenceLength(text_, pos_);
        if (length == 0) {
          return false;
        }
        pos_ += length;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        continue;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      const char escape = text_[pos_++];
      if (escape != 'u') {
        if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      const long unit = hexUnit();
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
        return false;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (!literal("\\u")) {
          return false;
        }
        const long low = hexUnit();
        if (low < 0xDC00 || low > 0xDFFF) {
          return false;
        }
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool isJsonValue(std::string_view text) { return JsonChecker(text).wholeValue(); }

bool isJsonObjectBody(std::string_view text) { return JsonChecker(text).wholeBody(true); }

bool isJsonArrayBody(std::string_view text) { return JsonChecker(text).wholeBody(false); }

bool needsJsonEscape(std::string_view text) {
  for (size_t i = skipPlain(text, 0); i < text.size(); i = skipPlain(text, i)) {
    const size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 0 : utf8SequenceLength(text, i);
    if (length == 0) {
      return true;
    }
    i += length;
  }
  return false;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainByte(c)) {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (const size_t length = utf8SequenceLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
}

}  // namespace libtessel::internal
