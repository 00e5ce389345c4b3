#include "Demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace libtessel {

std::string demangle(const char* name) {
  if (name == nullptr) {
    return "";
  }
  // Bounds the demangler's work on pathological names.
  if (strlen(name) > kMaxDemangleLength) {
    return name;
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) {
    return name;
  }
  return demangled.get();
}

std::string demangle(const std::string& name) { return demangle(name.c_str()); }

}  // namespace libtessel
