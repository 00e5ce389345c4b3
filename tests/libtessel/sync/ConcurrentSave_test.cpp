// Saves racing for one path: each must leave a whole trace or report its failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ActivityProfilerController.h"
#include "libtessel/Config.h"
#include "libtessel/GenericTraceActivity.h"
#include "libtessel/TraceSpan.h"
#include "output_membuf.h"

namespace libtessel {
namespace {

namespace fs = std::filesystem;

// A trace of `count` CPU operations, all named `name`. The span must outlive the trace.
std::unique_ptr<ActivityTrace> traceOf(const TraceSpan& span, const std::string& name, int count) {
  // The memory logger gathers the ops; wrapping it in an ActivityTrace with the controller's
  // factory lets save() make a writer from the path it is given.
  auto memoryTrace = std::make_unique<MemoryTraceLogger>(Config());
  memoryTrace->handleTraceStart({}, "");
  for (int i = 0; i < count; ++i) {
    GenericTraceActivity op(span, ActivityType::CPU_OP, name);
    // Each op starts one unit after the one before it and lasts one, so 400 ops run from 1000 to
    // 1400, inside the span.
    op.startTime = span.startTime + i;
    op.endTime = op.startTime + 1;
    memoryTrace->handleGenericActivity(op);
  }
  return std::make_unique<ActivityTrace>(std::move(memoryTrace),
                                         ActivityProfilerController::loggerFactory());
}

class ConcurrentSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private directory for each test, so the final listing sees only this test's files.
    std::string pattern = (fs::temp_directory_path() / "concurrent_save_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ConcurrentSaveTest, EachSaveLeavesAWholeTraceOrFails) {
  const std::string path = (dir_ / "trace.json").string();
  const TraceSpan span(1000, 2000, "step", "");
  struct Saver {
    std::string name;
    int count;  // different sizes keep the two writers busy for different times
    std::unique_ptr<ActivityTrace> trace;
    std::string failure;
  };
  Saver savers[] = {{"small", 20, nullptr, ""}, {"large", 400, nullptr, ""}};
  for (Saver& saver : savers) {
    saver.trace = traceOf(span, saver.name, saver.count);
  }

  // Many rounds give the two saves different interleavings.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Both threads wait at the latch until both arrive, so the two saves start together.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (Saver& saver : savers) {
      saver.failure.clear();
      // Each thread writes only its own saver's `failure`, which is read after join.
      threads.emplace_back([&start, &path, &saver = saver] {
        start.arrive_and_wait();
        try {
          saver.trace->save(path);
        } catch (const std::system_error& e) {
          saver.failure = e.what();
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Nothing here can fail: both saves succeed, and the later rename leaves its trace whole.
    for (const Saver& saver : savers) {
      EXPECT_EQ(saver.failure, "") << saver.name;
    }
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(nlohmann::json::accept(text)) << "a mixed file after round " << round;
    std::vector<std::string> names;
    const nlohmann::json trace = nlohmann::json::parse(text);
    for (const auto& event : trace["traceEvents"]) {
      if (event.value("ph", "") == "X") {
        names.push_back(event["name"]);
      }
    }
    ASSERT_FALSE(names.empty());
    // The first event's name picks the save whose trace was left in place; every X event must then
    // be that save's, and exactly as many as it wrote.
    const Saver& winner = names[0] == savers[0].name ? savers[0] : savers[1];
    EXPECT_EQ(names, std::vector<std::string>(winner.count, winner.name));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      entries.push_back(entry.path().filename().string());
    }
    // Neither save may leave a temporary file behind.
    ASSERT_EQ(entries, std::vector<std::string>{"trace.json"});
  }
}

}  // namespace
}  // namespace libtessel
