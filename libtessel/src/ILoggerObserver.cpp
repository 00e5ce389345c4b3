#include "libtessel/ILoggerObserver.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace libtessel {

namespace {

struct LoggerTypeName {
  const char* name;
  LoggerOutputType type;
};

// Indexed by value; the last row names anything that is not a severity and is never parsed.
constexpr std::array<LoggerTypeName, 7> kLoggerMap{{
    {"VERBOSE", VERBOSE},
    {"INFO", INFO},
    {"WARNING", WARNING},
    {"STAGE", STAGE},
    {"ERROR", ERROR},
    {"USDT", USDT},
    {"???", static_cast<LoggerOutputType>(6)},
}};

constexpr size_t kUnknownRow = kLoggerMap.size() - 1;

}  // namespace

const char* toString(LoggerOutputType t) {
  // Compared as unsigned so that negative values land on the unknown row too.
  const auto index = static_cast<uint32_t>(t);
  return kLoggerMap[index < kUnknownRow ? index : kUnknownRow].name;
}

LoggerOutputType toLoggerOutputType(const std::string& str) {
  for (size_t i = 0; i < kUnknownRow; ++i) {
    if (str == kLoggerMap[i].name) {
      return kLoggerMap[i].type;
    }
  }
  throw std::invalid_argument(fmt::format("Invalid LoggerOutputType: {}", str));
}

}  // namespace libtessel
