// The api singleton and its once-flag live as long as the process: each case that uses them
// runs in a fresh process.
#include "libtessel/libtessel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libtessel/ThreadUtil.h"
#include "support/FreshProcess.h"
#include "support/RecordingProfilerSession.h"

namespace libtessel::test {
namespace {

// An installed profiler that records what the api asks of it.
class FakeProfiler : public ActivityProfilerInterface {
 public:
  // The log lives in the test rather than in the profiler, because the api owns the profiler once
  // it is installed.
  struct Log {
    int inits = 0;
    std::vector<std::string> children;
  };
  // initialises: whether init makes it initialised.
  FakeProfiler(Log& log, bool initialises) : log_(log), initialises_(initialises) {}

  // Counts each call; the profiler becomes initialised only when constructed with initialises set,
  // so a failed init can be simulated.
  void init() override {
    ++log_.inits;
    initialized_ = initialises_;
  }
  bool isInitialized() override { return initialized_; }
  // Only the child's name is kept; the child itself is destroyed when this returns.
  void addChildActivityProfiler(std::unique_ptr<IActivityProfiler> profiler) override {
    log_.children.push_back(profiler->name());
  }
  // Makes the profiler report initialised without init ever being called, so log.inits stays 0.
  void markInitialized() { initialized_ = true; }

 private:
  Log& log_;
  bool initialises_;
  bool initialized_ = false;
};

class CountingClient : public ClientInterface {
 public:
  void init() override { ++inits; }
  void prepare(bool, bool, bool, bool, bool) override {}
  void start() override {}
  void stop() override {}
  void startMemoryProfile() override {}
  void stopMemoryProfile() override {}
  void exportMemoryProfile(const std::string&) override {}

  int inits = 0;
};

// Each call of the factory builds a RecordingProfiler under the given name. When calls is non-null
// it also counts the calls, so a test can tell whether a stored factory ever ran; the counted int
// must outlive the factory.
ChildProfilerFactory childFactory(const std::string& name, int* calls = nullptr) {
  return [name, calls] {
    if (calls != nullptr) {
      ++*calls;
    }
    return std::make_unique<RecordingProfiler>(name, std::set<ActivityType>{});
  };
}

// The returned reference stays valid only as long as the api keeps the profiler it now owns.
FakeProfiler& install(FakeProfiler::Log& log, bool initialises = true) {
  auto profiler = std::make_unique<FakeProfiler>(log, initialises);
  FakeProfiler& ref = *profiler;
  api().setActivityProfiler(std::move(profiler));
  return ref;
}

TEST(LibtesselApi, StartsEmpty) {
  if (!test::inFreshProcess()) {
    return;
  }
  EXPECT_EQ(api().activityProfiler(), nullptr);
  EXPECT_EQ(api().client(), nullptr);
  EXPECT_EQ(&api(), &api());
}

TEST(LibtesselApi, StoredFactoriesDrainInOrderOnceAndLaterOnesRunAtOnce) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  api().registerProfilerFactory(childFactory("first"));
  api().registerProfilerFactory(childFactory("second"));
  install(log);
  // Factories registered before a profiler exists are stored, and installing one does not run
  // them.
  EXPECT_TRUE(log.children.empty());

  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 1);
  EXPECT_EQ(log.children, (std::vector<std::string>{"first", "second"}));

  int laterCalls = 0;
  // Once the profiler is initialised, a factory runs at the moment it is registered.
  api().registerProfilerFactory(childFactory("later", &laterCalls));
  EXPECT_EQ(laterCalls, 1);
  EXPECT_EQ(log.children, (std::vector<std::string>{"first", "second", "later"}));

  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 1);
  EXPECT_EQ(log.children.size(), 3u);
}

TEST(LibtesselApi, SecondInitDoesNothingEvenWithFactoriesStoredMeanwhile) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  // Init leaves this profiler uninitialised, yet the one initialisation is used up all the same.
  install(log, /*initialises=*/false);
  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 1);

  int calls = 0;
  api().registerProfilerFactory(childFactory("stored", &calls));
  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.children.empty());
}

TEST(LibtesselApi, AlreadyInitialisedProfilerKeepsStoredFactories) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  int calls = 0;
  api().registerProfilerFactory(childFactory("stored", &calls));
  // The profiler already reports initialised, so the init call skips init and leaves the stored
  // factory undrained.
  install(log).markInitialized();
  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 0);
  EXPECT_EQ(calls, 0);
}

// Without a profiler the call must neither crash nor use up the process's one initialisation.
TEST(LibtesselApi, InitWithoutProfilerKeepsTheOnceFlag) {
  if (!test::inFreshProcess()) {
    return;
  }
  api().initProfilerIfRegistered();
  FakeProfiler::Log log;
  api().registerProfilerFactory(childFactory("stored"));
  install(log);
  api().initProfilerIfRegistered();
  EXPECT_EQ(log.inits, 1);
  EXPECT_EQ(log.children, std::vector<std::string>{"stored"});
}

TEST(LibtesselApi, ConcurrentFirstCallsInitialiseOnce) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  install(log);
  std::vector<std::thread> threads;
  // Four threads race for the first call.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { api().initProfilerIfRegistered(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(log.inits, 1);
}

TEST(LibtesselApi, EmptyFactoryThrowsWhenCalled) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  install(log).markInitialized();
  // Because the profiler reports initialised, registration calls the factory at once, and the
  // empty std::function throws out of it.
  EXPECT_THROW(api().registerProfilerFactory(ChildProfilerFactory{}), std::bad_function_call);
}

TEST(LibtesselApi, ClientRegisteredWithProfilerIsInitialisedAtOnce) {
  if (!test::inFreshProcess()) {
    return;
  }
  FakeProfiler::Log log;
  install(log);
  CountingClient client;
  // With a profiler installed, registration initialises the client immediately.
  api().registerClient(&client);
  EXPECT_EQ(client.inits, 1);
  EXPECT_EQ(api().client(), &client);

  // Registering nullptr clears the client; the later init call then leaves the old client
  // untouched.
  api().registerClient(nullptr);
  EXPECT_EQ(api().client(), nullptr);
  api().initClientIfRegistered();
  EXPECT_EQ(client.inits, 1);
}

TEST(LibtesselApi, ClientInitRunsOnlyOnTheRegisteringThread) {
  if (!test::inFreshProcess()) {
    return;
  }
  CountingClient client;
  // No profiler is installed, so the client is stored without init.
  api().registerClient(&client);
  EXPECT_EQ(client.inits, 0);

  api().initClientIfRegistered();
  EXPECT_EQ(client.inits, 1);

  const int32_t registering = threadId();
  int32_t other = 0;
  // The refused init from another thread reports on stderr, which is captured here.
  testing::internal::CaptureStderr();
  std::thread([&other] {
    other = threadId();
    api().initClientIfRegistered();
  }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.inits, 1);
  // The message names the calling thread first and the registering thread second.
  EXPECT_EQ(err, "ERROR: External init callback must run in same thread as registerClient (" +
                     std::to_string(other) + " != " + std::to_string(registering) + ")\n");
}

TEST(ActivityProfilerInterface, BareInterfaceIsUninitialisedAndDropsChildren) {
  ActivityProfilerInterface bare;
  EXPECT_FALSE(bare.isInitialized());
  bool destroyed = false;
  // The destructor raises the flag, which shows that the bare interface drops the child at once
  // instead of keeping it.
  struct Watch : RecordingProfiler {
    explicit Watch(bool& flag) : RecordingProfiler("w", {}), flag_(flag) {}
    ~Watch() override { flag_ = true; }
    bool& flag_;
  };
  bare.addChildActivityProfiler(std::make_unique<Watch>(destroyed));
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace libtessel::test
