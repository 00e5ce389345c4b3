// The trace writer that produces a trace file: Chrome trace-event JSON.
//
// The controller's writer factory makes a ChromeTraceLogger for a "file://" log URL, the
// on-demand handler writes its traces through one, and a saved in-memory trace is replayed
// into one. Events are formatted into a small buffer and written straight to a temporary file
// of the writer's own in the trace's directory (TraceFile), which replaces the trace path by
// one rename when finalizeTrace completes. The trace path thus holds its earlier content or a
// whole trace, never a part, and writers racing for one path each leave a whole trace (the
// later rename wins) or report a failure. Any failure removes the temporary file and leaves
// the trace path alone; so does a writer destroyed unfinished, in the process that created
// it. A writer still unfinished when the process exits may leave its temporary file.
// Every slot of the file is escaped or checked, so the file parses as JSON whatever the trace
// holds; only the library's own words (kind and flow names) and the metadata of its own GPU
// activities, valid by construction, go in as they are. Each event is written through one
// reservation of the buffer. Failures never throw: the first one (the errno of the failed
// step) is kept for writeError(), and after a failed open or write every operation writes
// nothing.
//
// The writer's own keys appear once. A caller's metadata entry under a top-level key of the
// file ("traceEvents", "traceName", ...) is dropped with a WARNING; an activity's metadata
// entry under a key that the writer puts in the same "args" object ("External id", the
// collective arguments) is dropped. Nor does cleaning repeat a key: backslashes becoming "/",
// line feeds dropped and bytes that are not UTF-8 becoming U+FFFD can make two keys of one
// object equal, and the later entry, top-level or in "args", is dropped with one WARNING per
// trace naming the key.
//
// Times: an event's "ts" is its start relative to the base time, 0 for a start before the
// base, and its "dur" the activity's duration, 0 when negative. Both are clamped to the int64
// range, so any start and end give valid numbers: from INT64_MIN to 0 gives ts 0.000 and dur
// 9223372036854775.807, an end before the start dur 0.000.
//
// A writer has no lock: one thread drives it (construction, handleTraceStart, rows and
// activities, finalizeTrace, destruction). ChromeTraceBaseTime is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "TraceFile.h"
#include "libtessel/ActivityLogger.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/ITraceActivity.h"
#include "libtessel/TraceSpan.h"

namespace libtessel {

namespace internal {
class DirectJsonActivity;
}  // namespace internal

// The process-wide base of every timestamp in a trace file: the system clock at first use,
// in ns since the Unix epoch, floored to a multiple of a quarter of a mean Gregorian year.
class ChromeTraceBaseTime {
 public:
  static ChromeTraceBaseTime& singleton();
  // Fixes the base on the first call of the process; the same value afterwards.
  int64_t get();

 private:
  ChromeTraceBaseTime() = default;
};

// The body of an event's "args" object: "key": value entries joined by ",", no braces.
// Keys and quoted values are JSON-escaped; a raw value is kept when it is one JSON value,
// written as null when empty, and as an escaped string otherwise.
class ArgsBuilder {
 public:
  void addQuoted(std::string_view key, std::string_view value);
  void addRaw(std::string_view key, std::string_view value);
  void addInteger(std::string_view key, int64_t value);
  void addNumber(std::string_view key, double value);
  // Appends a metadata fragment ("key": value entries); a blank one adds nothing. A fragment
  // that is not a valid object body gives way to `original` (the text before the caller
  // sanitised it) when that is one, and is otherwise kept as one escaped string under the
  // key "metadata".
  void addFragment(std::string_view fragment, std::string_view original = {});
  // Appends an activity's metadata (sanitised first when asked). When the fragment is not
  // valid, the activity's typed metadata is rendered again with its text escaped; only an
  // activity without typed metadata keeps the fragment as one escaped string. Metadata entries
  // under a key of the writer's own entries, those already here and those of `later` (written
  // after the metadata), are left out: the writer's value is the only one under its key.
  void addMetadata(const ITraceActivity& activity, bool sanitize,
                   const ArgsBuilder* later = nullptr);
  // Appends the metadata of one of the library's GPU activities as it comes: theirs is always
  // a valid fragment with nothing to clean.
  void addDirectMetadata(const internal::DirectJsonActivity& activity);

  // Appends the entries of another builder.
  void append(const ArgsBuilder& other);

  // The keys of metadata entries left out because, once cleaned, they repeat an earlier key of
  // the same fragment.
  const std::vector<std::string>& repeatedKeys() const { return repeatedKeys_; }

  std::string_view body() const { return {body_.data(), body_.size()}; }

 private:
  // The writer's own entries around a metadata fragment: the first `before` bytes of the body
  // and the body of `after`.
  struct OwnEntries {
    size_t before = 0;
    const ArgsBuilder* after = nullptr;
  };

  void separate();
  // Appends a blank or valid fragment, without its entries under a key of `own` or under the
  // key of an earlier entry, and answers true; false (nothing written) otherwise. `cleaned`:
  // the fragment was changed from what the activity gave, which may have made keys equal.
  bool addValidFragment(std::string_view fragment, const OwnEntries& own, bool cleaned);
  void addTypedMetadataOr(const ITraceActivity& activity, std::string_view fragment,
                          const OwnEntries& own);
  // Separates from the previous entry and writes "key": .
  void addKey(std::string_view key);

  fmt::memory_buffer body_;
  std::vector<std::string> repeatedKeys_;
};

class ChromeTraceLogger : public ActivityLogger {
 public:
  // An empty path means "/tmp/libtessel_activities_<pid>.json". Creates the temporary file at
  // once; a writer whose file could not be created is valid and writes nothing. A device,
  // FIFO or socket at the trace path is refused (EEXIST); a link there will be replaced.
  explicit ChromeTraceLogger(const std::string& traceFileName);
  // Unfinished: removes the temporary file (only in the process that created it) and leaves
  // the trace path alone.
  ~ChromeTraceLogger() override;

  ChromeTraceLogger(const ChromeTraceLogger&) = delete;
  ChromeTraceLogger& operator=(const ChromeTraceLogger&) = delete;

  void handleDeviceInfo(const DeviceInfo& info, int64_t time) override;
  void handleResourceInfo(const ResourceInfo& info, int64_t time) override;
  void handleOverheadInfo(const ActivityLogger::OverheadInfo& info, int64_t time) override;
  void handleTraceSpan(const TraceSpan& span) override;
  void handleActivity(const ITraceActivity& activity) override;
  void handleGenericActivity(const GenericTraceActivity& activity) override;
  void handleTraceStart(const std::unordered_map<std::string, std::string>& metadata,
                        const std::string& deviceProperties) override;
  void finalizeMemoryTrace(const std::string& path, const Config& config) override;
  // Writes the tail and renames the temporary file onto the trace path. On a failure the
  // temporary file is removed, the trace path left as it was and the errno kept for
  // writeError().
  void finalizeTrace(const Config& config, std::unique_ptr<ActivityBuffers> buffers,
                     int64_t endTime) override;
  std::error_code writeError() const override;
  // Why the trace path was refused ("not a regular file"), or empty.
  std::string_view refusal() const { return file_.refusal(); }

 private:
  // Collective-communication summary written in the tail; rank and worldSize are JSON text.
  struct DistributedInfo {
    std::string backend;
    std::string rank;
    std::string worldSize;
    std::string ncclVersion;
  };
  struct PgConfig {
    std::string pgName;
    std::string pgDesc;
    std::string backendConfig;
    std::string pgSize;
    std::string ranks;
  };

  void openTraceFile();
  void recordWriteError(std::error_code error);
  bool failed() const { return !file_.isOpen(); }
  // Writes the buffer out once it is large; every operation ends with this.
  void flushIfFull();
  void flushBuffer();

  static std::unordered_map<std::string, std::string> getEnvMetadata();
  static std::unordered_map<std::string, std::string> addEnvVarsToMetadata(
      const std::unordered_map<std::string, std::string>& metadata);
  void metadataToJSON(const std::unordered_map<std::string, std::string>& metadata);
  void addIterationMarker(const TraceSpan& span);
  // Warns of an entry left out because its key, once cleaned, repeats an earlier key of its
  // object: once per key and trace.
  void warnRepeatedKey(std::string_view key);
  void warnRepeatedKeys(const ArgsBuilder& args);
  void addOnDemandDistMetadata();

  // pid and tid are JSON text or integers; ts and dur are ns relative to the base time.
  // Categories (kind names) and flow names are the library's own words, written as they are.
  template <typename Id>
  void writeCompleteEvent(std::string_view category, std::string_view name, Id pid, Id tid,
                          int64_t ts, int64_t dur, const ArgsBuilder& args, std::string_view extra);
  template <typename Id>
  void writeInstantEvent(std::string_view category, std::string_view name, std::string_view scope,
                         Id pid, Id tid, int64_t ts, const ArgsBuilder& args, bool last);
  // value is JSON text or a number.
  template <typename Id, typename Value>
  void writeMetadataEvent(std::string_view name, int64_t ts, Id pid, Id tid, std::string_view key,
                          const Value& value);
  template <typename Id>
  void writeCounterEvent(std::string_view category, std::string_view name, Id pid, Id tid,
                         int64_t ts, const ArgsBuilder& args);
  template <typename Id>
  void writeFlowEvent(char phase, int64_t id, Id pid, Id tid, int64_t ts, std::string_view category,
                      std::string_view name);

  void handleCompleteEvent(const ITraceActivity& activity);
  void handleGenericInstantEvent(const ITraceActivity& activity);
  void handleCounterEvent(const ITraceActivity& activity);
  void handleGenericLink(const ITraceActivity& activity);
  void handleLink(char phase, const ITraceActivity& activity, int64_t id,
                  std::string_view flowName);
  void appendCollectiveArgs(ArgsBuilder& args, const ITraceActivity& activity);
  void appendCollectiveMetadata(ArgsBuilder& args, const ITraceActivity& activity,
                                const std::string& backend, const std::string& backendConfig);

  internal::TraceFile file_;  // closed once failed or finished
  fmt::memory_buffer out_;    // formatted text not yet written to file_
  std::error_code error_;
  DistributedInfo distInfo_;
  bool distInfoWritten_ = false;
  std::unordered_map<std::string, PgConfig> pgMap_;
  std::unordered_set<uint64_t> syncStreams_;
  std::unordered_set<std::string> warnedKeys_;  // repeated keys warned of in this trace

  // Which dynamic types are the library's GPU activities, for the last few types seen: a
  // dynamic_cast per event costs as much as writing several of its numbers.
  class DirectTypes {
   public:
    // The activity as a DirectJsonActivity, or null when it is none.
    const internal::DirectJsonActivity* find(const ITraceActivity& activity);

   private:
    struct Entry {
      const std::type_info* type = nullptr;
      bool direct = false;
    };
    std::array<Entry, 4> entries_{};
    size_t next_ = 0;  // the entry replaced next
  };
  DirectTypes directTypes_;
};

}  // namespace libtessel
