// Straight JSON rendering of the metadata of the library's own GPU activities.
//
// The GPU activities (RocprofActivity.h) list their metadata once, through a template that
// either visits it (visitTypedMetadata) or hands it to a JsonFragmentWriter, which appends the
// same text as JsonTypedMetadataVisitor would, straight into the caller's buffer. Their keys are
// constants and their text values fixed words and numbers, so the fragment is always a valid
// object body with nothing for the trace writer to clean: ChromeTraceLogger writes the metadata
// of a DirectJsonMetadata activity without an intermediate string and without checking it
// again. Every other activity goes the checked way. One writer serves one rendering on one
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "libtessel/ITypedMetadataVisitor.h"

namespace libtessel::internal {

class JsonFragmentWriter {
 public:
  explicit JsonFragmentWriter(fmt::memory_buffer& out) : out_(out) {}

  void operator()(const MetadataField<int64_t>& field, int64_t value);
  void operator()(const MetadataField<uint64_t>& field, uint64_t value);
  void operator()(const MetadataField<double>& field, double value);
  // The text is written as it stands: callers pass keys and words that need no escaping.
  void operator()(const MetadataField<std::string>& field, std::string_view value);
  void operator()(const MetadataField<std::vector<int64_t>>& field,
                  std::span<const int64_t> values);

 private:
  void appendKey(std::string_view key);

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

// Implemented by activities whose metadata JsonFragmentWriter renders: the trace writer
// appends it as it comes.
class DirectJsonMetadata {
 public:
  // Appends the metadata fragment ("key": value entries, no braces); may append nothing.
  virtual void appendMetadataJson(fmt::memory_buffer& out) const = 0;

 protected:
  ~DirectJsonMetadata() = default;
};

}  // namespace libtessel::internal
