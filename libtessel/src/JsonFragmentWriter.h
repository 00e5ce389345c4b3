// Straight JSON rendering of the metadata of the library's own GPU activities.
//
// The GPU activities (RocprofActivity.h) list their metadata once, through a template that
// either visits it (visitTypedMetadata) or hands it to a JsonFragmentWriter, which appends the
// same text as JsonTypedMetadataVisitor would, straight into the caller's buffer. Their keys are
// constants and their text values fixed words and numbers, so the fragment is always a valid
// object body with nothing for the trace writer to clean: ChromeTraceLogger writes the metadata
// of a DirectJsonActivity without an intermediate string and without checking it again. Every other
// activity goes the checked way. One writer serves one rendering on one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "libtessel/ITraceActivity.h"
#include "libtessel/ITypedMetadataVisitor.h"

namespace libtessel::internal {

class JsonFragmentWriter {
 public:
  explicit JsonFragmentWriter(fmt::memory_buffer& out) : out_(out) {}

  // Inlined: each entry is a reservation and a few copies into it.
  void operator()(const MetadataField<int64_t>& field, int64_t value) {
    Entry entry(*this, field.name, kMaxIntChars);
    entry.p = fmt::format_to(entry.p, FMT_COMPILE("{}"), value);
  }
  void operator()(const MetadataField<uint64_t>& field, uint64_t value) {
    Entry entry(*this, field.name, kMaxIntChars);
    entry.p = fmt::format_to(entry.p, FMT_COMPILE("{}"), value);
  }
  void operator()(const MetadataField<double>& field, double value);
  // The text is written as it stands: callers pass words that need no escaping.
  void operator()(const MetadataField<std::string>& field, std::string_view value) {
    Entry entry(*this, field.name, value.size() + 2);
    *entry.p++ = '"';
    entry.copy(value);
    *entry.p++ = '"';
  }
  void operator()(const MetadataField<std::vector<int64_t>>& field,
                  std::span<const int64_t> values) {
    Entry entry(*this, field.name, 2 + values.size() * (kMaxIntChars + 2));
    *entry.p++ = '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        entry.copy(", ");
      }
      entry.p = fmt::format_to(entry.p, FMT_COMPILE("{}"), values[i]);
    }
    *entry.p++ = ']';
  }

 private:
  // Room for any 64-bit integer in decimal, sign included.
  static constexpr size_t kMaxIntChars = 20;

  // One entry written through a raw cursor: the separator when due and "key": are written at
  // once, the value after them; the buffer takes the entry's length at the end.
  struct Entry {
    Entry(JsonFragmentWriter& writer, std::string_view key, size_t valueRoom) : out(writer.out_) {
      out.reserve(out.size() + key.size() + valueRoom + 6);
      p = out.data() + out.size();
      if (!writer.first_) {
        copy(", ");
      }
      writer.first_ = false;
      *p++ = '"';
      copy(key);
      copy("\": ");
    }
    ~Entry() { out.resize(static_cast<size_t>(p - out.data())); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void copy(std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    }

    fmt::memory_buffer& out;
    char* p;
  };

  fmt::memory_buffer& out_;
  bool first_ = true;
};

// Hands each entry to a typed-metadata visitor instead; the counterpart of JsonFragmentWriter
// for the same listing template.
class TypedMetadataForwarder {
 public:
  explicit TypedMetadataForwarder(ITypedMetadataVisitor& visitor) : visitor_(visitor) {}

  template <typename T, typename V>
  void operator()(const MetadataField<T>& field, const V& value) {
    visitor_.visitValue(field, value);
  }
  void operator()(const MetadataField<std::vector<int64_t>>& field,
                  std::span<const int64_t> values) {
    visitor_.visitValue(field, std::vector<int64_t>(values.begin(), values.end()));
  }

 private:
  ITypedMetadataVisitor& visitor_;
};

// The base of activities whose metadata JsonFragmentWriter renders: the trace writer appends
// it as it comes.
class DirectJsonActivity : public ITraceActivity {
 public:
  // Appends the metadata fragment ("key": value entries, no braces); may append nothing.
  virtual void appendMetadataJson(fmt::memory_buffer& out) const = 0;
};

}  // namespace libtessel::internal
