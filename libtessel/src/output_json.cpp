/*
 * Writes profiler activity as one Chrome-trace JSON document. handleTraceStart opens the object
 * with header fields and job metadata and starts the "traceEvents" array; the handle methods then
 * append events; finalizeTrace closes the array with a last event that has no trailing comma, adds
 * the distributed summary and the trace name, flushes and commits the file. Events are built in
 * the in-memory buffer out_ through Cursor, which reserves worst-case room and writes through a
 * raw pointer, and the buffer goes to the file once it passes the flush threshold. ArgsBuilder
 * assembles each event's "args" body and drops metadata entries whose keys clash with entries
 * already written or still to come. Handlers skip their work once failed() holds.
 */
#include "output_json.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/compile.h>

#include "JsonFragmentWriter.h"
#include "JsonText.h"
#include "JsonTypedMetadataVisitor.h"
#include "Logger.h"
#include "Saturating.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {

using internal::JsonEscaped;
using internal::JsonString;
using internal::JsonValue;
using internal::nonNegativeDifference;
using internal::saturatingAdd;

namespace {

// The job environment variables whose values go into the head of every trace. Constant
// data, never destroyed: a thread may still write a trace while the process exits.
constexpr const char* kJobEnvVars[] = {
    "LX_PROFILER_JOB_NAME",
    "LX_PROFILER_JOB_VERSION",
    "LX_PROFILER_JOB_ATTEMPT_INDEX",
};

// Base times are rounded down to a multiple of this span by ChromeTraceBaseTime::get.
constexpr int64_t kQuarterYearNs = 7889238000000000;
// out_ is written to the file once an event leaves it at or above this size, so memory stays
// bounded by about this much plus one event.
constexpr size_t kFlushThreshold = 256 * 1024;
constexpr int64_t kSpansSortIndex = 536870912;
constexpr int64_t kOverheadSortIndex = 16777226;
// Added to a stream id to make the thread row of the stream's synchronisation events.
constexpr int64_t kSyncTidOffset = 1000000;

// Events are appended piece by piece straight into the output buffer: no temporary strings,
// no format-string parsing per event.
using Buffer = fmt::memory_buffer;

// Inlined so that copies of literals compile to a few moves.
[[gnu::always_inline]] inline void putText(Buffer& out, std::string_view text) {
  // Grows the buffer first and copies into the new tail, so one resize covers the whole text.
  const size_t size = out.size();
  out.resize(size + text.size());
  std::memcpy(out.data() + size, text.data(), text.size());
}

// Room for any int64 in decimal, sign included.
constexpr size_t kMaxIntChars = 20;

// Writes `value` in decimal straight into the buffer; returns the position after it.
char* writeInt(char* out, int64_t value) { return fmt::format_to(out, FMT_COMPILE("{}"), value); }

// Reserves room for the widest int64 and then shrinks to the digits actually written. For example,
// 42 grows the buffer by 20 and then keeps 2.
void putInt(Buffer& out, int64_t value) {
  const size_t size = out.size();
  out.resize(size + kMaxIntChars);
  out.resize(static_cast<size_t>(writeInt(out.data() + size, value) - out.data()));
}

// The escaped text goes in without surrounding quotes; callers add them.
void putEscaped(Buffer& out, std::string_view text) { internal::appendJsonEscaped(out, text); }

// Writes one event through a raw cursor into room reserved up front, so that its pieces need no
// size check each; the buffer takes the event's length when the cursor goes.
class Cursor {
 public:
  // Fixed text of any one event, with room for its numbers.
  static constexpr size_t kEventRoom = 512;

  // Room for kEventRoom characters plus `more`.
  Cursor(Buffer& out, size_t more) : out_(out) {
    // Reserve before taking p_: a reallocation after p_ is taken would leave it dangling. While a
    // Cursor lives, nothing else may write to the same buffer.
    out.reserve(out.size() + kEventRoom + more);
    p_ = out.data() + out.size();
  }
  // The buffer's size jumps to the cursor's end only here, so the event becomes part of out_ when
  // the Cursor goes out of scope.
  ~Cursor() { out_.resize(static_cast<size_t>(p_ - out_.data())); }
  // Copying is deleted because two cursors over one buffer would each set its size in their
  // destructors.
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Room for text that goes in escaped.
  static size_t escapedRoom(std::string_view text) {
    // Worst case: every input byte expands to kMaxEscapedBytesPerByte output bytes.
    return text.size() * internal::kMaxEscapedBytesPerByte;
  }

  // Inlined so that copies of literals compile to a few moves.
  [[gnu::always_inline]] void text(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  // No room check: the constructor's reservation must cover every byte written.
  void ch(char c) { *p_++ = c; }
  void escaped(std::string_view text) { p_ = internal::writeJsonEscaped(p_, text); }
  void integer(int64_t value) { p_ = writeInt(p_, value); }
  // Row ids are integers or JSON text (kept within the room by the caller).
  void id(int64_t id) { integer(id); }
  // Text ids are copied as they are, so the caller passes them already as JSON, quotes included.
  void id(std::string_view id) { text(id); }
  // A count of ns as microseconds with three decimals; negative counts as 0. The digits of
  // the ns with a point before the last three: no divisions of our own.
  void micros(int64_t ns) {
    // For example, 1234567 ns gives the digits "1234567", written as "1234" "." "567", which reads
    // 1234.567.
    const fmt::format_int digits(static_cast<uint64_t>(std::max<int64_t>(ns, 0)));
    const size_t count = digits.size();
    if (count > 3) {
      text({digits.data(), count - 3});
      text(".");
      text({digits.data() + count - 3, 3});
    } else {
      // For counts of three digits or fewer, "0.000" is written and the digits overwrite its tail.
      // For example, 42 ns gives "0.000" and then "42" over the last two characters, which reads
      // "0.042".
      text("0.000");
      std::memcpy(p_ - count, digits.data(), count);
    }
  }

 private:
  Buffer& out_;
  char* p_;
};

// Integer ids fit in the Cursor's fixed kEventRoom.
size_t idRoom(int64_t /*id*/) { return 0; }
size_t idRoom(std::string_view id) { return id.size(); }

// The name and place of an event: `"name"`, `"pid"`, `"tid"` and `"ts"` on their own lines.
template <typename Id>
void putNameAndPlace(Cursor& out, std::string_view name, Id pid, Id tid, int64_t ts) {
  out.text("\"name\": \"");
  out.escaped(name);
  out.text("\",\n    \"pid\": ");
  out.id(pid);
  out.text(",\n    \"tid\": ");
  out.id(tid);
  out.text(",\n    \"ts\": ");
  out.micros(ts);
}

// Room for the name, place and category of an event. Categories and flow names are the
// library's own words and go in as they are.
template <typename Id>
size_t placeRoom(std::string_view category, std::string_view name, Id pid, Id tid) {
  // The category is counted at its raw size because it is written unescaped; only the name is
  // escaped.
  return category.size() + Cursor::escapedRoom(name) + idRoom(pid) + idRoom(tid);
}

// The "args" block of complete and instant events: nothing at all when the body is empty.
void putArgsBlock(Cursor& out, std::string_view body) {
  // An empty body leaves out the "args" key entirely, rather than writing an empty object.
  if (body.empty()) {
    return;
  }
  out.text(",\n    \"args\": {\n      ");
  out.text(body);
  out.text("\n    }");
}

// A counter value: finite numbers as JSON numbers, the others quoted.
void putCounterValue(Buffer& out, double value) {
  // JSON has no literal for infinities or NaN, so those are written as strings, for example "inf".
  if (std::isfinite(value)) {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), value);
  } else {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("\"{}\""), value);
  }
}

// The value of a metadata event: a JSON string or an integer.
void putMetadataValue(Cursor& out, const JsonString& value) {
  out.ch('"');
  out.escaped(value.text);
  out.ch('"');
}
void putMetadataValue(Cursor& out, int64_t value) { out.integer(value); }
size_t metadataValueRoom(const JsonString& value) { return Cursor::escapedRoom(value.text); }
size_t metadataValueRoom(int64_t /*value*/) { return 0; }

// The absolute value of a row id; the least int64 has none and gives 0.
int64_t absId(int64_t id) {
  // Negating the least int64 would overflow, so it maps to 0. For example, -7 gives 7.
  if (id == std::numeric_limits<int64_t>::min()) {
    return 0;
  }
  return id < 0 ? -id : id;
}

int64_t transToRelativeTime(int64_t time) {
  // Event times are offsets from the shared base time, through nonNegativeDifference.
  return nonNegativeDifference(time, ChromeTraceBaseTime::singleton().get());
}

// Only backslashes and newlines trigger sanitising; other control characters pass through here.
bool needsSanitizing(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) != nullptr ||
         std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// Backslashes become '/' and newlines are removed. For example, "a\b<newline>c" becomes "a/bc".
// The scan is done first so that clean text is not rewritten.
void sanitizeStrForJSON(std::string& text) {
  if (needsSanitizing(text)) {
    std::replace(text.begin(), text.end(), '\\', '/');
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  }
}

std::string sanitized(std::string text) {
  sanitizeStrForJSON(text);
  return text;
}

// A JSON value that the trace sanitises. When sanitising breaks text that was valid JSON
// (an escaped quote, say), the text is kept as it came.
std::string sanitizedJsonValue(const std::string& text) {
  // For example, the valid string "a\"b" sanitises to "a/"b", which is no longer JSON, so the
  // original text is returned.
  std::string clean = sanitized(text);
  if (!internal::isJsonValue(clean) && internal::isJsonValue(text)) {
    return text;
  }
  return clean;
}

// A JSON string of text sanitised as trace metadata.
std::string sanitizedJsonString(std::string text) {
  sanitizeStrForJSON(text);
  return fmt::format("{}", JsonString{text});
}

// Removes one pair of quotes only when both ends carry one. A lone `"` (size 1) is returned
// unchanged.
std::string stripQuotes(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// An empty string counts as blank.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Only printable ASCII passes, so any byte outside 0x20..0x7E, including UTF-8 multibyte text,
// fails.
bool isPrintable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Whether a valid metadata fragment without escapes may hold an entry under a key of `own`, the
// body of the writer's own entries: such a key shows as itself between quotes.
bool mayRepeatKeys(std::string_view fragment, std::string_view own) {
  // This is a fast pre-check only: a false positive just sends the fragment through dropKeysOf,
  // which compares keys exactly.
  if (own.empty()) {
    return false;
  }
  // For each of the writer's own keys, every occurrence in the fragment is checked for a quote
  // directly before and after it.
  internal::JsonMemberReader reader(own);
  std::string_view key;
  std::string_view member;
  while (reader.next(key, member)) {
    for (size_t at = fragment.find(key); at != std::string_view::npos;
         at = fragment.find(key, at + 1)) {
      const size_t after = at + key.size();
      if (at > 0 && fragment[at - 1] == '"' && after < fragment.size() && fragment[after] == '"') {
        return true;
      }
    }
  }
  return false;
}

// Parses the body member by member on each call, so the cost grows with the body's size.
bool hasKey(std::string_view body, std::string_view wanted) {
  internal::JsonMemberReader reader(body);
  std::string_view key;
  std::string_view member;
  while (reader.next(key, member)) {
    if (key == wanted) {
      return true;
    }
  }
  return false;
}

// Fills `kept` with the entries of a valid fragment whose keys are in neither `before` nor
// `after`, nor (with `ownRepeats`) under the key of an earlier entry of the fragment, joined by
// ", "; adds the keys of the repeats to `repeated`. Answers whether any entry was left out.
bool dropKeysOf(std::string_view fragment, std::string_view before, std::string_view after,
                bool ownRepeats, std::string& kept, std::vector<std::string>& repeated) {
  // Entries clashing with before/after are dropped silently; only in-fragment repeats are recorded
  // in `repeated`. The first entry under a key is kept and later ones are dropped.
  bool dropped = false;
  std::unordered_set<std::string> seen;
  internal::JsonMemberReader reader(fragment);
  std::string_view key;
  std::string_view member;
  while (reader.next(key, member)) {
    if (hasKey(before, key) || hasKey(after, key)) {
      dropped = true;
      continue;
    }
    // emplace fails on a key already seen, which marks this entry as a repeat.
    if (ownRepeats && !seen.emplace(key).second) {
      dropped = true;
      repeated.emplace_back(key);
      continue;
    }
    if (!kept.empty()) {
      kept += ", ";
    }
    kept += member;
  }
  return dropped;
}

// Top-level keys of the trace file that the writer writes itself. A caller's "distributedInfo"
// is not among them: it takes the place of the writer's.
bool isWritersOwnKey(std::string_view key) {
  // These six keys are emitted by handleTraceStart and finalizeTrace; caller metadata under them
  // would duplicate keys in the top-level object.
  static constexpr std::string_view kOwnKeys[] = {"schemaVersion",   "deviceProperties",
                                                  "displayTimeUnit", "baseTimeNanoseconds",
                                                  "traceEvents",     "traceName"};
  return std::find(std::begin(kOwnKeys), std::end(kOwnKeys), key) != std::end(kOwnKeys);
}

// Kinds that take no "External id" of their own when nothing links them to a CPU activity.
bool isExcludedType(ActivityType type) {
  switch (type) {
    case ActivityType::GPU_MEMCPY:
    case ActivityType::GPU_MEMSET:
    case ActivityType::CONCURRENT_KERNEL:
    case ActivityType::CUDA_RUNTIME:
    case ActivityType::CUDA_DRIVER:
    case ActivityType::XPU_RUNTIME:
    case ActivityType::XPU_DRIVER:
    case ActivityType::PRIVATEUSE1_RUNTIME:
    case ActivityType::PRIVATEUSE1_DRIVER:
      return true;
    default:
      return false;
  }
}

// Maps an activity's flowType number to the flow name written in its flow events;
// handleGenericLink warns on types not listed here.
struct FlowName {
  int32_t type;
  const char* name;
};
constexpr FlowName flow_names[] = {{1, "fwdbwd"}, {2, "ac2g"}};

// Key of the correlation id that handleCompleteEvent writes into args.
constexpr const char* kExternalId = "External id";

// Metadata keys of collective operations on the linked CPU activity.
constexpr const char* kCollectiveName = "Collective name";
constexpr const char* kInMsgNelems = "In msg nelems";
constexpr const char* kOutMsgNelems = "Out msg nelems";
constexpr const char* kGroupSize = "Group size";
constexpr const char* kDtype = "dtype";
constexpr const char* kInTensorsStart = "Input Tensors start";
constexpr const char* kOutTensorsStart = "Output Tensors start";
constexpr const char* kInSplit = "In split size";
constexpr const char* kOutSplit = "Out split size";
constexpr const char* kProcessGroupName = "Process Group Name";
constexpr const char* kProcessGroupDesc = "Process Group Description";
constexpr const char* kGroupRanks = "Process Group Ranks";
constexpr const char* kP2pDst = "Dst Rank";
constexpr const char* kP2pSrc = "Src Rank";
constexpr const char* kSeqNum = "Seq";
constexpr const char* kCommsId = "Comms Id";
constexpr const char* kRank = "Rank";

// The name is fetched only for sync activities.
bool isStreamSync(const ITraceActivity& activity) {
  // && short-circuits, so name() is only called when the type matches.
  return activity.type() == ActivityType::CUDA_SYNC && activity.name() == "Stream Sync";
}

}  // namespace

// A function-local static gives one instance, built on first use.
ChromeTraceBaseTime& ChromeTraceBaseTime::singleton() {
  static ChromeTraceBaseTime instance;
  return instance;
}

int64_t ChromeTraceBaseTime::get() {
  // Computed once per process, so every trace written by this process shares the same base time.
  static const int64_t base_time = [] {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    int64_t quarters = now / kQuarterYearNs;
    // Integer division truncates toward zero, so a negative remainder means `now` is negative and
    // the quotient is lowered by one to floor it. For example, now = -1 gives quotients 0 and then
    // -1, so the base is at or below now.
    if (now % kQuarterYearNs < 0) {
      --quarters;
    }
    // Since base ≤ now, event offsets from this base stay non-negative for events after the base
    // time.
    return quarters * kQuarterYearNs;
  }();
  return base_time;
}

void ArgsBuilder::separate() {
  // The body holds members without braces; a comma goes only between entries, never before the
  // first.
  if (body_.size() != 0) {
    body_.push_back(',');
  }
}

void ArgsBuilder::addKey(std::string_view key) {
  separate();
  body_.push_back('"');
  // Keys are escaped, so any text is accepted as a key.
  putEscaped(body_, key);
  putText(body_, "\": ");
}

void ArgsBuilder::addQuoted(std::string_view key, std::string_view value) {
  addKey(key);
  body_.push_back('"');
  putEscaped(body_, value);
  body_.push_back('"');
}

void ArgsBuilder::addRaw(std::string_view key, std::string_view value) {
  addKey(key);
  // The value goes in as JSON text through appendJsonValue rather than being quoted here.
  internal::appendJsonValue(body_, value);
}

void ArgsBuilder::addInteger(std::string_view key, int64_t value) {
  addKey(key);
  putInt(body_, value);
}

void ArgsBuilder::addNumber(std::string_view key, double value) {
  addKey(key);
  putCounterValue(body_, value);
}

// Returns true when the fragment was blank, fully dropped or added (perhaps partly), and false
// only when it is not a JSON object body, so callers can try a fallback.
bool ArgsBuilder::addValidFragment(std::string_view fragment, const OwnEntries& own, bool cleaned) {
  if (isBlank(fragment)) {
    return true;
  }
  // A non-object fragment is never inserted, which keeps the surrounding args object valid.
  if (!internal::isJsonObjectBody(fragment)) {
    return false;
  }
  // The keys of a fragment are distinct as the activity gave them. Cleaning can make two of them
  // equal, and so can escapes, which a reader resolves: only then are they compared. A key
  // written with escapes may also be one of the writer's own.
  const bool ownRepeats = cleaned || std::memchr(fragment.data(), '\\', fragment.size()) != nullptr;
  std::string kept;
  // own.before is the body length when the metadata began, so `before` covers the entries written
  // ahead of it, such as "External id".
  const std::string_view before(body_.data(), own.before);
  // `after` is a builder appended later, such as the collective entries, whose keys must not
  // appear twice either.
  const std::string_view after = own.after != nullptr ? own.after->body() : std::string_view();
  if ((ownRepeats || mayRepeatKeys(fragment, before) || mayRepeatKeys(fragment, after)) &&
      dropKeysOf(fragment, before, after, ownRepeats, kept, repeatedKeys_)) {
    // When every entry was dropped, nothing is written, yet the fragment still counts as handled.
    if (kept.empty()) {
      return true;
    }
    // The trimmed fragment replaces the original, so no clashing key is written.
    fragment = kept;
  }
  separate();
  putText(body_, fragment);
  return true;
}

void ArgsBuilder::addFragment(std::string_view fragment, std::string_view original) {
  // Tries the cleaned text, then the original text, and finally falls back to the cleaned text as
  // one quoted "metadata" string. A non-empty original marks the first attempt as cleaned.
  if (!addValidFragment(fragment, OwnEntries{}, /*cleaned=*/!original.empty()) &&
      (original.empty() || !addValidFragment(original, OwnEntries{}, /*cleaned=*/false))) {
    addQuoted("metadata", fragment);
  }
}

void ArgsBuilder::addDirectMetadata(const internal::DirectJsonActivity& activity) {
  // The length is saved before the separator so it can be taken back.
  const size_t size = body_.size();
  separate();
  const size_t start = body_.size();
  activity.appendMetadataJson(body_);
  // When the activity appended nothing, the comma added by separate is removed too. For example,
  // `"External id": 7,` goes back to `"External id": 7`.
  if (body_.size() == start) {
    body_.resize(size);
  }
}

void ArgsBuilder::addMetadata(const ITraceActivity& activity, bool sanitize,
                              const ArgsBuilder* later) {
  // Captured before anything of this call is added, so `own` covers only entries that precede the
  // metadata.
  const OwnEntries own{body_.size(), later};
  const std::string metadata = activity.metadataJson();
  // Order of attempts: the sanitised text, then the raw text, then the typed metadata rendered
  // with escaping, then a quoted string of the sanitised text.
  if (sanitize && needsSanitizing(metadata)) {
    const std::string clean = sanitized(metadata);
    if (!addValidFragment(clean, own, /*cleaned=*/true) &&
        !addValidFragment(metadata, own, /*cleaned=*/false)) {
      addTypedMetadataOr(activity, clean, own);
    }
  } else if (!addValidFragment(metadata, own, /*cleaned=*/false)) {
    addTypedMetadataOr(activity, metadata, own);
  }
}

void ArgsBuilder::addTypedMetadataOr(const ITraceActivity& activity, std::string_view fragment,
                                     const OwnEntries& own) {
  // One bad text value must not cost the event its other entries: render the typed metadata
  // again with every text escaped.
  internal::JsonTypedMetadataVisitor visitor(internal::JsonTypedMetadataVisitor::Text::Escaped);
  activity.visitTypedMetadata(visitor);
  // The fallback writes `fragment`, the text that failed, as one quoted string under "metadata".
  const std::string& escaped = visitor.json();
  // Escaping turns each byte that is not valid UTF-8 into U+FFFD: the keys count as cleaned.
  if (isBlank(escaped) || !addValidFragment(escaped, own, /*cleaned=*/true)) {
    addQuoted("metadata", fragment);
  }
}

void ArgsBuilder::append(const ArgsBuilder& other) {
  // An empty other adds neither a comma nor text.
  if (other.body_.size() != 0) {
    separate();
    putText(body_, other.body());
  }
}

// Without a file name, the trace goes to a /tmp path named after the process id.
ChromeTraceLogger::ChromeTraceLogger(const std::string& traceFileName)
    : file_(traceFileName.empty()
                ? fmt::format("/tmp/libtessel_activities_{}.json", processId(true))
                : traceFileName) {
  openTraceFile();
}

ChromeTraceLogger::~ChromeTraceLogger() = default;

void ChromeTraceLogger::openTraceFile() {
  // A non-zero return from open is taken as an errno value.
  if (const int err = file_.open()) {
    recordWriteError(std::error_code(err, std::generic_category()));
  }
}

void ChromeTraceLogger::recordWriteError(std::error_code error) {
  // Only the first error is kept, so writeError reports the cause rather than a later consequence.
  if (!error_) {
    error_ = error;
  }
}

std::error_code ChromeTraceLogger::writeError() const { return error_; }

// Called after whole events, so events are never split between file writes at this point.
void ChromeTraceLogger::flushIfFull() {
  if (out_.size() >= kFlushThreshold) {
    flushBuffer();
  }
}

void ChromeTraceLogger::flushBuffer() {
  // After a failure the rest of the trace is skipped; finalizeTrace reports it.
  if (const int err = file_.write({out_.data(), out_.size()})) {
    recordWriteError(std::error_code(err, std::generic_category()));
  }
  out_.clear();
}

std::unordered_map<std::string, std::string> ChromeTraceLogger::getEnvMetadata() {
  std::unordered_map<std::string, std::string> metadata;
  // Unset variables are skipped; set ones are stored already sanitised and formatted as JSON
  // strings.
  for (const char* name : kJobEnvVars) {
    if (const char* value = std::getenv(name)) {
      metadata[name] = sanitizedJsonString(value);
    }
  }
  char host[256] = {};
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL. An empty
  // host name is skipped.
  if (::gethostname(host, sizeof(host)) == 0 && host[0] != '\0') {
    host[sizeof(host) - 1] = '\0';
    metadata["host_name"] = sanitizedJsonString(host);
  }
  return metadata;
}

std::unordered_map<std::string, std::string> ChromeTraceLogger::addEnvVarsToMetadata(
    const std::unordered_map<std::string, std::string>& metadata) {
  // Caller entries are applied after the environment entries, so a caller key overrides a job
  // entry with the same key.
  auto result = getEnvMetadata();
  for (const auto& [key, value] : metadata) {
    result[key] = value;
  }
  return result;
}

void ChromeTraceLogger::metadataToJSON(
    const std::unordered_map<std::string, std::string>& metadata) {
  // Keys are compared after escaping, because that is the form in which they reach the file.
  std::unordered_set<std::string> escapedKeys;  // as written
  for (const auto& [key, value] : addEnvVarsToMetadata(metadata)) {
    // The warning escapes control characters, so a hostile key cannot forge log lines.
    if (isWritersOwnKey(key)) {
      LOG(WARNING) << "Trace metadata key '" << escapeControlChars(key)
                   << "' is one the trace file uses itself; the entry is not written";
      continue;
    }
    // Escaping turns each byte that is not valid UTF-8 into U+FFFD: distinct keys may come out
    // equal.
    std::string escaped = fmt::format("{}", JsonEscaped{key});
    if (!escapedKeys.insert(escaped).second) {
      warnRepeatedKey(escaped);
      continue;
    }
    // A caller's distributedInfo counts as written, so finalizeTrace does not add the writer's
    // own.
    if (key == "distributedInfo") {
      distInfoWritten_ = true;
    }
    // Job entries are JSON strings already; the caller's values are JSON text to check.
    const bool fromCaller = metadata.count(key) != 0;
    // Each entry ends with a comma; handleTraceStart follows it with "displayTimeUnit", so the
    // object stays valid.
    fmt::format_to(std::back_inserter(out_), "\n      \"{}\": {},", escaped,
                   JsonValue{fromCaller ? sanitizedJsonValue(value) : value});
  }
}

void ChromeTraceLogger::handleTraceStart(
    const std::unordered_map<std::string, std::string>& metadata,
    const std::string& deviceProperties) {
  // Must run before any event: it writes the opening brace and opens the "traceEvents" array that
  // every later event is appended to.
  if (failed()) {
    return;
  }
  // Device properties are JSON objects joined by ","; anything else is kept as one string.
  std::string properties = deviceProperties;
  // The text is placed between [ and ]. When it is not a valid array body, it goes in as a single
  // JSON string element.
  if (!internal::isJsonArrayBody(properties)) {
    properties = fmt::format("{}", JsonString{deviceProperties});
  }
  fmt::format_to(std::back_inserter(out_),
                 " {{\n    \"schemaVersion\": {},\n    \"deviceProperties\": [{}],\n    ", 1,
                 properties);
  metadataToJSON(metadata);
  fmt::format_to(std::back_inserter(out_),
                 "\n    \"displayTimeUnit\": \"{}\",\n    \"baseTimeNanoseconds\": {},\n    "
                 "\"traceEvents\": [\n    ",
                 "ms", ChromeTraceBaseTime::singleton().get());
  // The header is only flushed if it is large; otherwise it waits in out_ with the first events.
  flushIfFull();
}

template <typename Id>
void ChromeTraceLogger::writeCompleteEvent(std::string_view category, std::string_view name, Id pid,
                                           Id tid, int64_t ts, int64_t dur, const ArgsBuilder& args,
                                           std::string_view extra) {
  // Room covers the escaped name, the raw category, text ids, the extra fields and the args body.
  // Numbers fit in kEventRoom.
  Cursor out(out_, placeRoom(category, name, pid, tid) + extra.size() + args.body().size());
  out.text("\n  {\n    \"ph\": \"X\",\n    \"cat\": \"");
  out.text(category);
  out.text("\",\n    ");
  putNameAndPlace(out, name, pid, tid, ts);
  out.text(",\n    \"dur\": ");
  out.micros(dur);
  // `extra` is copied verbatim and must start with its own comma, as in the bind_id fields built
  // by handleCompleteEvent.
  out.text(extra);
  out.text("\n    ");
  putArgsBlock(out, args.body());
  out.text("\n  },");
}

template <typename Id>
void ChromeTraceLogger::writeInstantEvent(std::string_view category, std::string_view name,
                                          std::string_view scope, Id pid, Id tid, int64_t ts,
                                          const ArgsBuilder& args, bool last) {
  // The scope is escaped, so its room is counted as escaped.
  Cursor out(out_,
             placeRoom(category, name, pid, tid) + Cursor::escapedRoom(scope) + args.body().size());
  out.text("\n  {\n    \"ph\": \"i\",\n    ");
  // An empty category leaves out "cat", as for the iteration and window markers.
  if (!category.empty()) {
    out.text("\n    \"cat\": \"");
    out.text(category);
    out.text("\",");
  }
  out.text("\n    \"s\": \"");
  out.escaped(scope);
  out.text("\",\n    ");
  putNameAndPlace(out, name, pid, tid, ts);
  out.text("\n    ");
  putArgsBlock(out, args.body());
  // Only the final event of the array, written by finalizeTrace, passes last=true, because a JSON
  // array cannot end with a comma.
  out.text(last ? "\n  }" : "\n  },");
}

template <typename Id, typename Value>
void ChromeTraceLogger::writeMetadataEvent(std::string_view name, int64_t ts, Id pid, Id tid,
                                           std::string_view key, const Value& value) {
  // Name and key are written unescaped, so callers pass only literal words of the library.
  Cursor out(out_, name.size() + idRoom(pid) + idRoom(tid) + key.size() + metadataValueRoom(value));
  out.text("\n  {\n    \"ph\": \"M\",\n    \"name\": \"");
  out.text(name);
  out.text("\",\n    \"ts\": ");
  out.micros(ts);
  out.text(",\n    \"pid\": ");
  out.id(pid);
  out.text(",\n    \"tid\": ");
  out.id(tid);
  out.text(",\n    \"args\": {\n      \"");
  out.text(key);
  out.text("\": ");
  putMetadataValue(out, value);
  out.text("\n    }\n  },");
}

template <typename Id>
void ChromeTraceLogger::writeCounterEvent(std::string_view category, std::string_view name, Id pid,
                                          Id tid, int64_t ts, const ArgsBuilder& args) {
  Cursor out(out_, placeRoom(category, name, pid, tid) + args.body().size());
  out.text("\n  {\n    \"ph\": \"C\",\n    \"cat\": \"");
  out.text(category);
  out.text("\",\n    ");
  putNameAndPlace(out, name, pid, tid, ts);
  out.text(",\n    \"args\": {\n      ");
  // Unlike complete events, counters always carry an "args" object, which may be empty.
  out.text(args.body());
  out.text("\n    }\n  },");
}

template <typename Id>
void ChromeTraceLogger::writeFlowEvent(char phase, int64_t id, Id pid, Id tid, int64_t ts,
                                       std::string_view category, std::string_view name) {
  // Flow names come from flow_names and are written as they are.
  Cursor out(out_, placeRoom(category, name, pid, tid));
  out.text("\n  {\n    \"ph\": \"");
  out.ch(phase);
  out.text("\",\n    \"id\": ");
  out.integer(id);
  out.text(",\n    \"pid\": ");
  out.id(pid);
  out.text(",\n    \"tid\": ");
  out.id(tid);
  out.text(",\n    \"ts\": ");
  out.micros(ts);
  out.text(",\n    \"cat\": \"");
  out.text(category);
  out.text("\",\n    \"name\": \"");
  out.text(name);
  // Only finish ('f') events bind with "bp": "e", which ties the arrow's end to the enclosing
  // slice.
  out.text(phase == 'f' ? "\"\n    , \"bp\": \"e\"\n  }," : "\"\n    \n  },");
}

void ChromeTraceLogger::handleDeviceInfo(const DeviceInfo& info, int64_t time) {
  if (failed()) {
    return;
  }
  const int64_t ts = transToRelativeTime(time);
  // Each device gets three metadata rows on tid 0: its name, its labels and its sort order.
  writeMetadataEvent<int64_t>("process_name", ts, info.id, 0, "name",
                              JsonString{sanitized(info.name)});
  writeMetadataEvent<int64_t>("process_labels", ts, info.id, 0, "labels",
                              JsonString{sanitized(info.label)});
  writeMetadataEvent<int64_t>("process_sort_index", ts, info.id, 0, "sort_index", info.sortIndex);
  flushIfFull();
}

void ChromeTraceLogger::handleResourceInfo(const ResourceInfo& info, int64_t time) {
  if (failed()) {
    return;
  }
  const int64_t ts = transToRelativeTime(time);
  // Kind 1 rows are labelled with their id. For example, id 12 named "main" gives "thread 12
  // (main)".
  const std::string name =
      sanitized(info.kind == 1 ? fmt::format("thread {} ({})", info.id, info.name) : info.name);
  // A negative id gives the row of its absolute value. For example, -5 goes to tid 5, although the
  // label still shows -5.
  writeMetadataEvent<int64_t>("thread_name", ts, info.deviceId, absId(info.id), "name",
                              JsonString{name});
  writeMetadataEvent<int64_t>("thread_sort_index", ts, info.deviceId, absId(info.id), "sort_index",
                              info.sortIndex);
  flushIfFull();
}

void ChromeTraceLogger::handleOverheadInfo(const ActivityLogger::OverheadInfo& info, int64_t time) {
  if (failed()) {
    return;
  }
  const int64_t ts = transToRelativeTime(time);
  // Overhead rows all live under pid -1.
  writeMetadataEvent<int64_t>("process_name", ts, -1, 0, "name", JsonString{sanitized(info.name)});
  writeMetadataEvent<int64_t>("process_sort_index", ts, -1, 0, "sort_index", kOverheadSortIndex);
  flushIfFull();
}

void ChromeTraceLogger::handleTraceSpan(const TraceSpan& span) {
  if (failed()) {
    return;
  }
  const int64_t ts = transToRelativeTime(span.startTime);
  // An endTime of 0 is taken as unfinished, so it gets zero duration rather than a negative one.
  const int64_t dur = span.endTime == 0 ? 0 : nonNegativeDifference(span.endTime, span.startTime);
  ArgsBuilder args;
  args.addInteger("Op count", span.opCount);
  // For example, prefix "", name "step" and iteration 3 give "step (3)".
  const std::string name = fmt::format("{}{} ({})", span.prefix, span.name, span.iteration);
  const std::string tid = fmt::format("{}", JsonString{span.name});
  // The pid and tid here are JSON text ("Spans" and the quoted span name), so the string_view Id
  // variant is used.
  writeCompleteEvent<std::string_view>("Trace", name, "\"Spans\"", tid, ts, dur, args, "");
  writeMetadataEvent<std::string_view>("process_sort_index", ts, "\"Spans\"", "0", "sort_index",
                                       kSpansSortIndex);
  addIterationMarker(span);
  flushIfFull();
}

void ChromeTraceLogger::addIterationMarker(const TraceSpan& span) {
  // Each span name gets its own marker row, "Trace <name>", under the "Traces" process, with
  // global scope "g".
  const std::string tid = fmt::format("{}", JsonString{"Trace " + span.name});
  writeInstantEvent<std::string_view>("", "Iteration Start: " + span.name, "g", "\"Traces\"", tid,
                                      transToRelativeTime(span.startTime), ArgsBuilder(), false);
}

void ChromeTraceLogger::warnRepeatedKey(std::string_view key) {
  // Warns at most once per key over this logger's life, however many events repeat it.
  if (warnedKeys_.emplace(key).second) {
    LOG(WARNING) << "Trace metadata key '" << escapeControlChars(key)
                 << "' repeats an earlier key of its object once cleaned; the entry is not written";
  }
}

void ChromeTraceLogger::warnRepeatedKeys(const ArgsBuilder& args) {
  for (const std::string& key : args.repeatedKeys()) {
    warnRepeatedKey(key);
  }
}

void ChromeTraceLogger::addOnDemandDistMetadata() {
  // The summary exists only once appendCollectiveMetadata has seen a collective of the default
  // process group.
  if (distInfo_.backend.empty()) {
    return;
  }
  auto out = std::back_inserter(out_);
  fmt::format_to(out,
                 "\n  \"distributedInfo\": {{\"backend\": \"{}\", \"rank\": {}, "
                 "\"world_size\": {}, \"pg_count\": {}, \"pg_config\": [",
                 JsonEscaped{distInfo_.backend}, JsonValue{distInfo_.rank},
                 JsonValue{distInfo_.worldSize}, pgMap_.size());
  bool first = true;
  for (const auto& [name, pg] : pgMap_) {
    fmt::format_to(out,
                   "{}{{\"pg_name\": \"{}\", \"pg_desc\": \"{}\", \"backend_config\": \"{}\", "
                   "\"pg_size\": {}, \"ranks\": \"{}\"}}",
                   first ? "" : ",", JsonEscaped{pg.pgName}, JsonEscaped{pg.pgDesc},
                   JsonEscaped{pg.backendConfig}, JsonValue{pg.pgSize}, JsonEscaped{pg.ranks});
    first = false;
  }
  // The entry ends with a comma because "traceName" follows it.
  fmt::format_to(out, "], \"nccl_version\": \"{}\"}},", JsonEscaped{distInfo_.ncclVersion});
  // Set here so that a second call cannot write the summary twice.
  distInfoWritten_ = true;
}

void ChromeTraceLogger::finalizeMemoryTrace(const std::string&, const Config&) {
  LOG(INFO) << "finalizeMemoryTrace not implemented for ChromeTraceLogger";
}

void ChromeTraceLogger::finalizeTrace(const Config&, std::unique_ptr<ActivityBuffers>,
                                      int64_t endTime) {
  // A trace that had already failed is not closed; EIO goes through recordWriteError, which keeps
  // any earlier error in preference.
  if (failed()) {
    recordWriteError(std::error_code(EIO, std::generic_category()));
    LOG(ERROR) << "Failed to write to log file!";
    return;
  }
  // The path is read before commit, so the trace records the name it had while being written.
  const std::string traceName = sanitized(file_.path());
  // The closing marker is written with last=true, so the events array ends without a trailing
  // comma.
  writeInstantEvent<std::string_view>("", "Record Window End", "g", "\"\"", "\"\"",
                                      transToRelativeTime(endTime), ArgsBuilder(), true);
  fmt::format_to(std::back_inserter(out_), "\n  ],");
  if (!distInfoWritten_) {
    addOnDemandDistMetadata();
  }
  fmt::format_to(std::back_inserter(out_), "\"traceName\": \"{}\" }}", JsonEscaped{traceName});
  // The closing text must reach the file before commit; a failed flush leaves the trace
  // uncommitted.
  flushBuffer();
  if (failed()) {
    return;
  }
  if (const int err = file_.commit()) {
    recordWriteError(std::error_code(err, std::generic_category()));
    return;
  }
  LOG(INFO) << "Chrome Trace written to " << escapeControlChars(traceName);
  LOG(INFO) << "Renamed the trace file to " << escapeControlChars(file_.path());
}

const internal::DirectJsonActivity* ChromeTraceLogger::DirectTypes::find(
    const ITraceActivity& activity) {
  // Caches by dynamic type whether the activity is a DirectJsonActivity, which avoids a
  // dynamic_cast per event for the types seen most.
  const std::type_info* type = &typeid(activity);
  for (const Entry& entry : entries_) {
    if (entry.type == type) {
      // A cache hit takes static_cast, since the dynamic_cast of an earlier activity of the same
      // type already proved the base.
      return entry.direct ? static_cast<const internal::DirectJsonActivity*>(&activity) : nullptr;
    }
  }
  const auto* direct = dynamic_cast<const internal::DirectJsonActivity*>(&activity);
  // On a miss, slot next_ is overwritten, so entries are replaced round-robin whatever their use.
  entries_[next_] = {type, direct != nullptr};
  next_ = (next_ + 1) % entries_.size();
  return direct;
}

void ChromeTraceLogger::handleGenericActivity(const GenericTraceActivity& activity) {
  handleActivity(activity);
}

void ChromeTraceLogger::handleActivity(const ITraceActivity& activity) {
  if (failed()) {
    return;
  }
  // Instant and counter kinds get their own writers; every other kind becomes a complete event.
  switch (activity.type()) {
    case ActivityType::CPU_INSTANT_EVENT:
      handleGenericInstantEvent(activity);
      break;
    case ActivityType::ZORVA_COUNTERS:
    case ActivityType::XPU_SCOPE_PROFILER:
    case ActivityType::HARDWARE_COUNTERS:
      handleCounterEvent(activity);
      break;
    default:
      handleCompleteEvent(activity);
      break;
  }
  // The flush check follows the whole event, including any flow or sync rows it added.
  flushIfFull();
}

void ChromeTraceLogger::handleCompleteEvent(const ITraceActivity& activity) {
  const ActivityType type = activity.type();
  int64_t ts = activity.timestamp();
  int64_t dur = std::max<int64_t>(activity.duration(), 0);
  // For example, ts 1000 and dur 50 become ts 999 and dur 52.
  if (type == ActivityType::GPU_USER_ANNOTATION) {
    // Widened by 1 ns each side so that it encloses the GPU work it annotates.
    ts = saturatingAdd(ts, -1);
    dur = saturatingAdd(dur, 2);
  }

  const ITraceActivity* linked = activity.linkedActivity();
  std::string name = activity.name();
  // Written after the metadata, but made first so that the metadata leaves out their keys.
  ArgsBuilder collective;
  const bool gpuKernel = type == ActivityType::CONCURRENT_KERNEL;
  const bool zcommEvent = type == ActivityType::ZORVA_CCP_EVENTS && name.rfind("zcomm::", 0) == 0;
  // The collective entries come only from a linked CPU activity named "record_param_comms".
  if ((gpuKernel || zcommEvent) && linked != nullptr && linked->name() == "record_param_comms") {
    if (gpuKernel) {
      appendCollectiveMetadata(collective, *linked, "nccl", "cuda:nccl");
    } else {
      appendCollectiveMetadata(collective, *linked, "zcomm", "zorva:zcomm");
    }
  }

  ArgsBuilder args;
  int64_t externalId = 0;
  // A linked activity's correlation id takes precedence. Unlinked kinds listed in isExcludedType
  // get none, and an id of zero is left out.
  if (linked != nullptr) {
    externalId = linked->correlationId();
  } else if (!isExcludedType(type)) {
    externalId = activity.correlationId();
  }
  if (const auto id = static_cast<int32_t>(externalId); id != 0) {
    args.addInteger(kExternalId, id);
  }
  // The library's GPU activities use none of the writer's own keys.
  if (const internal::DirectJsonActivity* direct = directTypes_.find(activity)) {
    args.addDirectMetadata(*direct);
  } else {
    // The activity's own metadata is checked against both the entries before it and `collective`,
    // which is appended after it.
    args.addMetadata(activity, /*sanitize=*/true, &collective);
    warnRepeatedKeys(args);
  }
  args.append(collective);

  const int64_t pid = activity.deviceId();
  int64_t tid = activity.resourceId();
  if (isStreamSync(activity)) {
    // Sync events move to a row of their own. For example, stream 7 goes to tid 1000007.
    tid = saturatingAdd(tid, kSyncTidOffset);
    const uint64_t key = (static_cast<uint64_t>(pid) << 32) | static_cast<uint64_t>(tid);
    // The row's name and sort metadata are written once per device and row, the first time its key
    // is seen.
    if (syncStreams_.insert(key).second) {
      const int64_t rel = transToRelativeTime(ts);
      const int64_t stream = activity.resourceId();
      // The timestamp is printed as whole microseconds and three decimals. For example, rel
      // 1234567 gives "1234.567". The row is named "stream 7 (sync)" and sorted by the stream
      // number.
      fmt::format_to(std::back_inserter(out_),
                     "\n  {{\n    \"name\": \"thread_name\", \"ph\": \"M\", \"ts\": {}.{:03}, "
                     "\"pid\": {}, \"tid\": {},\n    \"args\": {{\n      \"name\": \"stream {} "
                     "(sync)\"\n    }}\n  }},\n  {{\n    \"name\": \"thread_sort_index\", \"ph\": "
                     "\"M\", \"ts\": {}.{:03}, \"pid\": {}, \"tid\": {},\n    \"args\": {{\n      "
                     "\"sort_index\": {}\n    }}\n  }},",
                     rel / 1000, rel % 1000, pid, tid, stream, rel / 1000, rel % 1000, pid, tid,
                     stream);
    }
  }

  if (name == "kernel") {
    name = "Kernel";
  }
  sanitizeStrForJSON(name);
  // A name left with a byte outside printable ASCII after sanitising is logged as hex and
  // replaced.
  if (!isPrintable(name)) {
    std::string hex;
    for (const char c : name) {
      fmt::format_to(std::back_inserter(hex), "{:02x}", static_cast<unsigned char>(c));
    }
    LOG(WARNING) << "Non JSON compliant character found in string: 0x" << hex
                 << " Replacing with 'unknown'";
    name = "unknown";
  }

  std::string extra;
  const int64_t flowId = activity.flowId();
  // Only instruction-trace events of this kind carry their flow inline as bind_id and
  // flow_out/flow_in; other positive flow ids get a separate flow event below.
  if (flowId > 0 && type == ActivityType::ZORVA_INSIGHT &&
      activity.getMetadataValue("event_type") == "instruction_trace") {
    extra = fmt::format(",\n    \"bind_id\": {},\n    \"{}\": true", flowId,
                        activity.flowStart() ? "flow_out" : "flow_in");
  }
  writeCompleteEvent<int64_t>(toString(type), name, pid, absId(tid), transToRelativeTime(ts), dur,
                              args, extra);
  if (flowId > 0 && extra.empty()) {
    handleGenericLink(activity);
  }
}

void ChromeTraceLogger::handleGenericInstantEvent(const ITraceActivity& activity) {
  ArgsBuilder args;
  // Instant events keep their metadata unsanitised and are scoped to their thread ("t").
  args.addMetadata(activity, /*sanitize=*/false);
  warnRepeatedKeys(args);
  writeInstantEvent<int64_t>(toString(activity.type()), activity.name(), "t", activity.deviceId(),
                             absId(activity.resourceId()),
                             transToRelativeTime(activity.timestamp()), args, false);
}

void ChromeTraceLogger::handleCounterEvent(const ITraceActivity& activity) {
  const ActivityType type = activity.type();
  const int64_t ts = transToRelativeTime(activity.timestamp());
  const int64_t tid = absId(activity.resourceId());
  // Hardware counters become one event per value, under a text pid such as "GPU 0 Counters", each
  // with a single arg under an empty key.
  if (type == ActivityType::HARDWARE_COUNTERS) {
    const std::string pid = fmt::format("\"GPU {} Counters\"", activity.deviceId());
    const auto tidText = fmt::format_int(tid);
    for (const auto& [name, value] : activity.counterValues()) {
      ArgsBuilder args;
      args.addNumber("", value);
      writeCounterEvent<std::string_view>(toString(type), name, pid, tidText.c_str(), ts, args);
    }
    return;
  }
  ArgsBuilder args;
  // Other counter kinds put all their values into one event as named args.
  for (const auto& [name, value] : activity.counterValues()) {
    args.addNumber(name, value);
  }
  writeCounterEvent<int64_t>(toString(type), activity.name(), activity.deviceId(), tid, ts, args);
}

void ChromeTraceLogger::handleGenericLink(const ITraceActivity& activity) {
  const int32_t flowType = activity.flowType();
  const auto* flow = std::find_if(std::begin(flow_names), std::end(flow_names),
                                  [&](const FlowName& f) { return f.type == flowType; });
  if (flow == std::end(flow_names)) {
    LOG(WARNING) << "Unknown flow type: " << flowType;
    return;
  }
  // A start flag gives a start ('s') event; otherwise the event is written as a finish ('f').
  handleLink(activity.flowStart() ? 's' : 'f', activity, activity.flowId(), flow->name);
}

void ChromeTraceLogger::handleLink(char phase, const ITraceActivity& activity, int64_t id,
                                   std::string_view flowName) {
  int64_t tid = activity.resourceId();
  // Shifted like the sync event itself, so the flow arrow attaches to the sync row.
  if (isStreamSync(activity)) {
    tid = saturatingAdd(tid, kSyncTidOffset);
  }
  writeFlowEvent<int64_t>(phase, id, activity.deviceId(), absId(tid),
                          transToRelativeTime(activity.timestamp()), flowName, flowName);
}

void ChromeTraceLogger::appendCollectiveArgs(ArgsBuilder& args, const ITraceActivity& activity) {
  // raw values are written as JSON text as they come; stripped values lose one pair of outer
  // quotes and are re-quoted with escaping.
  const auto raw = [&](const char* key) { return activity.getMetadataValue(key); };
  const auto stripped = [&](const char* key) {
    return stripQuotes(activity.getMetadataValue(key));
  };

  const std::string collectiveName = stripped(kCollectiveName);
  const std::string inNelems = raw(kInMsgNelems);
  const std::string outNelems = raw(kOutMsgNelems);
  const std::string groupSize = raw(kGroupSize);
  const std::string dtype = stripped(kDtype);
  // The five core entries are written only together, when all five are present; otherwise none of
  // them is written.
  if (!collectiveName.empty() && !inNelems.empty() && !outNelems.empty() && !groupSize.empty() &&
      !dtype.empty()) {
    args.addQuoted(kCollectiveName, collectiveName);
    args.addRaw(kInMsgNelems, inNelems);
    args.addRaw(kOutMsgNelems, outNelems);
    args.addRaw(kGroupSize, groupSize);
    args.addQuoted(kDtype, dtype);
  }
  for (const char* key : {kInTensorsStart, kOutTensorsStart}) {
    if (const std::string value = stripped(key); !value.empty()) {
      args.addQuoted(key, value);
    }
  }
  const std::string inSplit = stripped(kInSplit);
  const std::string outSplit = stripped(kOutSplit);
  // Split sizes are written only as a pair.
  if (!inSplit.empty() && !outSplit.empty()) {
    args.addQuoted(kInSplit, inSplit);
    args.addQuoted(kOutSplit, outSplit);
  }
  for (const char* key : {kProcessGroupName, kProcessGroupDesc, kGroupRanks}) {
    if (const std::string value = stripped(key); !value.empty()) {
      args.addQuoted(key, value);
    }
  }
  for (const char* key : {kP2pDst, kP2pSrc, kSeqNum, kCommsId}) {
    if (const std::string value = raw(key); !value.empty()) {
      args.addRaw(key, value);
    }
  }
}

void ChromeTraceLogger::appendCollectiveMetadata(ArgsBuilder& args, const ITraceActivity& activity,
                                                 const std::string& backend,
                                                 const std::string& backendConfig) {
  appendCollectiveArgs(args, activity);
  const std::string groupSize = activity.getMetadataValue(kGroupSize);
  const std::string pgName = stripQuotes(activity.getMetadataValue(kProcessGroupName));
  const std::string pgDesc = stripQuotes(activity.getMetadataValue(kProcessGroupDesc));
  const std::string ranks = stripQuotes(activity.getMetadataValue(kGroupRanks));
  // The first collective of the default process group fixes the summary.
  if (distInfo_.backend.empty() && pgDesc == "default_pg") {
    distInfo_.backend = backend;
    distInfo_.rank = activity.getMetadataValue(kRank);
    distInfo_.worldSize = groupSize;
    if (backend == "nccl") {
      distInfo_.ncclVersion = "unknown";
    }
  }
  // try_emplace keeps the first configuration seen for each process-group name.
  pgMap_.try_emplace(pgName, PgConfig{pgName, pgDesc, backendConfig, groupSize, ranks});
}

}  // namespace libtessel
