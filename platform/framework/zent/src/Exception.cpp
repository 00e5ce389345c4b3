/*
 * Routes warnings to a replaceable process-wide handler, whose default writes them to standard
 * error, and turns failed checks into a thrown Error.
 */
#include "zent/util/Exception.h"

#include <atomic>
#include <iostream>

namespace zent {
namespace {

WarningHandler& defaultHandler() {
  static WarningHandler handler;
  return handler;
}

std::atomic<WarningHandler*>& currentHandler() {
  // Starts at the default handler, so get_warning_handler never returns null.
  static std::atomic<WarningHandler*> handler{&defaultHandler()};
  return handler;
}

}  // namespace

void WarningHandler::process(const Warning& warning) {
  std::string text = "Warning: " + warning.msg();
  if (!warning.verbatim()) {
    const SourceLocation& where = warning.source_location();
    text += str(" (", where.function, " at ", where.file, ":", where.line, ")");
  }
  std::cerr << text << '\n';
}

WarningHandler* set_warning_handler(WarningHandler* handler) noexcept {
  // A null handler restores the default; the handler installed before is returned.
  return currentHandler().exchange(handler != nullptr ? handler : &defaultHandler());
}

WarningHandler* get_warning_handler() noexcept { return currentHandler().load(); }

void warn(const Warning& warning) { get_warning_handler()->process(warning); }

namespace detail {

void quillCheckFail(const char* /*func*/, const char* /*file*/, std::uint32_t /*line*/,
                    const std::string& msg) {
  throw Error(msg);
}

}  // namespace detail
}  // namespace zent
