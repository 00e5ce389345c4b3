// Reads the vtable slot of a virtual member function, for tests that pin interface layouts:
// code compiled outside the library calls these interfaces slot by slot. On the Itanium ABI a
// pointer to a virtual member holds 1 plus the byte offset of its vtable entry; the destructor
// takes entries 0 and 1, so the first declared operation sits at entry 2.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace libtessel::test {

template <typename PMF>
ptrdiff_t slotOf(PMF pmf) {
  static_assert(sizeof(pmf) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t words[2];
  std::memcpy(words, &pmf, sizeof(pmf));
  return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

struct Slot {
  const char* name;
  ptrdiff_t actual;
};

// Expects the listed operations at consecutive entries from 2, in the order given.
inline void expectConsecutiveFromTwo(const std::vector<Slot>& slots) {
  ptrdiff_t expected = 2;
  for (const auto& s : slots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.actual, expected++);
  }
}

}  // namespace libtessel::test
