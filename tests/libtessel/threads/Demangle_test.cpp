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
    // Through the C string, which ends at the first NUL; the same as output when empty.
    std::string cOutput = {};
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
      // Plain names that the demangler would read as type names.
      {"f", "f", "f"},
      {"i", "i", "i"},
      {"v", "v", "v"},
      {"d", "d", "d"},
      {"Pf", "Pf", "Pf"},
      {"Ss", "Ss", "Ss"},
      {"nested type", "N2ns1SE", "N2ns1SE"},
      {"mangled name not at the start", "x_Z3fooi", "x_Z3fooi"},
      {"Z alone", "_Z", "_Z"},
      // A NUL byte: neither the text before it read as a type ("a" is signed char) nor a
      // mangled name cut off there.
      {"plain with NUL", std::string("a\0b", 3), std::string("a\0b", 3), "a"},
      {"mangled with NUL", std::string("_Z3fooi\0x", 9), std::string("_Z3fooi\0x", 9), "foo(int)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as booleans: the long texts would flood the failure message.
    EXPECT_TRUE(demangle(c.input) == c.output);
    EXPECT_TRUE(demangle(c.input.c_str()) == (c.cOutput.empty() ? c.output : c.cOutput));
  }
}

TEST(DemangleTest, NullIsEmpty) { EXPECT_EQ(demangle(static_cast<const char*>(nullptr)), ""); }

}  // namespace
}  // namespace libtessel
