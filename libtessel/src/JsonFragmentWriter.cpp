#include "JsonFragmentWriter.h"

#include <fmt/compile.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace libtessel::internal {

namespace {

void put(fmt::memory_buffer& out, std::string_view text) {
  const size_t size = out.size();
  out.resize(size + text.size());
  std::memcpy(out.data() + size, text.data(), text.size());
}

template <typename Int>
void putInt(fmt::memory_buffer& out, Int value) {
  const fmt::format_int text(value);
  put(out, {text.data(), text.size()});
}

}  // namespace

void JsonFragmentWriter::appendKey(std::string_view key) {
  if (!first_) {
    put(out_, ", ");
  }
  first_ = false;
  out_.push_back('"');
  put(out_, key);
  put(out_, "\": ");
}

void JsonFragmentWriter::operator()(const MetadataField<int64_t>& field, int64_t value) {
  appendKey(field.name);
  putInt(out_, value);
}

void JsonFragmentWriter::operator()(const MetadataField<uint64_t>& field, uint64_t value) {
  appendKey(field.name);
  putInt(out_, value);
}

void JsonFragmentWriter::operator()(const MetadataField<double>& field, double value) {
  appendKey(field.name);
  // As the visitor writes it: JSON has no infinities or NaN.
  if (std::fabs(value) <= std::numeric_limits<double>::max()) {
    fmt::format_to(std::back_inserter(out_), FMT_COMPILE("{}"), value);
  } else {
    fmt::format_to(std::back_inserter(out_), FMT_COMPILE("\"{}\""), value);
  }
}

void JsonFragmentWriter::operator()(const MetadataField<std::string>& field,
                                    std::string_view value) {
  appendKey(field.name);
  out_.push_back('"');
  put(out_, value);
  out_.push_back('"');
}

void JsonFragmentWriter::operator()(const MetadataField<std::vector<int64_t>>& field,
                                    std::span<const int64_t> values) {
  appendKey(field.name);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      put(out_, ", ");
    }
    putInt(out_, values[i]);
  }
  out_.push_back(']');
}

}  // namespace libtessel::internal
