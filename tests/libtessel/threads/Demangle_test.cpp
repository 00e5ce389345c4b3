#include "Demangle.h"

#include <gtest/gtest.h>

#include <string>

namespace libtessel {
namespace {

// "_Z<n><n letters>v": a mangled function name of `length` characters (four-digit n).
std::string mangledOfLength(size_t length) {
  const size_t nameLength = length - 7;
  return "_Z" + std::to_string(nameLength) + std::string(nameLength, 'a') + "v";
}

TEST(DemangleTest, DemanglesOrReturnsTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // The standard library's demangler itself gives up on names of more than 1024
  // characters, so that is the longest name that can come back demangled.
  const std::string longDemangled = mangledOfLength(1024);
  const std::string tooLong = mangledOfLength(kMaxDemangleLength + 1);
  const Case cases[] = {
      {"plain name", "main", "main"},
      {"mangled", "_Z3fooi", "foo(int)"},
      {"kernel", "_ZN2ns6kernelIfEEvPT_i", "void ns::kernel<float>(float*, int)"},
      {"broken mangling", "_Z3fo", "_Z3fo"},
      {"empty", "", ""},
      {"long mangled name", longDemangled, std::string(1024 - 7, 'a') + "()"},
      {"past the length limit", tooLong, tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as booleans: the long texts would flood the failure message.
    EXPECT_TRUE(demangle(c.input) == c.output);
    EXPECT_TRUE(demangle(c.input.c_str()) == c.output);
  }
}

TEST(DemangleTest, NullIsEmpty) { EXPECT_EQ(demangle(static_cast<const char*>(nullptr)), ""); }

}  // namespace
}  // namespace libtessel
