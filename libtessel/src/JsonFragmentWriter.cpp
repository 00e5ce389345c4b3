#include "JsonFragmentWriter.h"

#include <cmath>
#include <iterator>
#include <limits>

namespace libtessel::internal {

void JsonFragmentWriter::operator()(const MetadataField<double>& field, double value) {
  // Shortest form, as the visitor writes it; JSON has no infinities or NaN.
  const bool finite = std::fabs(value) <= std::numeric_limits<double>::max();
  const auto text =
      finite ? fmt::format(FMT_COMPILE("{}"), value) : fmt::format(FMT_COMPILE("\"{}\""), value);
  key(field.name, text.size());
  copy(text);
}

}  // namespace libtessel::internal
