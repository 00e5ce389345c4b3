// Base of every configuration class: turns KEY=VALUE text into settings.
//
// Owns the line parser, the value conversions shared by configuration classes, the time and
// text of the last parse, and named feature configurations: child configurations, owned by
// their parent, that see every key the parent does not handle. Called by Config (the only
// concrete class), the configuration loader and the profiler proxy.
//
// No lock: an object is parsed and changed by one thread at a time; owners of shared objects
// guard them. Feature configurations are deleted with their parent and never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace libtessel {

class AbstractConfig {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  AbstractConfig& operator=(const AbstractConfig&) = delete;
  AbstractConfig(AbstractConfig&&) = delete;
  AbstractConfig& operator=(AbstractConfig&&) = delete;

  virtual ~AbstractConfig();

  // A copy of this feature configuration for `parent`, a copy of its parent; owned by the
  // caller.
  virtual AbstractConfig* cloneDerived(AbstractConfig& parent) const = 0;

  // Adjusts settings for a request made by the application itself.
  virtual void setClientDefaults();

  // Applies one key; true when the key belongs to this class. May throw a standard exception
  // for a value it rejects.
  virtual bool handleOption(const std::string& name, std::string& value);

  // Completes and checks the settings after a parse; `fallbackProfileStartTime` stands in
  // for a start time the text did not give.
  virtual void validate(const TimePoint& fallbackProfileStartTime) = 0;

  // Writes a human-readable summary to `s`.
  virtual void printActivityProfilerConfig(std::ostream& s) const;

  // Derives settings that depend on the selected activity types.
  virtual void setActivityDependentConfig();

  // Parses KEY=VALUE lines ("#" starts a comment). Returns false at the first malformed line
  // or rejected value (ERROR record), leaving the keys of earlier lines applied, the source
  // unchanged and validate not run. Unknown keys give a WARNING record and are skipped. On
  // success runs validate with the moment the parse began and stores `text` as the source.
  bool parse(const std::string& text);

  // The moment the last parse began, or ended once it completed; epoch before any parse.
  TimePoint parseTime() const { return parseTime_; }

  // The complete text of the last parse that completed.
  const std::string& source() const { return source_; }

  // Decimal integer in [minValue, maxValue]; throws std::invalid_argument otherwise.
  int64_t toIntRange(const std::string& val, int64_t minValue, int64_t maxValue) const;
  int32_t toInt32(const std::string& val) const;
  int64_t toInt64(const std::string& val) const;
  // One of the ten boolean words, any case; throws std::invalid_argument otherwise.
  bool toBool(std::string& val) const;
  std::string toLower(std::string& s) const;
  bool endsWith(const std::string& s, const std::string& suffix) const;
  // Tokens between delimiters, each trimmed of tab, line feed and space.
  std::vector<std::string> splitAndTrim(const std::string& s, char delim) const;

  // The feature configuration under `name`, or null; owned by this object.
  AbstractConfig* feature(const std::string& name) const {
    auto it = featureConfigs_.find(name);
    return it == featureConfigs_.end() ? nullptr : it->second;
  }

 protected:
  AbstractConfig() = default;
  // Copies the parse time and source; feature configurations are the derived class's to copy.
  AbstractConfig(const AbstractConfig& other)
      : parseTime_(other.parseTime_), source_(other.source_) {}

  // Takes ownership of `cfg` under `name`, deleting a configuration already stored there; a
  // null `cfg` is ignored.
  void addFeature(const std::string& name, AbstractConfig* cfg);

  // Gives `parent` (a copy of this object) its own copies of the feature configurations,
  // made by cloneDerived under the same names.
  void cloneFeaturesInto(AbstractConfig& parent) const;

 private:
  TimePoint parseTime_{};
  std::string source_;
  std::map<std::string, AbstractConfig*> featureConfigs_;  // owned
};

}  // namespace libtessel
