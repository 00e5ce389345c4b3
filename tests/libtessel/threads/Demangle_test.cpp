#include "Demangle.h"

#include <gtest/gtest.h>

namespace libtessel {
namespace {

TEST(DemangleTest, DemanglesMangledNames) { EXPECT_EQ(demangle("_Z3fooi"), "foo(int)"); }

}  // namespace
}  // namespace libtessel
