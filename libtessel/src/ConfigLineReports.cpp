/*
 * Caps how much of a config line goes into a log record, and keeps a per-thread chain of
 * BadLineReports so each parse gives records to its first five bad lines and counts the rest by
 * kind.
 */
#include "ConfigLineReports.h"

#include "Logger.h"

namespace libtessel::detail {

namespace {

constexpr size_t kMaxQuotedBytes = 256;
// Bad lines of one text that get a record each; the rest are only counted.
constexpr int kMaxReportedLines = 5;

// The innermost open report on this thread. The constructor pushes onto it and the destructor
// restores the enclosing one, so nested reports must end in reverse order.
thread_local BadLineReports* currentReports = nullptr;

}  // namespace

std::string quoteConfigLine(std::string_view line) {
  if (line.size() <= kMaxQuotedBytes) {
    return escapeControlChars(line);
  }
  return escapeControlChars(line.substr(0, kMaxQuotedBytes)) + "...";
}

BadLineReports::BadLineReports() : enclosing_(currentReports) { currentReports = this; }

BadLineReports::~BadLineReports() { currentReports = enclosing_; }

bool BadLineReports::admit(Kind kind) {
  BadLineReports* reports = currentReports;
  if (reports == nullptr) {
    return true;
  }
  // The five-record cap is shared by both kinds; only the unshown counts are kept per kind.
  if (reports->reported_ < kMaxReportedLines) {
    ++reports->reported_;
    return true;
  }
  ++reports->unshown_[static_cast<size_t>(kind)];
  return false;
}

void BadLineReports::reportUnshown() const {
  if (const int n = unshown_[static_cast<size_t>(Kind::kUnrecognized)]; n > 0) {
    LOG(WARNING) << n << " more unrecognized config lines not shown";
  }
  if (const int n = unshown_[static_cast<size_t>(Kind::kLogFileOutsideAllowedDir)]; n > 0) {
    LOG(WARNING) << n
                 << " more on-demand ACTIVITIES_LOG_FILE lines outside allowed directory not shown";
  }
}

}  // namespace libtessel::detail
