// Turns mangled C++ symbol names (GPU kernel names among them) into readable ones for
// traces. Stateless and safe from any thread; never throws for bad input.
#pragma once

#include <string>

namespace libtessel {

// The demangled name; "" for nullptr. Only a name that begins with "_Z" is a mangled symbol:
// any other name (a kernel called "f" or "Ss", which the demangler would read as a type) comes
// back unchanged, and so does one that cannot be demangled, that holds a NUL byte, or that is
// longer than kMaxDemangleLength characters.
std::string demangle(const char* name);
std::string demangle(const std::string& name);

inline constexpr size_t kMaxDemangleLength = 8192;

}  // namespace libtessel
