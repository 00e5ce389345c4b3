// A fixture for trace-writer tests: a fresh directory per test, a trace path in it, and
// readers that parse the written file with an independent JSON parser.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libtessel/ActivityBuffers.h"
#include "libtessel/Config.h"
#include "output_json.h"
#include "support/CapturingLogObserver.h"

namespace libtessel::test {

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var :
         {"LX_PROFILER_JOB_NAME", "LX_PROFILER_JOB_VERSION", "LX_PROFILER_JOB_ATTEMPT_INDEX"}) {
      ::unsetenv(var);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel_trace_XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/trace.json";
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static int64_t base() { return ChromeTraceBaseTime::singleton().get(); }

  static void finalize(ChromeTraceLogger& writer, int64_t endTime) {
    Config config;
    writer.finalizeTrace(config, std::make_unique<ActivityBuffers>(), endTime);
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The trace at path_, parsed; fails the test when it is not JSON.
  nlohmann::json parseTrace() const {
    const std::string text = readFile(path_);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    return nlohmann::json::parse(text, nullptr, false);
  }

  // The keys that an object of the JSON text holds more than once: a reader keeps only one.
  static std::vector<std::string> duplicateKeys(const std::string& text) {
    using nlohmann::json;
    std::vector<std::set<std::string>> open;
    std::vector<std::string> duplicates;
    const bool valid = !json::parse(
                            text,
                            [&](int /*depth*/, json::parse_event_t event, json& value) {
                              if (event == json::parse_event_t::object_start) {
                                open.emplace_back();
                              } else if (event == json::parse_event_t::object_end) {
                                open.pop_back();
                              } else if (event == json::parse_event_t::key &&
                                         !open.back().insert(value.get<std::string>()).second) {
                                duplicates.push_back(value.get<std::string>());
                              }
                              return true;
                            },
                            false)
                            .is_discarded();
    if (!valid) {
      duplicates.push_back("(not JSON)");
    }
    return duplicates;
  }

  // The events of a parsed trace with the given phase.
  static std::vector<nlohmann::json> eventsWithPhase(const nlohmann::json& trace,
                                                     const std::string& phase) {
    std::vector<nlohmann::json> out;
    for (const auto& event : trace["traceEvents"]) {
      if (event.value("ph", "") == phase) {
        out.push_back(event);
      }
    }
    return out;
  }

  std::string dir_;
  std::string path_;
  CapturingLogObserver log_;
};

}  // namespace libtessel::test
