// The framework's errors and warnings: zent::Error raised by check failures, and warnings
// handed to a replaceable process-wide handler.
//
// Anyone may raise or warn from any thread. The warning handler is read and replaced
// atomically; the default one writes each warning to stderr. A handler must outlive its
// registration.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "zent/util/StringUtil.h"

namespace zent {

class Error : public std::exception {
 public:
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& msg() const noexcept { return msg_; }

 private:
  std::string msg_;
};

struct SourceLocation {
  const char* function;
  const char* file;
  std::uint32_t line;
};

// The kind of warning meant for the framework's users.
struct UserWarning {};

class Warning {
 public:
  // verbatim: the message is shown as it stands, without its source location.
  Warning(UserWarning kind, const SourceLocation& source_location, std::string msg, bool verbatim)
      : kind_(kind), source_location_(source_location), msg_(std::move(msg)), verbatim_(verbatim) {}

  UserWarning kind() const noexcept { return kind_; }
  const SourceLocation& source_location() const noexcept { return source_location_; }
  const std::string& msg() const noexcept { return msg_; }
  bool verbatim() const noexcept { return verbatim_; }

 private:
  UserWarning kind_;
  SourceLocation source_location_;
  std::string msg_;
  bool verbatim_;
};

class WarningHandler {
 public:
  virtual ~WarningHandler() = default;
  // Writes "Warning: <msg>", then " (<function> at <file>:<line>)" unless verbatim, to stderr.
  virtual void process(const Warning& warning);
};

// Null restores the default handler. Returns the handler in place before.
WarningHandler* set_warning_handler(WarningHandler* handler) noexcept;
WarningHandler* get_warning_handler() noexcept;

// Reports the warning through the current handler.
void warn(const Warning& warning);

namespace detail {

// Throws zent::Error carrying `msg`.
[[noreturn]] void quillCheckFail(const char* func, const char* file, std::uint32_t line,
                                 const std::string& msg);

}  // namespace detail
}  // namespace zent

// Fails with a zent::Error whose message joins the remaining arguments when cond is false.
#define ZENT_CHECK(cond, ...)                                                                  \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      ::zent::detail::quillCheckFail(__func__, __FILE__, static_cast<std::uint32_t>(__LINE__), \
                                     ::zent::str(__VA_ARGS__));                                \
    }                                                                                          \
  } while (false)

// Reports a user warning, located at the call, whose message joins the arguments.
#define ZENT_WARN(...)                                                                  \
  ::zent::warn(::zent::Warning(                                                         \
      ::zent::UserWarning{},                                                            \
      ::zent::SourceLocation{__func__, __FILE__, static_cast<std::uint32_t>(__LINE__)}, \
      ::zent::str(__VA_ARGS__), false))
