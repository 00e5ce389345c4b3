// The framework's message joiner: writes every part into one string, as a stream would.
//
// Header code, used by the check failures, warnings and the device guard to build their
// texts. Pure functions; thread-safe.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace zent {
namespace detail {

// Writes one part; false for a null C string, which ends the message there. (Streaming a
// null C string would fail the stream, which drops it and every later part anyway.)
template <typename T>
bool _str_part(std::ostream& stream, const T& part) {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = part;
    if (text == nullptr) {
      return false;
    }
    stream << text;
  } else {
    stream << part;
  }
  return true;
}

template <typename... Args>
struct _str_wrapper final {
  static std::string call(const Args&... args) {
    std::ostringstream stream;
    static_cast<void>((_str_part(stream, args) && ...));
    return stream.str();
  }
};

}  // namespace detail

template <typename... Args>
std::string str(const Args&... args) {
  return detail::_str_wrapper<Args...>::call(args...);
}

}  // namespace zent
