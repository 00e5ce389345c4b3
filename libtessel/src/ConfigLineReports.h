// How configuration parsing quotes and counts bad lines in its log records.
//
// A configuration text may come from a hostile or careless sender (the monitoring daemon, a
// base file): one long line, or thousands of bad ones, must not flood the log. Records quote
// at most the head of a line, and each text reports only its first few bad lines; the parse
// then writes one summary per kind of the lines it did not show.
//
// AbstractConfig::parse opens a BadLineReports for the text it parses; key handlers that find
// a bad line (Config's on-demand ACTIVITIES_LOG_FILE check) ask it through admit(). The count
// belongs to the calling thread's innermost parse; without a parse every line is reported.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace libtessel::detail {

// The first 256 bytes of a configuration line, control characters escaped, with "..." when
// the line is longer.
std::string quoteConfigLine(std::string_view line);

class BadLineReports {
 public:
  enum class Kind { kUnrecognized, kLogFileOutsideAllowedDir };

  BadLineReports();
  ~BadLineReports();
  BadLineReports(const BadLineReports&) = delete;
  BadLineReports& operator=(const BadLineReports&) = delete;

  // Counts one bad line of the text parsed on this thread; true when it still gets a record.
  static bool admit(Kind kind);
  // Writes one WARNING per kind of the lines that got no record.
  void reportUnshown() const;

 private:
  BadLineReports* const enclosing_;
  int reported_ = 0;
  std::array<int, 2> unshown_{};
};

}  // namespace libtessel::detail
