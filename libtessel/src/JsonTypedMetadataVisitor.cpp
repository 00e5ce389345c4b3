/*
 * Turns a metadata visit into a JSON fragment in out_: each visitValue writes its key through
 * appendKey, which puts ", " before every key except the first of its level, and then its value
 * text. Nested dictionaries set first_ on entry and clear it on exit, so separators follow the
 * nesting. Arrays go through appendArray and the file-local appendElement overloads, which call
 * each other for nested lists, while appendText decides from the mode whether keys and text are
 * escaped.
 */
#include "JsonTypedMetadataVisitor.h"

#include "JsonText.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace libtessel::internal {

namespace {

// Element writers that appendArray picks by element type; none of them looks at the visitor's
// mode.
void appendElement(std::string& out, int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Copied between quotes as it stands; the escaping mode writes string arrays itself and does not
// reach this overload.
void appendElement(std::string& out, const std::string& value) {
  out += '"';
  out += value;
  out += '"';
}

void appendElement(std::string& out, const std::vector<int64_t>& value) {
  JsonTypedMetadataVisitor::appendArray(out, value);
}

void appendElement(std::string& out, const std::vector<std::vector<int64_t>>& value) {
  out += '[';
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    JsonTypedMetadataVisitor::appendArray(out, value[i]);
  }
  out += ']';
}

// Every alternative the variant holds needs an overload above, or this visit does not compile.
void appendElement(std::string& out, const NestedIntListElement& value) {
  std::visit([&out](const auto& list) { appendElement(out, list); }, value);
}

}  // namespace

JsonTypedMetadataVisitor::JsonTypedMetadataVisitor(Text text) : text_(text) {
  out_.reserve(kReservedChars);
}

void JsonTypedMetadataVisitor::appendText(std::string_view text) {
  if (text_ == Text::Escaped) {
    appendJsonEscaped(out_, text);
  } else {
    out_ += text;
  }
}

void JsonTypedMetadataVisitor::appendQuoted(std::string_view text) {
  out_ += '"';
  appendText(text);
  out_ += '"';
}

template <typename T>
void JsonTypedMetadataVisitor::appendArray(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    appendElement(out, values[i]);
  }
  out += ']';
}

// The template is defined only here, so only these element types link; the header's extern
// declarations keep other files from instantiating their own.
template void JsonTypedMetadataVisitor::appendArray(std::string&, const std::vector<int64_t>&);
template void JsonTypedMetadataVisitor::appendArray(std::string&, const std::vector<std::string>&);
template void JsonTypedMetadataVisitor::appendArray(std::string&,
                                                    const std::vector<NestedIntListElement>&);

void JsonTypedMetadataVisitor::appendKey(std::string_view key) {
  if (!first_) {
    out_ += ", ";
  }
  first_ = false;
  out_ += '"';
  appendText(key);
  out_ += "\": ";
}

// first_ is set only after appendKey, so the dict's own key still gets its separator while the
// dict's first member gets none.
void JsonTypedMetadataVisitor::beginDict(std::string_view key) {
  appendKey(key);
  out_ += '{';
  first_ = true;
}

// The dict counts as a written member of the outer level: beginDict("a"), x=1, endDict, y=2 gives
// "a": {"x": 1}, "y": 2.
void JsonTypedMetadataVisitor::endDict() {
  out_ += '}';
  first_ = false;
}

void JsonTypedMetadataVisitor::visitUnsupported(std::string_view key) {
  appendKey(key);
  out_ += "\"<unsupported metadata type>\"";
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<int64_t>& field, int64_t value) {
  appendKey(field.name);
  appendElement(out_, value);
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<double>& field, double value) {
  appendKey(field.name);
  // JSON has no infinities or NaN; quoting them keeps the fragment parseable.
  if (std::fabs(value) <= std::numeric_limits<double>::max()) {
    fmt::format_to(std::back_inserter(out_), "{}", value);
  } else {
    // NaN fails the comparison just as the infinities do, so it also lands here, quoted as fmt
    // prints it.
    fmt::format_to(std::back_inserter(out_), "\"{}\"", value);
  }
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<bool>& field, bool value) {
  appendKey(field.name);
  out_ += value ? "true" : "false";
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<std::string>& field,
                                          std::string_view value) {
  appendKey(field.name);
  appendQuoted(value);
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<std::vector<int64_t>>& field,
                                          const std::vector<int64_t>& value) {
  appendKey(field.name);
  appendArray(out_, value);
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<std::vector<std::string>>& field,
                                          const std::vector<std::string>& value) {
  appendKey(field.name);
  // Raw mode quotes each element unchanged; the escaping mode quotes each one through appendText
  // instead.
  if (text_ == Text::Raw) {
    appendArray(out_, value);
    return;
  }
  out_ += '[';
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) {
      out_ += ", ";
    }
    appendQuoted(value[i]);
  }
  out_ += ']';
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<RawJson>& field,
                                          const RawJson& value) {
  appendKey(field.name);
  // Raw mode copies the text as it stands; the escaping mode keeps it only when it parses as one
  // JSON value and otherwise writes it as an escaped string.
  if (text_ == Text::Escaped && !isJsonValue(value.json)) {
    appendQuoted(value.json);
    return;
  }
  out_ += value.json;
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<uint64_t>& field, uint64_t value) {
  appendKey(field.name);
  // Formatted here rather than through the int64_t appendElement, so values above INT64_MAX keep
  // their own digits.
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonTypedMetadataVisitor::visitValue(const MetadataField<NestedIntList>& field,
                                          const NestedIntList& value) {
  appendKey(field.name);
  appendArray(out_, value);
}

}  // namespace libtessel::internal
