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

#include <algorithm>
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
  explicit JsonFragmentWriter(fmt::memory_buffer& out) : out_(out) { reserve(kRoomPerEntry); }
  // The buffer takes the fragment's length.
  ~JsonFragmentWriter() { commit(); }
  JsonFragmentWriter(const JsonFragmentWriter&) = delete;
  JsonFragmentWriter& operator=(const JsonFragmentWriter&) = delete;

  // Inlined: an entry is a few copies into room reserved for several entries at once.
  void operator()(const MetadataField<int64_t>& field, int64_t value) {
    key(field.name, kMaxIntChars);
    p_ = fmt::format_to(p_, FMT_COMPILE("{}"), value);
  }
  void operator()(const MetadataField<uint64_t>& field, uint64_t value) {
    key(field.name, kMaxIntChars);
    p_ = fmt::format_to(p_, FMT_COMPILE("{}"), value);
  }
  void operator()(const MetadataField<double>& field, double value);
  // The text is written as it stands: callers pass words that need no escaping.
  void operator()(const MetadataField<std::string>& field, std::string_view value) {
    key(field.name, value.size() + 2);
    *p_++ = '"';
    copy(value);
    *p_++ = '"';
  }
  void operator()(const MetadataField<std::vector<int64_t>>& field,
                  std::span<const int64_t> values) {
    key(field.name, 2 + values.size() * (kMaxIntChars + 2));
    *p_++ = '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        copy(", ");
      }
      p_ = fmt::format_to(p_, FMT_COMPILE("{}"), values[i]);
    }
    *p_++ = ']';
  }

 private:
  // Room for any 64-bit integer in decimal, sign included.
  static constexpr size_t kMaxIntChars = 20;
  // Reserved at a time: a few entries of numbers and short words.
  static constexpr size_t kRoomPerEntry = 256;

  // The separator when due and "key": , with room for `valueRoom` characters after them.
  void key(std::string_view name, size_t valueRoom) {
    const size_t room = name.size() + valueRoom + 6;
    if (static_cast<size_t>(end_ - p_) < room) {
      commit();
      reserve(std::max(room, kRoomPerEntry));
    }
    if (!first_) {
      copy(", ");
    }
    first_ = false;
    *p_++ = '"';
    copy(name);
    copy("\": ");
  }
  void copy(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void reserve(size_t room) {
    out_.reserve(out_.size() + room);
    p_ = out_.data() + out_.size();
    end_ = out_.data() + out_.capacity();
  }
  void commit() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

  fmt::memory_buffer& out_;
  char* p_ = nullptr;    // where the next character goes
  char* end_ = nullptr;  // the end of the room reserved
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
