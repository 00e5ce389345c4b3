#include "Demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace libtessel {

namespace {

// The demangled text of a mangled symbol name, or `name` itself. A NUL byte follows `name`.
std::string demangleOrKeep(std::string_view name) {
  // Bounds the demangler's work on pathological names. Text past a NUL byte would be lost,
  // and the demangler reads anything else as a type name.
  if (name.size() > kMaxDemangleLength || name.find('\0') != std::string_view::npos ||
      !name.starts_with("_Z")) {
    return std::string(name);
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.data(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) {
    return std::string(name);
  }
  return demangled.get();
}

}  // namespace

std::string demangle(const char* name) {
  if (name == nullptr) {
    return "";
  }
  return demangleOrKeep(name);
}

std::string demangle(const std::string& name) { return demangleOrKeep(name); }

}  // namespace libtessel
