// Typed metadata: the keys, value kinds and the visitor that every trace activity accepts.
//
// An activity never formats its metadata itself; it hands each entry, with its kind preserved,
// to a visitor (the JSON rendering of trace writers is one). Activities call only the
// visitValue overloads. Visitors are used by one thread, for one pass, then dropped.
//
// The order of the virtual operations is part of the library's binary interface: code compiled
// elsewhere implements and calls them by slot, so new operations go nowhere but at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace libtessel {

// The key of one metadata entry. T only selects the visitValue overload; the field holds no
// value. The name is a view: keys are constants with static lifetime or views of a map key
// that outlives the visit.
template <typename T>
struct MetadataField {
  std::string_view name;
};

// A value that is already JSON text; written out unchanged and never validated.
struct RawJson {
  std::string json;
};

// Element of a nested integer list: an integer list, or a list of integer lists.
using NestedIntListElement = std::variant<std::vector<int64_t>, std::vector<std::vector<int64_t>>>;
using NestedIntList = std::vector<NestedIntListElement>;

class ITypedMetadataVisitor {
 public:
  virtual ~ITypedMetadataVisitor() = default;

  // A nested object starts under `key`; endDict closes the innermost one.
  virtual void beginDict(std::string_view key) = 0;
  virtual void endDict() = 0;
  // An entry whose value kind the sender cannot express.
  virtual void visitUnsupported(std::string_view key) = 0;

  virtual void visitValue(const MetadataField<int64_t>& field, int64_t value) = 0;
  virtual void visitValue(const MetadataField<double>& field, double value) = 0;
  virtual void visitValue(const MetadataField<bool>& field, bool value) = 0;
  virtual void visitValue(const MetadataField<std::string>& field, std::string_view value) = 0;
  virtual void visitValue(const MetadataField<std::vector<int64_t>>& field,
                          const std::vector<int64_t>& value) = 0;
  virtual void visitValue(const MetadataField<std::vector<std::string>>& field,
                          const std::vector<std::string>& value) = 0;
  virtual void visitValue(const MetadataField<RawJson>& field, const RawJson& value) = 0;
  virtual void visitValue(const MetadataField<uint64_t>& field, uint64_t value) = 0;
  virtual void visitValue(const MetadataField<NestedIntList>& field,
                          const NestedIntList& value) = 0;
};

}  // namespace libtessel
