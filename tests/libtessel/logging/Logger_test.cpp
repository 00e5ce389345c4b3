/*
 * Checks how the logger's record macros follow its severity level, verbose level and module mask:
 * whether a record is made, which severity it carries, whether it also reaches stderr, what its
 * prefix holds and whether streamed arguments run. Records are read back through a
 * CapturingLogObserver and stderr through a StderrCapture, while the fixture's ScopedLogLevels
 * keeps each case's level changes from reaching the next. The rate-limit counter, the compile-time
 * hash and module mask, and the way module names combine into the verbose mask are tested
 * directly.
 */
#include "Logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "StderrCapture.h"
#include "support/CapturingLogObserver.h"
#include "support/ScopedLogLevels.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using test::StderrCapture;

// Every case starts from the levels the process started with.
class LoggerTest : public ::testing::Test {
 private:
  // Lives for the whole case, so levels set through setLevels or by direct assignment are put back
  // when the case ends.
  test::ScopedLogLevels levels_;
};

// Writes both public thresholds directly; nothing is validated, and the fixture restores them
// afterwards.
void setLevels(int severity, int verbose) {
  Logger::severityLevel_ = severity;
  Logger::verboseLogLevel_ = verbose;
}

// At the starting levels INFO is made and written to stderr as the record's full text plus a
// newline, while VLOG(0) is not made at all.
TEST_F(LoggerTest, InitialSettingsWriteInfoAndSkipVerbose) {
  CapturingLogObserver observer;
  StderrCapture err;
  LOG(INFO) << "hello " << 42;
  VLOG(0) << "verbose";
  ASSERT_EQ(observer.entries().size(), 1u);
  EXPECT_EQ(observer.messages(INFO), std::vector<std::string>{"hello 42"});
  EXPECT_EQ(err.text(), observer.entries()[0].text + "\n");
}

// One row: the levels to set, the record to make, whether it must be made, and if made its
// severity and whether its text must also appear on stderr.
struct MadeCase {
  const char* name;
  int severityLevel;
  int verboseLevel;
  void (*record)();
  bool made;
  LoggerOutputType severity;  // when made
  bool toStderr;
};

// By the rows, LOG and LOG_FIRST_N are made only at or above the severity level and VLOG(n) only
// while n is at most the verbose level. LOG_ALWAYS, PLOG and stage records are made even at USDT +
// 1, but reach stderr only while their severity clears the level: a stage record is written at
// WARNING and not at ERROR.
TEST_F(LoggerTest, SeverityAndKindDecideWhatIsMadeAndWhereItGoes) {
  const MadeCase cases[] = {
      {"info at verbose", VERBOSE, -1, [] { LOG(INFO) << "rec"; }, true, INFO, true},
      {"vlog0 at verbose level 0", VERBOSE, 0, [] { VLOG(0) << "rec"; }, true, VERBOSE, true},
      {"vlog1 at verbose level 0", VERBOSE, 0, [] { VLOG(1) << "rec"; }, false, VERBOSE, false},
      {"info at warning", WARNING, -1, [] { LOG(INFO) << "rec"; }, false, INFO, false},
      {"warning at warning", WARNING, -1, [] { LOG(WARNING) << "rec"; }, true, WARNING, true},
      {"vlog0 at info", INFO, 5, [] { VLOG(0) << "rec"; }, false, VERBOSE, false},
      {"stage at warning", WARNING, -1, [] { USTLoggerStageGuard g("rec"); }, true, STAGE, true},
      {"warning at error", ERROR, -1, [] { LOG(WARNING) << "rec"; }, false, WARNING, false},
      {"first-n at error", ERROR, -1, [] { LOG_FIRST_N(WARNING, 10) << "rec"; }, false, WARNING,
       false},
      {"stage at error", ERROR, -1, [] { UST_LOGGER_MARK_COMPLETED("rec"); }, true, STAGE, false},
      {"plog at error", ERROR, -1,
       [] {
         // PLOG appends the text for errno, so a known value is set just before the record.
         errno = EBADF;
         PLOG(ERROR) << "rec";
       },
       true, ERROR, true},
      {"usdt at error", ERROR, -1, [] { LOG(USDT) << "rec"; }, true, USDT, true},
      {"always info at error", ERROR, -1, [] { LOG_ALWAYS(INFO) << "rec"; }, true, INFO, false},
      {"usdt above usdt", USDT + 1, -1, [] { LOG(USDT) << "rec"; }, false, USDT, false},
      {"always usdt above usdt", USDT + 1, -1, [] { LOG_ALWAYS(USDT) << "rec"; }, true, USDT,
       false},
      {"plog above usdt", USDT + 1, -1,
       [] {
         errno = EBADF;
         PLOG(ERROR) << "rec";
       },
       true, ERROR, false},
      {"stage above usdt", USDT + 1, -1, [] { USTLoggerStageGuard g("rec"); }, true, STAGE, false},
  };
  // A fresh observer and capture per row mean each row sees only its own record.
  for (const MadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    setLevels(c.severityLevel, c.verboseLevel);
    CapturingLogObserver observer;
    StderrCapture err;
    c.record();
    const auto entries = observer.entries();
    if (!c.made) {
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(err.text(), "");
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, c.severity);
    EXPECT_NE(entries[0].text.find("rec"), std::string::npos) << entries[0].text;
    EXPECT_EQ(err.text(), c.toStderr ? entries[0].text + "\n" : "");
  }
}

TEST_F(LoggerTest, PrefixCarriesTimeIdsFileAndLine) {
  CapturingLogObserver observer;
  int line = 0;
  int32_t tid = 0;
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::thread([&] {
    tid = static_cast<int32_t>(syscall(SYS_gettid));
    // clang-format off
    line = __LINE__; LOG(WARNING) << "disk " << 3 << " slow";
    // clang-format on
  }).join();
  // The prefix has whole seconds, so the record's stamp must match the time read before or after
  // it even when a second boundary falls in between.
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ASSERT_NE(tid, getpid());

  // The full text: severity, local time, process id and thread id, the file's base name and line,
  // then "] " and the message.
  auto expected = [&](time_t t) {
    std::tm tm{};
    return fmt::format("WARNING:{:%Y-%m-%d %H:%M:%S} {}:{} Logger_test.cpp:{}] disk 3 slow",
                       *get_local_time(&t, &tm), getpid(), tid, line);
  };
  ASSERT_EQ(observer.entries().size(), 1u);
  const std::string text = observer.entries()[0].text;
  EXPECT_TRUE(text == expected(before) || text == expected(after)) << text;
}

TEST_F(LoggerTest, ErrnoRecordEndsWithSystemText) {
  // USDT + 1 is above every severity, yet PLOG is still made, so the case depends only on its
  // text.
  setLevels(USDT + 1, -1);
  CapturingLogObserver observer;
  errno = 2;
  PLOG(ERROR) << "open failed";
  const auto messages = observer.messages(ERROR);
  ASSERT_EQ(messages.size(), 1u);
  // The message is the streamed text, then " : ", then the system text for errno.
  EXPECT_EQ(messages[0], std::string("open failed : ") + std::strerror(2));
}

TEST_F(LoggerTest, StageRecordsNameTheStage) {
  CapturingLogObserver observer;
  { USTLoggerStageGuard guard("Post Processing"); }
  UST_LOGGER_MARK_COMPLETED("Warm Up");
  const auto entries = observer.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Stage messages are "Completed Stage: " followed by the stage's name, in the order the stages
  // end.
  EXPECT_EQ(entries[0].message(), "Completed Stage: Post Processing");
  EXPECT_EQ(entries[1].message(), "Completed Stage: Warm Up");
  // The guard's record is positioned in the logging unit, the macro's at its call site.
  EXPECT_NE(entries[0].text.find(" Logger.cpp:"), std::string::npos) << entries[0].text;
  EXPECT_NE(entries[1].text.find(" Logger_test.cpp:"), std::string::npos) << entries[1].text;
}

// Counts calls of touch, so a case can tell whether the arguments streamed into a record ran.
int gEvaluations = 0;

int touch() {
  ++gEvaluations;
  return 0;
}

struct LazyCase {
  const char* name;
  int severityLevel;
  int verboseLevel;
  std::vector<std::string> modules;
  void (*record)();
  int evaluations;
};

// Arguments run only for records that are made: 15 passes of a limit-10 site run touch 10 times, a
// made VLOG with two touches runs it twice, and a module list of one empty name switches every
// VLOG off.
TEST_F(LoggerTest, RecordsNotMadeEvaluateNoArguments) {
  const LazyCase cases[] = {
      {"info below level", WARNING, -1, {}, [] { LOG(INFO) << touch(); }, 0},
      {"vlog above verbose level", VERBOSE, 0, {}, [] { VLOG(1) << touch(); }, 0},
      {"vlog with severity above verbose", INFO, 1, {}, [] { VLOG(0) << touch(); }, 0},
      {"vlog with module off", VERBOSE, 1, {""}, [] { VLOG(0) << touch(); }, 0},
      {"first-n below level", ERROR, -1, {}, [] { LOG_FIRST_N(WARNING, 10) << touch(); }, 0},
      {"first-n past its limit",
       WARNING,
       -1,
       {},
       [] {
         for (int i = 0; i < 15; ++i) {
           LOG_FIRST_N(WARNING, 10) << touch();
         }
       },
       10},
      {"vlog made", VERBOSE, 0, {}, [] { VLOG(0) << touch() << touch(); }, 2},
  };
  StderrCapture err;
  for (const LazyCase& c : cases) {
    SCOPED_TRACE(c.name);
    setLevels(c.severityLevel, c.verboseLevel);
    Logger::setVerboseLogModules(c.modules);
    gEvaluations = 0;
    c.record();
    EXPECT_EQ(gEvaluations, c.evaluations);
  }
}

// One function holds the site, so every call shares a single LOG_FIRST_N counter.
void rateLimitedSite(int pass) { LOG_FIRST_N(WARNING, 10) << "pass " << pass; }

// The five passes at ERROR are not made and do not move the counter, so the first made pass reads
// "(x1) pass 1"; of the twelve passes made afterwards only the first ten are recorded.
TEST_F(LoggerTest, RateLimitedSiteCountsOnlyMadePassesAndStopsAtTen) {
  CapturingLogObserver observer;
  StderrCapture err;
  setLevels(ERROR, -1);
  for (int i = 0; i < 5; ++i) {
    rateLimitedSite(-1);
  }
  setLevels(VERBOSE, -1);
  for (int i = 1; i <= 12; ++i) {
    rateLimitedSite(i);
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back(fmt::format("(x{}) pass {}", i, i));
  }
  EXPECT_EQ(observer.messages(WARNING), expected);
}

// nextOccurrence returns the 1-based number of a pass under the limit and raises the counter, or
// returns 0 and leaves it unchanged once the limit is reached; even UINT32_MAX stays put, so the
// counter never wraps to 0 and lets records through again.
TEST_F(LoggerTest, RateLimitCounterSaturatesInsteadOfWrapping) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t returned;
    uint32_t after;
  };
  const Case cases[] = {
      {"first pass", 0, 1, 1},
      {"last allowed pass", 9, 10, 10},
      {"at the limit", 10, 0, 10},
      {"at the top of the range", UINT32_MAX, 0, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> counter{c.start};
    EXPECT_EQ(detail::nextOccurrence(counter, 10), c.returned);
    EXPECT_EQ(counter.load(), c.after);
  }
  std::atomic<uint32_t> counter{0};
  for (int i = 0; i < 1000; ++i) {
    detail::nextOccurrence(counter, 10);
  }
  EXPECT_EQ(counter.load(), 10u);
}

// The hash and the mask are usable at compile time.
static_assert(Logger::hash_rec("abc", 0) == 0x55A12725);
static_assert(Logger::moduleMask("abc") == 0x40010120);

// From the cases: the empty string hashes to 57, one character to its value XOR 16701, and an
// offset of 1 skips the first character, so "xabc" at 1 matches "abc" at 0.
TEST_F(LoggerTest, HashFollowsTheStringRule) {
  EXPECT_EQ(Logger::hash_rec("", 0), 57u);
  EXPECT_EQ(Logger::hash_rec("a", 0), uint64_t{'a'} ^ 16701);
  EXPECT_EQ(Logger::hash_rec("xabc", 1), 0x55A12725u);
  // Characters are signed: 0xE9 widens to 0xFFFF...FFE9.
  EXPECT_EQ(Logger::hash_rec("\xE9", 0), (~uint64_t{0} - 0x16) ^ 16701);
}

// An empty list sets every bit, a list of only empty names sets none, empty names among others add
// nothing, and the masks of the names are OR-ed together.
TEST_F(LoggerTest, SetVerboseLogModulesCombinesMasks) {
  const uint64_t config = Logger::moduleMask("ConfigLoader.cpp");
  struct Case {
    const char* name;
    std::vector<std::string> modules;
    uint64_t mask;
  };
  const Case cases[] = {
      {"empty list enables all", {}, ~uint64_t{0}},
      {"only an empty name disables all", {""}, 0},
      {"one name", {"abc"}, 0x40010120},
      {"empty names add nothing", {"", "abc", ""}, 0x40010120},
      {"names are or-ed", {"abc", "ConfigLoader.cpp"}, 0x40010120 | config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger::setVerboseLogModules(c.modules);
    EXPECT_EQ(Logger::verboseLogModules_.load(), c.mask);
  }
}

TEST_F(LoggerTest, VerboseRecordsFollowTheirFileModule) {
  const uint64_t config = Logger::moduleMask("ConfigLoader.cpp");
  const uint64_t core = Logger::moduleMask("GenericActivityProfiler.cpp");
  const uint64_t self = Logger::moduleMask("Logger_test.cpp");
  // The config loader's module does not cover the profiler core's, nor this file's.
  ASSERT_NE(config & core, core);
  ASSERT_NE(config & self, self);

  setLevels(VERBOSE, 0);
  CapturingLogObserver observer;
  StderrCapture err;
  // Only the config loader's bits are set, which by the asserts above leaves part of this file's
  // mask uncovered, so "off" is not made.
  Logger::setVerboseLogModules({"ConfigLoader.cpp"});
  VLOG(0) << "off";
  Logger::setVerboseLogModules({"ConfigLoader.cpp", "Logger_test.cpp"});
  VLOG(0) << "on";
  Logger::verboseLogModules_ = self & (self - 1);  // one bit of this file's mask missing
  VLOG(0) << "partial";
  // Only "on" is made: a verbose record needs every bit of its file's mask in verboseLogModules_,
  // and "partial" lacks one.
  EXPECT_EQ(observer.messages(VERBOSE), std::vector<std::string>{"on"});
}

}  // namespace
}  // namespace libtessel
