#include "JsonText.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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

constexpr auto kSpaceBytes = [] {
  std::array<bool, 256> space{};
  space[' '] = space['\t'] = space['\n'] = space['\r'] = true;
  return space;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` below `limit` (at most 0x80). Borrows only run upwards,
// so the lowest bit set always marks a byte that is really below the limit.
constexpr uint64_t bytesBelow(uint64_t word, uint64_t limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}

// The high bit of each byte of `word` that is not plain; the lowest one set is exact.
constexpr uint64_t specialBytes(uint64_t word) {
  return (word & kHighBits) | bytesBelow(word, 0x20) | bytesBelow(word ^ (kOnes * '"'), 1) |
         bytesBelow(word ^ (kOnes * '\\'), 1);
}

// The first byte from `p` on that is not plain, or `end`; eight bytes at a time while it can.
// The scanners below are inlined into the check's loop: it runs once per event.
[[gnu::always_inline]] inline const char* skipPlain(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    if (const uint64_t special = specialBytes(word); special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(special) / 8;
      }
      break;
    }
    p += 8;
  }
  while (p != end && kPlainBytes[static_cast<unsigned char>(*p)]) {
    ++p;
  }
  return p;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Scanners of one JSON token: each takes the text from `p` to `end` and returns where the
// token ends, or nullptr when the text there is not one.

[[gnu::always_inline]] inline const char* skipSpace(const char* p, const char* end) {
  while (p != end && kSpaceBytes[static_cast<unsigned char>(*p)]) {
    ++p;
  }
  return p;
}

const char* scanLiteral(const char* p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

const char* skipDigits(const char* p, const char* end) {
  while (p != end && *p >= '0' && *p <= '9') {
    ++p;
  }
  return p;
}

const char* scanNumber(const char* p, const char* end) {
  const char* start = p;
  if (p != end && *p == '-') {
    ++p;
  }
  if (p != end && *p == '0') {
    ++p;
  } else if (const char* digitsEnd = skipDigits(p, end); digitsEnd != p) {
    p = digitsEnd;
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    const char* digitsEnd = skipDigits(++p, end);
    if (digitsEnd == p) {
      return nullptr;
    }
    p = digitsEnd;
  }
  bool exponent = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) {
      ++p;
    }
    const char* digitsEnd = skipDigits(p, end);
    if (digitsEnd == p) {
      return nullptr;
    }
    p = digitsEnd;
  }
  // Readers turn numbers into doubles; one that does not fit would be refused there.
  if (exponent || p - start > 300) {
    double parsed = 0;
    const auto result = std::from_chars(start, p, parsed);
    if (result.ec != std::errc() || !std::isfinite(parsed)) {
      return nullptr;
    }
  }
  return p;
}

// Four hex digits at `p`: the code unit, or -1.
long hexUnit(const char* p, const char* end) {
  if (end - p < 4) {
    return -1;
  }
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    if (!isHexDigit(c)) {
      return -1;
    }
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// The rest of an escape after its backslash.
const char* scanEscape(const char* p, const char* end) {
  if (p == end) {
    return nullptr;
  }
  const char escape = *p++;
  if (escape != 'u') {
    return std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos ? nullptr : p;
  }
  const long unit = hexUnit(p, end);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
    return nullptr;
  }
  p += 4;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    p = scanLiteral(p, end, "\\u");
    if (p == nullptr) {
      return nullptr;
    }
    const long low = hexUnit(p, end);
    if (low < 0xDC00 || low > 0xDFFF) {
      return nullptr;
    }
    p += 4;
  }
  return p;
}

[[gnu::always_inline]] inline const char* scanString(const char* p, const char* end) {
  if (p == end || *p != '"') {
    return nullptr;
  }
  ++p;
  while ((p = skipPlain(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      return p + 1;
    }
    if (c < 0x20) {
      return nullptr;
    }
    if (c >= 0x80) {
      const size_t length = utf8SequenceLength({p, static_cast<size_t>(end - p)}, 0);
      if (length == 0) {
        return nullptr;
      }
      p += length;
    } else if ((p = scanEscape(p + 1, end)) == nullptr) {
      return nullptr;
    }
  }
  return nullptr;
}

// A string, number or literal.
const char* scanScalar(const char* p, const char* end) {
  switch (*p) {
    case '"':
      return scanString(p, end);
    case 't':
      return scanLiteral(p, end, "true");
    case 'f':
      return scanLiteral(p, end, "false");
    case 'n':
      return scanLiteral(p, end, "null");
    default:
      return scanNumber(p, end);
  }
}

// `"key":` with the white space around it.
const char* scanKey(const char* p, const char* end) {
  p = scanString(skipSpace(p, end), end);
  if (p == nullptr) {
    return nullptr;
  }
  p = skipSpace(p, end);
  return p != end && *p == ':' ? p + 1 : nullptr;
}

// A check of RFC 8259 JSON text in one pass, with an explicit stack of open containers, so
// that nesting is bounded without recursion. `implied` is the closing bracket of a container
// whose brackets are not in the text (its end closes it), or 0 when the text is one value.
bool checkJson(std::string_view text, char implied) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::array<char, kMaxJsonDepth> closers;
  size_t depth = 0;
  if (implied != 0) {
    closers[depth++] = implied;
    p = skipSpace(p, end);
    if (p == end) {
      return true;
    }
    if (implied == '}' && (p = scanKey(p, end)) == nullptr) {
      return false;
    }
  }
  // The implied container sits at depth 1; only the end of the text closes it.
  const auto impliedOpen = [&] { return depth == 1 && implied != 0; };
  for (;;) {
    // A value.
    p = skipSpace(p, end);
    if (p == end) {
      return false;
    }
    if (*p == '{' || *p == '[') {
      if (depth == closers.size()) {
        return false;
      }
      const bool object = *p == '{';
      closers[depth++] = object ? '}' : ']';
      p = skipSpace(p + 1, end);
      if (p == end || *p != closers[depth - 1]) {
        if (object && (p = scanKey(p, end)) == nullptr) {
          return false;
        }
        continue;
      }
      // An empty container.
      ++p;
      --depth;
    } else if ((p = scanScalar(p, end)) == nullptr) {
      return false;
    }
    // After a value: close containers up to the next comma or the end.
    for (;;) {
      p = skipSpace(p, end);
      if (depth == 0) {
        return p == end;
      }
      if (p == end) {
        return impliedOpen();
      }
      if (*p == ',') {
        ++p;
        break;
      }
      if (*p != closers[depth - 1] || impliedOpen()) {
        return false;
      }
      ++p;
      --depth;
    }
    if (closers[depth - 1] == '}' && (p = scanKey(p, end)) == nullptr) {
      return false;
    }
  }
}

// Appends a piece of text to `out`.
void put(std::string& out, std::string_view text) { out.append(text); }
void put(fmt::memory_buffer& out, std::string_view text) {
  const size_t size = out.size();
  out.resize(size + text.size());
  std::memcpy(out.data() + size, text.data(), text.size());
}
void put(char*& out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  out += text.size();
}

template <typename Out>
void appendEscaped(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // Runs of plain bytes go out in one piece.
    const char* plainEnd = skipPlain(p, end);
    put(out, {p, static_cast<size_t>(plainEnd - p)});
    if (plainEnd == end) {
      return;
    }
    p = plainEnd;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      const char pair[] = {'\\', static_cast<char>(c)};
      put(out, {pair, sizeof(pair)});
      ++p;
    } else if (c < 0x20) {
      const char unit[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(out, {unit, sizeof(unit)});
      ++p;
    } else if (const size_t length = utf8SequenceLength({p, static_cast<size_t>(end - p)}, 0);
               length > 0) {
      put(out, {p, length});
      p += length;
    } else {
      put(out, "\xEF\xBF\xBD");
      ++p;
    }
  }
}

// The end of the value at `p`, in text that is known to be valid.
const char* skipValidValue(const char* p, const char* end) {
  if (*p != '{' && *p != '[') {
    return scanScalar(p, end);
  }
  size_t depth = 0;
  while (p != end) {
    switch (*p) {
      case '"':
        p = scanString(p, end);
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) {
          return p + 1;
        }
        break;
      default:
        break;
    }
    ++p;
  }
  return end;
}

// Appends `c` as UTF-8.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text of the valid string contents `text` with its escapes resolved.
void unescapeValid(std::string& out, std::string_view text) {
  out.clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    const char escape = p[1];
    p += 2;
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto unit = static_cast<uint32_t>(hexUnit(p, end));
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const auto low = static_cast<uint32_t>(hexUnit(p + 2, end));
          p += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, unit);
        break;
      }
      default:  // '"', '\\' and '/'
        out += escape;
        break;
    }
  }
}

}  // namespace

bool JsonMemberReader::next(std::string_view& key, std::string_view& member) {
  const char* p = skipSpace(p_, end_);
  if (p != end_ && *p == ',') {
    p = skipSpace(p + 1, end_);
  }
  if (p == end_) {
    p_ = p;
    return false;
  }
  const char* const start = p;
  const char* const keyEnd = scanString(p, end_);
  const std::string_view raw(start + 1, static_cast<size_t>(keyEnd - start) - 2);
  if (raw.find('\\') == std::string_view::npos) {
    key = raw;
  } else {
    unescapeValid(key_, raw);
    key = key_;
  }
  p = skipSpace(skipSpace(keyEnd, end_) + 1, end_);  // past the colon
  p_ = skipValidValue(p, end_);
  member = {start, static_cast<size_t>(p_ - start)};
  return true;
}

bool isJsonValue(std::string_view text) { return checkJson(text, 0); }

bool isJsonObjectBody(std::string_view text) { return checkJson(text, '}'); }

bool isJsonArrayBody(std::string_view text) { return checkJson(text, ']'); }

bool needsJsonEscape(std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* p = skipPlain(text.data(), end); p != end; p = skipPlain(p, end)) {
    const size_t length = static_cast<unsigned char>(*p) < 0x80
                              ? 0
                              : utf8SequenceLength({p, static_cast<size_t>(end - p)}, 0);
    if (length == 0) {
      return true;
    }
    p += length;
  }
  return false;
}

void appendJsonEscaped(std::string& out, std::string_view text) { appendEscaped(out, text); }

void appendJsonEscaped(fmt::memory_buffer& out, std::string_view text) { appendEscaped(out, text); }

char* writeJsonEscaped(char* out, std::string_view text) {
  appendEscaped(out, text);
  return out;
}

void appendJsonValue(fmt::memory_buffer& out, std::string_view text) {
  if (text.empty()) {
    put(out, "null");
  } else if (isJsonValue(text)) {
    put(out, text);
  } else {
    put(out, "\"");
    appendEscaped(out, text);
    put(out, "\"");
  }
}

}  // namespace libtessel::internal
