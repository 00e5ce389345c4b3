// The daemon link end to end (fake daemon, datagram client, daemon configuration loader,
// configuration loader, handler) while the daemon answers polls late: every reply it sends,
// and with it the trace request the daemon counts as handed over, reaches the handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "ConfigLoader.h"
#include "DaemonLinkTest.h"
#include "LoaderTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeDaemon.h"

namespace libtessel {
namespace {

using std::chrono::milliseconds;
using test::CapturingLogObserver;
using test::FakeDaemon;
using test::RecordingHandler;

constexpr std::chrono::seconds kWait(30);

std::vector<milliseconds> repeated(milliseconds delay, int count) {
  return std::vector<milliseconds>(count, delay);
}

// Delays from 0 to 200 ms, the same on every run.
std::vector<milliseconds> spread(int count) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> delay(0, 200);
  std::vector<milliseconds> out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(delay(engine));
  }
  return out;
}

class DaemonLinkLateRepliesTest : public test::DaemonLinkTest {
 protected:
  // Runs a loader, polling every 10 ms, until its handler has taken `count` configurations;
  // their trace ids in the order taken. `started` gets the loader while it runs.
  std::vector<std::string> handledBy(size_t count, std::atomic<ConfigLoader*>* started = nullptr) {
    RecordingHandler handler;
    // The base refresh sets 5 units between polls.
    ConfigLoader loader(ConfigLoader::Timing{std::chrono::seconds(300), milliseconds(2)});
    if (started != nullptr) {
      started->store(&loader);
    }
    loader.addHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);
    return test::stopWhenHandled(loader, handler, count, kWait);
  }
};

// The daemon answers the first poll once that poll is over, and the later ones at once: the
// late answer is handed on first, and each later answer after it.
TEST_F(DaemonLinkLateRepliesTest, ReplyAfterItsPollReachesTheHandlerAtTheNextPoll) {
  FakeDaemon daemon;
  std::atomic<ConfigLoader*> running{nullptr};
  daemon.script("REQUEST_TRACE_ID=late", [&](const std::string&) {
    // The pass that made the poll is over; meanwhile the daemon reads nothing.
    ASSERT_TRUE(running.load()->waitForUpdateThreadLoopCountForTesting(1, 10000));
  });
  daemon.script("REQUEST_TRACE_ID=second");
  daemon.script("REQUEST_TRACE_ID=third");
  CapturingLogObserver log;
  const std::vector<std::string> handled = handledBy(3, &running);
  EXPECT_EQ(handled, (std::vector<std::string>{"late", "second", "third"}));
  EXPECT_TRUE(log.messages(LoggerOutputType::WARNING).empty());
  EXPECT_TRUE(log.messages(LoggerOutputType::ERROR).empty());
}

// The client waits about 90 ms for a reply; a later one answers a later poll, which sends
// nothing when it finds the reply waiting. Polls come 10 ms apart here.
TEST_F(DaemonLinkLateRepliesTest, EveryReplyReachesTheHandlerHoweverLateItComes) {
  struct Case {
    const char* label;
    std::vector<milliseconds> delays;  // of the daemon's answer to each poll, in turn
    bool inOrder;                      // the replies arrive in the order of the polls
  };
  const Case cases[] = {
      {"85 ms late", repeated(milliseconds(85), 20), true},
      {"95 ms late", repeated(milliseconds(95), 20), true},
      {"120 ms late", repeated(milliseconds(120), 20), true},
      {"200 ms late", repeated(milliseconds(200), 20), true},
      {"0 to 200 ms late", spread(40), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon daemon;
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      sent.push_back("reply-" + std::to_string(i));
      daemon.scriptLate("REQUEST_TRACE_ID=" + sent.back(), c.delays[i]);
    }
    CapturingLogObserver log;
    std::vector<std::string> handled = handledBy(sent.size());
    if (!c.inOrder) {
      std::sort(handled.begin(), handled.end());
      std::sort(sent.begin(), sent.end());
    }
    EXPECT_EQ(handled, sent);
    EXPECT_TRUE(log.messages(LoggerOutputType::WARNING).empty());
    EXPECT_TRUE(log.messages(LoggerOutputType::ERROR).empty());
  }
}

}  // namespace
}  // namespace libtessel
