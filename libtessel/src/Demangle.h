// Turns mangled C++ symbol names (GPU kernel names among them) into readable ones for
// traces. Stateless and safe from any thread; never throws for bad input.
#pragma once

#include <string>

namespace libtessel {

// The demangled name; "" for nullptr; the input unchanged when it is not a mangled name,
// cannot be demangled, or is longer than kMaxDemangleLength characters.
std::string demangle(const char* name);
std::string demangle(const std::string& name);

inline constexpr size_t kMaxDemangleLength = 8192;

}  // namespace libtessel
