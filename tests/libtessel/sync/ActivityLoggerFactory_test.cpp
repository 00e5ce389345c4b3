/*
 * Tests the protocol-keyed logger factory and the controller's process-wide copy of it. A URL's
 * protocol, the text before its first "://", picks a registered factory function regardless of
 * letter case, and that function gets the rest of the URL. Failures reach the caller as
 * exceptions, with invalid_argument for an unknown protocol or a null writer. The file tests watch
 * the "<name>.tmp" files that a trace-file writer keeps beside its path while it is open. The
 * replacement test puts the file protocol back at its end, because later tests in the process
 * share that factory.
 */
#include "ActivityLoggerFactory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ActivityProfilerController.h"
#include "libtessel/Config.h"
#include "output_json.h"
#include "output_membuf.h"
#include "support/CapturingLogObserver.h"
#include "support/RecordingActivityLogger.h"

namespace libtessel {
namespace {

using test::RecordingActivityLogger;

// A factory whose writers remember the URL remainder they were made for.
ActivityLoggerFactory::FactoryFunc recordingFactory(std::vector<std::string>& made) {
  // `made` is captured by reference, so it must outlive every writer function made here; each call
  // appends its remainder, which shows both that a writer was made and for which remainder.
  return [&made](const std::string& rest) {
    made.push_back(rest);
    return std::make_unique<RecordingActivityLogger>();
  };
}

TEST(ActivityLoggerFactoryTest, PicksTheFactoryByProtocolWhateverItsCase) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> rest;  // none: the URL must be refused
    std::string error;
  };
  // A URL without "://" is refused with the whole URL named as its protocol, and an empty URL
  // names an empty one, hence the two spaces. An unknown protocol is named in the error with the
  // case the URL gave it.
  const std::vector<Case> cases = {
      {"file url", "file:///abs/trace.json", "/abs/trace.json", ""},
      {"capital protocol", "FILE:///abs/trace.json", "/abs/trace.json", ""},
      {"mixed case, relative path", "File://rel/trace.json", "rel/trace.json", ""},
      {"only the first separator splits", "file://a://b", "a://b", ""},
      {"protocol with high bytes", "\xC3\x89VT://x", "x", ""},
      {"bare path", "/abs/trace.json", std::nullopt,
       "No logger registered for the /abs/trace.json protocol prefix"},
      {"unknown protocol keeps its case", "Mem://x", std::nullopt,
       "No logger registered for the Mem protocol prefix"},
      {"empty factory counts as none", "Empty://x", std::nullopt,
       "No logger registered for the Empty protocol prefix"},
      {"empty url", "", std::nullopt, "No logger registered for the  protocol prefix"},
  };

  std::vector<std::string> made;
  ActivityLoggerFactory factory;
  factory.addProtocol("file", recordingFactory(made));
  factory.addProtocol("\xC3\x89vt", recordingFactory(made));
  // A null function is stored like any other, yet makeLogger treats it as no registration.
  factory.addProtocol("empty", nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the comparison sees only what this URL produced.
    made.clear();
    if (c.rest) {
      auto logger = factory.makeLogger(c.url);
      EXPECT_NE(logger, nullptr);
      EXPECT_EQ(made, std::vector<std::string>{*c.rest});
    } else {
      try {
        factory.makeLogger(c.url);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // A refused URL must not have reached any writer function.
      EXPECT_TRUE(made.empty());
    }
  }
}

TEST(ActivityLoggerFactoryTest, AddProtocolReplacesAndTellsWhetherOneWasThere) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  ActivityLoggerFactory factory;
  EXPECT_FALSE(factory.addProtocol("mem", recordingFactory(first)));
  EXPECT_TRUE(factory.addProtocol("MEM", recordingFactory(second)));

  factory.makeLogger("mem://x");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"x"});
}

TEST(ActivityLoggerFactoryTest, FactoryExceptionsReachTheCaller) {
  ActivityLoggerFactory factory;
  factory.addProtocol("bad", [](const std::string&) -> std::unique_ptr<ActivityLogger> {
    throw std::runtime_error("cannot open");
  });
  // The function's own exception reaches the caller unchanged rather than being turned into
  // invalid_argument.
  EXPECT_THROW(factory.makeLogger("bad://x"), std::runtime_error);
}

TEST(ActivityLoggerFactoryTest, FactoryThatMakesNoWriterIsRefused) {
  ActivityLoggerFactory factory;
  factory.addProtocol("null", [](const std::string&) { return std::unique_ptr<ActivityLogger>(); });
  // A null writer is refused with the same exception type as an unknown protocol.
  EXPECT_THROW(factory.makeLogger("null://x"), std::invalid_argument);
}

// The factory must not hold its lock while a writer is made: a writer factory may register
// another protocol.
TEST(ActivityLoggerFactoryTest, WriterFactoryMayUseTheFactory) {
  std::vector<std::string> made;
  ActivityLoggerFactory factory;
  factory.addProtocol("outer", [&](const std::string& rest) {
    factory.addProtocol("inner", recordingFactory(made));
    // The remainder "x" passes through outer into inner's URL, so `made` holding "x" shows that
    // the nested registration and lookup both took effect.
    return factory.makeLogger("inner://" + rest);
  });
  EXPECT_NE(factory.makeLogger("outer://x"), nullptr);
  EXPECT_EQ(made, std::vector<std::string>{"x"});
}

// A private directory for a test's trace files, removed with everything in it.
class TraceDir {
 public:
  TraceDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "logger_factory_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in `pattern` in place, so `pattern` then names the created
    // directory.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TraceDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TraceDir(const TraceDir&) = delete;
  TraceDir& operator=(const TraceDir&) = delete;

  std::string tracePath(const std::string& name) const {
    return (path_ / (name + ".json")).string();
  }

 private:
  std::filesystem::path path_;
};

// The temporary files of writers for `path`, in its directory.
std::vector<std::string> tempFilesFor(const std::string& path) {
  const std::filesystem::path trace(path);
  // For ".../factory.json" the prefix is "factory.json.tmp"; starts_with accepts any suffix after
  // it.
  const std::string prefix = trace.filename().string() + ".tmp";
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(trace.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

TEST(LoggerFactoryTest, FileUrlsMakeTraceFileWritersWhateverTheCase) {
  const TraceDir dir;
  // Both spellings use one path, so the empty check after each reset ensures the next writer's
  // temporary file is the only one counted.
  for (const std::string prefix : {"file://", "FILE://"}) {
    SCOPED_TRACE(prefix);
    const std::string path = dir.tracePath("factory");
    auto logger = ActivityProfilerController::loggerFactory().makeLogger(prefix + path);
    EXPECT_NE(dynamic_cast<ChromeTraceLogger*>(logger.get()), nullptr);
    EXPECT_EQ(tempFilesFor(path).size(), 1u);  // opened for that path
    logger.reset();
    EXPECT_TRUE(tempFilesFor(path).empty());
  }
}

TEST(LoggerFactoryTest, ClientRequestsGetAMemoryTrace) {
  const TraceDir dir;
  const std::string path = dir.tracePath("client");
  Config config;
  ASSERT_TRUE(config.parse("ACTIVITIES_LOG_FILE=" + path));
  const std::string written = config.activitiesLogUrl().substr(std::string("file://").size());
  auto fileLogger = ActivityProfilerController::makeLogger(config);
  EXPECT_NE(dynamic_cast<ChromeTraceLogger*>(fileLogger.get()), nullptr);
  EXPECT_EQ(tempFilesFor(written).size(), 1u);
  fileLogger.reset();

  // The same config with client defaults must give a memory logger and open no file; the file
  // writer's temporary file went at the reset just above.
  config.setClientDefaults();
  auto logger = ActivityProfilerController::makeLogger(config);
  EXPECT_NE(dynamic_cast<MemoryTraceLogger*>(logger.get()), nullptr);
  EXPECT_TRUE(tempFilesFor(written).empty());
}

TEST(LoggerFactoryTest, ReplacingAFactoryWarnsWhenAsked) {
  struct Case {
    std::string name;
    std::string protocol;
    bool warn;
    std::vector<std::string> warnings;
  };
  // The cases run in order on the process-wide factory: "mem" is new, so asking for a warning
  // yields none; "MEM" replaces it quietly; "Mem" replaces it and is named as given; "FILE"
  // replaces the built-in file writer.
  const std::vector<Case> cases = {
      {"new protocol", "mem", true, {}},
      {"replaced without warning", "MEM", false, {}},
      {"replaced with warning", "Mem", true, {"Overwriting logger factory for protocol: Mem"}},
      {"built-in file protocol", "FILE", true, {"Overwriting logger factory for protocol: FILE"}},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturingLogObserver log;
    ActivityProfilerController::addLoggerFactory(c.protocol, recordingFactory(made), c.warn);
    EXPECT_EQ(log.messages(LoggerOutputType::WARNING), c.warnings);
  }
  made.clear();
  // After the "FILE" case, file URLs reach the recording function with the path as remainder.
  ActivityProfilerController::loggerFactory().makeLogger("file:///replaced");
  EXPECT_EQ(made, std::vector<std::string>{"/replaced"});
  // Other tests of this process may write trace files.
  ActivityProfilerController::addLoggerFactory(
      "file", [](const std::string& path) { return std::make_unique<ChromeTraceLogger>(path); },
      false);
}

TEST(LoggerFactoryTest, EmbedderRegistrationWarnsOnReplace) {
  std::vector<std::string> made;
  test::CapturingLogObserver log;
  // The first registration logs nothing; the second differs only in case, so it counts as a
  // replacement and warns without being asked.
  registerLoggerFactory("ext", recordingFactory(made));
  registerLoggerFactory("Ext", recordingFactory(made));
  EXPECT_EQ(log.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{"Overwriting logger factory for protocol: Ext"});
}

}  // namespace
}  // namespace libtessel
