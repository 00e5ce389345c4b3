/*
 * Parses configuration text of "key = value" lines, one per line, with '#' starting a comment, and
 * owns a map of named feature configurations that receive every option this object does not handle
 * itself. parse offers each key first to this object's handleOption, then to each feature in map
 * order until one accepts it. The conversion helpers throw std::invalid_argument, which parse
 * catches, logs and turns into a false result. Feature configurations are held as raw pointers,
 * deleted here, and replaced when a name is added twice.
 */
#include "libtessel/AbstractConfig.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "ConfigLineReports.h"
#include "Logger.h"

namespace libtessel {

namespace {

// Only tab, newline and space count as white space; a carriage return stays in a token.
constexpr std::string_view kWhitespace = "\t\n ";

bool isBlank(std::string_view line) {
  return line.find_first_not_of(kWhitespace) == std::string_view::npos;
}

std::string_view trim(std::string_view token) {
  const auto first = token.find_first_not_of(kWhitespace);
  // A token of nothing but white space trims to an empty view.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = token.find_last_not_of(kWhitespace);
  return token.substr(first, last - first + 1);
}

}  // namespace

AbstractConfig::~AbstractConfig() {
  // The map owns every feature configuration it holds.
  for (auto& [name, cfg] : featureConfigs_) {
    delete cfg;
  }
}

void AbstractConfig::setClientDefaults() {
  for (auto& [name, cfg] : featureConfigs_) {
    cfg->setClientDefaults();
  }
}

// The base object recognises no key, so every key goes on to the features.
bool AbstractConfig::handleOption(const std::string& /*name*/, std::string& /*value*/) {
  return false;
}

void AbstractConfig::printActivityProfilerConfig(std::ostream& s) const {
  for (const auto& [name, cfg] : featureConfigs_) {
    cfg->printActivityProfilerConfig(s);
  }
}

void AbstractConfig::setActivityDependentConfig() {
  for (auto& [name, cfg] : featureConfigs_) {
    cfg->setActivityDependentConfig();
  }
}

void AbstractConfig::addFeature(const std::string& name, AbstractConfig* cfg) {
  // A null configuration would be called on every key; keep none instead.
  if (cfg == nullptr) {
    return;
  }
  auto [it, inserted] = featureConfigs_.try_emplace(name, cfg);
  if (!inserted) {
    delete it->second;
    it->second = cfg;
  }
}

void AbstractConfig::cloneFeaturesInto(AbstractConfig& parent) const {
  for (const auto& [name, cfg] : featureConfigs_) {
    // The parent takes ownership of each clone, replacing any feature of the same name it already
    // has.
    parent.addFeature(name, cfg->cloneDerived(parent));
  }
}

bool AbstractConfig::parse(const std::string& text) {
  // On failure parseTime_ keeps this start time and source_ keeps the earlier text; only a full
  // success updates both.
  parseTime_ = std::chrono::system_clock::now();
  const TimePoint parseStart = parseTime_;

  // A text of many bad lines costs a few records.
  detail::BadLineReports reports;

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline is still parsed.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);

    // Everything from the first '#' is dropped, so a value cannot contain '#'.
    line = line.substr(0, line.find('#'));
    if (isBlank(line)) {
      continue;
    }
    const std::string lineText(line);
    std::vector<std::string> tokens = splitAndTrim(lineText, '=');
    // Both "a=b=c" (three tokens) and "a" (one token) fail the whole parse; "a=" passes with an
    // empty value.
    if (tokens.size() != 2) {
      reports.reportUnshown();
      LOG(ERROR) << "Invalid config line: " << detail::quoteConfigLine(lineText);
      return false;
    }
    bool handled = false;
    try {
      handled = handleOption(tokens[0], tokens[1]);
      // The first handler that accepts the key stops the search; later features never see it.
      for (auto it = featureConfigs_.begin(); !handled && it != featureConfigs_.end(); ++it) {
        handled = it->second->handleOption(tokens[0], tokens[1]);
      }
    } catch (const std::exception& e) {
      reports.reportUnshown();
      // The exception's text may quote the whole value.
      LOG(ERROR) << "Failed to parse config: " << detail::quoteConfigLine(e.what())
                 << " ; line: " << detail::quoteConfigLine(lineText);
      return false;
    }
    // An unrecognised key only warns, and only while BadLineReports admits another report of that
    // kind; parsing continues.
    if (!handled && detail::BadLineReports::admit(detail::BadLineReports::Kind::kUnrecognized)) {
      LOG(WARNING) << "Unrecognized config line: " << detail::quoteConfigLine(lineText);
    }
  }
  reports.reportUnshown();

  // Validation runs only once every line has been accepted.
  validate(parseStart);
  source_ = text;
  parseTime_ = std::chrono::system_clock::now();
  return true;
}

int64_t AbstractConfig::toIntRange(const std::string& val, int64_t minValue,
                                   int64_t maxValue) const {
  const char* begin = val.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(begin, &end, 10);
  // The whole text must be the number; an embedded NUL counts as a trailing character.
  if (val.empty() || end != begin + val.size()) {
    throw std::invalid_argument(fmt::format("Invalid integer: {}", val));
  }
  if (value < minValue || value > maxValue) {
    throw std::invalid_argument(
        fmt::format("Invalid argument: {} - expected range [{}, {}]", value, minValue, maxValue));
  }
  return value;
}

int32_t AbstractConfig::toInt32(const std::string& val) const {
  // The range 0 to INT32_MAX rejects negatives and keeps the cast lossless.
  return static_cast<int32_t>(toIntRange(val, 0, INT32_MAX));
}

int64_t AbstractConfig::toInt64(const std::string& val) const {
  return toIntRange(val, 0, INT64_MAX);
}

bool AbstractConfig::toBool(std::string& val) const {
  static constexpr std::string_view kTrue[] = {"y", "yes", "t", "true", "1"};
  static constexpr std::string_view kFalse[] = {"n", "no", "f", "false", "0"};
  // Matching ignores case, so "YES" gives true and "Off" throws.
  const std::string lower = toLower(val);
  for (auto word : kTrue) {
    if (lower == word) {
      return true;
    }
  }
  for (auto word : kFalse) {
    if (lower == word) {
      return false;
    }
  }
  throw std::invalid_argument(fmt::format("Invalid bool argument: {}", val));
}

std::string AbstractConfig::toLower(std::string& s) const {
  std::string lower = s;
  for (char& c : lower) {
    // Only ASCII letters are lowered.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

bool AbstractConfig::endsWith(const std::string& s, const std::string& suffix) const {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> AbstractConfig::splitAndTrim(const std::string& s, char delim) const {
  // "a = b" gives {"a", "b"}; text without the delimiter gives one token; text after an embedded
  // NUL is dropped.
  std::string_view rest(s.c_str());  // up to the first NUL
  std::vector<std::string> tokens;
  while (true) {
    const auto pos = rest.find(delim);
    tokens.emplace_back(trim(rest.substr(0, pos)));
    if (pos == std::string_view::npos) {
      return tokens;
    }
    rest = rest.substr(pos + 1);
  }
}

}  // namespace libtessel
