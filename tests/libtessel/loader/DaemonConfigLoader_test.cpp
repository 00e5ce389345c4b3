#include "DaemonConfigLoader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LoaderTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeDaemon.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnv.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using test::FakeDaemon;
using test::RecordingHandler;

constexpr std::chrono::seconds kWait(10);

int32_t configTypeOf(const FakeDaemon::Datagram& datagram) {
  int32_t type = -1;
  std::memcpy(&type, datagram.payload.data(), sizeof(type));
  return type;
}

TEST(DaemonConfigLoaderTest, TalksToTheDaemonThroughItsClient) {
  CapturingLogObserver log;
  FakeDaemon daemon;
  daemon.script("a=b");
  daemon.script("c=d");
  DaemonConfigLoader loader;

  EXPECT_EQ(loader.readOnDemandConfig(false, {}), "a=b");
  EXPECT_EQ(loader.readOnDemandConfig(true, {}), "c=d");
  ASSERT_TRUE(daemon.waitForReceived(2, kWait));
  const auto received = daemon.received();
  EXPECT_EQ(configTypeOf(received[0]), 0);
  EXPECT_EQ(configTypeOf(received[1]), 2);

  EXPECT_EQ(loader.readBaseConfig(), "");
  EXPECT_EQ(log.countContaining("Reading base config"), 1u);

  loader.setCommunicationFabric(false);
  EXPECT_EQ(log.countContaining("Setting communication fabric enabled = 0"), 1u);
  EXPECT_EQ(loader.readOnDemandConfig(true, {}), "");
  loader.setCommunicationFabric(true);
  loader.readOnDemandConfig(true, {});
  ASSERT_TRUE(daemon.waitForReceived(3, kWait));
  EXPECT_EQ(daemon.received().size(), 3u);  // nothing was sent while switched off
}

TEST(DaemonConfigLoaderTest, RegisteredFactoryLinksTheLoaderToTheDaemon) {
  setenv("TESSEL_USE_DAEMON", "", 1);  // the base configuration keeps the fabric on
  setenv("TESSEL_CONFIG", "", 1);      // no base file
  CapturingLogObserver log;
  FakeDaemon daemon;
  const char kGarbage[] = "\xff=\n==\n\0";
  daemon.script(std::string(kGarbage, sizeof(kGarbage)));

  DaemonConfigLoader::registerFactory();
  EXPECT_TRUE(ConfigLoader::hasDaemonConfigLoaderFactory());
  ConfigLoader loader(ConfigLoader::Timing{});
  RecordingHandler handler;
  loader.addHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);
  ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(1, 10000));
  loader.removeHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);

  EXPECT_GE(log.countContaining("Setting communication fabric enabled = 1"), 1u);
  EXPECT_EQ(log.countContaining("Setting communication fabric enabled = 0"), 0u);
  ASSERT_TRUE(daemon.waitForReceived(1, kWait));
  EXPECT_EQ(daemon.received()[0].type, "req");
  EXPECT_EQ(configTypeOf(daemon.received()[0]), 2);
  // A reply that does not parse still reaches the handler, as an on-demand request.
  const auto seen = handler.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].onDemand);
}

// A steady clock that the test moves on; read on the loader thread.
class MovableClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offsetSecs_.load());
  }
  void advance(std::chrono::seconds by) { offsetSecs_ += by.count(); }

 private:
  std::atomic<int64_t> offsetSecs_{0};
};

// A datagram socket bound at `path`. Any file there is replaced at once, so that no send
// finds the path missing meanwhile.
int bindAt(const std::string& path) {
  const std::string staging = path + ".new";
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, staging.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  std::filesystem::rename(staging, path);
  return fd;
}

// A daemon that answers nothing. It is read on the loader thread right after each poll
// (see ReadAfterEachPoll), so that its socket's queue (10 datagrams, net.unix.max_dgram_qlen)
// never fills however long a reader thread of its own would wait for a processor: a full
// queue would fail a poll as an absent daemon does.
class SilentDaemon {
 public:
  void bind(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    fd_ = bindAt(path);
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    ::close(std::exchange(fd_, -1));
  }
  // Reads every datagram that waits.
  void readAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    char buffer[4096];
    while (fd_ >= 0 && ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
    }
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;  // guarded by mutex_
};

// The daemon configuration loader, with `afterPoll` run on the loader thread after each poll.
class ReadAfterEachPoll : public IDaemonConfigLoader {
 public:
  ReadAfterEachPoll(std::unique_ptr<IDaemonConfigLoader> loader, std::function<void()> afterPoll)
      : loader_(std::move(loader)), afterPoll_(std::move(afterPoll)) {}

  std::string readBaseConfig() override { return loader_->readBaseConfig(); }
  std::string readOnDemandConfig(bool activities, std::stop_token stop) override {
    std::string text = loader_->readOnDemandConfig(activities, std::move(stop));
    afterPoll_();
    return text;
  }
  void setCommunicationFabric(bool enabled) override { loader_->setCommunicationFabric(enabled); }

 private:
  std::unique_ptr<IDaemonConfigLoader> loader_;
  std::function<void()> afterPoll_;
};

// The records of the link's sends to the daemon, in order.
std::vector<std::string> sendRecords(const CapturingLogObserver& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) {
    const std::string message = entry.message();
    if (message.find("sync_send") != std::string::npos ||
        message.find("to vigil") != std::string::npos) {
      out.push_back(message);
    }
  }
  return out;
}

// The count of "Failed to send config to vigil on <n> more polls since the last report: ...";
// 0 for any other text.
int reportedFailures(const std::string& record) {
  const std::string head = "Failed to send config to vigil on ";
  const std::string tail = " more polls since the last report: IPC sync_send fail";
  if (!record.starts_with(head) || !record.ends_with(tail)) {
    return 0;
  }
  return std::atoi(record.substr(head.size(), record.size() - head.size() - tail.size()).c_str());
}

TEST(DaemonConfigLoaderTest, UnreachableDaemonIsLoggedWhenItGoesThenOnceAMinuteAndWhenItIsBack) {
  const std::string failed = "Failed to send config type=2 to vigil: IPC sync_send fail";
  const std::string back = "Sent config request to vigil again after ";
  struct Case {
    const char* label;
    bool socketFileLeft;                // else the daemon's socket file is gone
    std::vector<std::string> whenGone;  // the records when the daemon becomes unreachable
  };
  const Case cases[] = {
      {"nothing bound to the daemon's socket", true, {failed}},
      {"the daemon's socket file gone",
       false,
       {"Error when sync_send(): No such file or directory", failed}},
  };
  test::ScopedEnv useDaemon("TESSEL_USE_DAEMON", "1");
  test::ScopedEnv noBaseFile("TESSEL_CONFIG", "");
  // Both are read once per process.
  if (!test::inFreshProcess()) {
    return;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDaemon socketDir("unused");  // a private socket directory
    const std::string daemonPath = socketDir.socketDir() + "/vigild";
    auto makeUnreachable = [&] {
      if (c.socketFileLeft) {
        close(bindAt(daemonPath));  // the file stays and refuses every send
      } else {
        std::filesystem::remove(daemonPath);
      }
    };
    makeUnreachable();
    auto clock = std::make_shared<MovableClock>();
    IpcFabricConfigClient::Timing timing;
    timing.sendRetries = 1;
    timing.sendSleepUs = 100;
    timing.replyTries = 1;
    timing.clock = [clock] { return clock->now(); };
    SilentDaemon daemon;
    ConfigLoader::setDaemonConfigLoaderFactory(
        [timing, &daemon]() -> std::unique_ptr<IDaemonConfigLoader> {
          return std::make_unique<ReadAfterEachPoll>(std::make_unique<DaemonConfigLoader>(timing),
                                                     [&daemon] { daemon.readAll(); });
        });
    ConfigLoader::Timing fast;
    fast.pollIntervalUnit = std::chrono::milliseconds(1);  // a poll every 5 ms
    ConfigLoader loader(fast);
    CapturingLogObserver log;
    uint64_t passes = 0;
    // Runs passes (one poll each) until `done` holds and then `more` passes.
    auto pollUntil = [&](const std::function<bool()>& done, uint64_t more) {
      for (int i = 0; i < 2000 && !done(); ++i) {
        ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(++passes, 10000));
      }
      ASSERT_TRUE(done());
      ASSERT_TRUE(loader.waitForUpdateThreadLoopCountForTesting(passes += more, 10000));
    };
    auto recordsAre = [&](size_t count) {
      return [&log, count] { return sendRecords(log).size() >= count; };
    };

    loader.startThread();
    pollUntil(recordsAre(1), 50);
    EXPECT_EQ(sendRecords(log), c.whenGone);

    const size_t gone = c.whenGone.size();
    int failures = 0;
    for (int minute = 1; minute <= 2; ++minute) {
      clock->advance(std::chrono::seconds(61));
      pollUntil(recordsAre(gone + minute), 50);
      const auto records = sendRecords(log);
      ASSERT_EQ(records.size(), gone + minute);
      const int reported = reportedFailures(records.back());
      EXPECT_GT(reported, 0) << records.back();
      failures += reported;
    }

    daemon.bind(daemonPath);
    pollUntil(recordsAre(gone + 3), 20);
    const auto afterReturn = sendRecords(log);
    ASSERT_EQ(afterReturn.size(), gone + 3);
    // The first failure and those counted each minute, and those since the last count.
    const std::string backRecord = afterReturn.back();
    ASSERT_TRUE(backRecord.starts_with(back)) << backRecord;
    EXPECT_GT(std::atoi(backRecord.substr(back.size()).c_str()), 1 + failures);
    EXPECT_EQ(log.countContaining(backRecord), 1u);

    // Gone again: logged again as when it first went. Its socket is unreachable before it
    // closes, so that no poll finds it in between.
    makeUnreachable();
    daemon.close();
    pollUntil(recordsAre(gone + 3 + gone), 20);
    const auto all = sendRecords(log);
    EXPECT_EQ(std::vector<std::string>(all.begin() + gone + 3, all.end()), c.whenGone);
    loader.stopThread();
    ConfigLoader::setDaemonConfigLoaderFactory(nullptr);
  }
}

}  // namespace
}  // namespace libtessel
