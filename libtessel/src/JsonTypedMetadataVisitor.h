// Renders typed metadata as a JSON fragment: "key": value pairs joined by ", ", no braces.
//
// Every activity's metadataJson() runs one of these over its own visitTypedMetadata; the GPU
// records and the device-properties text also call appendKey and appendArray directly and add
// their own value text. By default keys and text values are copied unescaped: callers that may
// hold a quote, a backslash or a control character escape it first. The escaping mode, the
// trace writer's fallback for fragments that do not parse, escapes keys and text values and
// quotes RawJson that is not one valid JSON value. Non-finite doubles are quoted so the
// fragment stays valid JSON. One visitor serves one rendering on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtessel/ITypedMetadataVisitor.h"

namespace libtessel::internal {

class JsonTypedMetadataVisitor : public ITypedMetadataVisitor {
 public:
  // Room reserved up front: most fragments fit without a reallocation.
  static constexpr size_t kReservedChars = 1024;

  enum class Text : uint8_t { Raw, Escaped };

  explicit JsonTypedMetadataVisitor(Text text = Text::Raw);

  void beginDict(std::string_view key) override;
  void endDict() override;
  void visitUnsupported(std::string_view key) override;

  void visitValue(const MetadataField<int64_t>& field, int64_t value) override;
  void visitValue(const MetadataField<double>& field, double value) override;
  void visitValue(const MetadataField<bool>& field, bool value) override;
  void visitValue(const MetadataField<std::string>& field, std::string_view value) override;
  void visitValue(const MetadataField<std::vector<int64_t>>& field,
                  const std::vector<int64_t>& value) override;
  void visitValue(const MetadataField<std::vector<std::string>>& field,
                  const std::vector<std::string>& value) override;
  void visitValue(const MetadataField<RawJson>& field, const RawJson& value) override;
  void visitValue(const MetadataField<uint64_t>& field, uint64_t value) override;
  void visitValue(const MetadataField<NestedIntList>& field, const NestedIntList& value) override;

  // Writes the separator when due, then "key": ; the caller appends the value text.
  void appendKey(std::string_view key);

  // Appends "[", the elements joined by ", ", "]" to `out`. Defined for int64_t,
  // std::string (each element quoted) and NestedIntListElement.
  template <typename T>
  static void appendArray(std::string& out, const std::vector<T>& values);

  // The fragment so far; take it by move once the visit is over.
  const std::string& json() const& { return out_; }
  std::string json() && { return std::move(out_); }

 private:
  // Text as the mode wants it, bare or between quotes.
  void appendText(std::string_view text);
  void appendQuoted(std::string_view text);

  std::string out_;
  Text text_;
  bool first_ = true;  // no key written yet at the current nesting level
};

extern template void JsonTypedMetadataVisitor::appendArray(std::string&,
                                                           const std::vector<int64_t>&);
extern template void JsonTypedMetadataVisitor::appendArray(std::string&,
                                                           const std::vector<std::string>&);
extern template void JsonTypedMetadataVisitor::appendArray(
    std::string&, const std::vector<NestedIntListElement>&);

}  // namespace libtessel::internal
