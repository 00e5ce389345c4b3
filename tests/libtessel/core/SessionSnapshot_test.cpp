/*
 * Checks that SessionSnapshot::publish replaces the list that forEach visits, and that publish
 * blocks while a reader is still inside forEach on the previous list. The helper orders its
 * threads with promises: holder threads each read once and then stay alive, a reader parks inside
 * its callback, and publish runs on its own thread. Publish must still be running after 50 ms and
 * may finish only once the reader is released. Visit order must match the published order.
 */
#include "SessionSnapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/RecordingProfilerSession.h"

namespace libtessel::test {
namespace {

using internal::SessionSnapshot;
using namespace std::chrono_literals;

// A reader sits inside forEach until released; publishing a new list must wait for it. With
// `slotHolders` other live threads that have read before, all 64 owned slots can be taken, so the
// reader counts itself in the shared slot.
void expectPublishWaitsForReader(int slotHolders) {
  // One session is published so that the reader's callback runs at all; with an empty list,
  // entered would never be set and the test would hang.
  SessionSnapshot snapshot;
  RecordingProfilerSession session({}, std::make_shared<SessionRecord>());
  snapshot.publish({&session});

  std::promise<void> finish;
  // Shared so that every holder thread can wait on the one finish signal.
  std::shared_future<void> finished = finish.get_future().share();
  std::vector<std::thread> holders;
  std::vector<std::promise<void>> holding(slotHolders);
  for (int i = 0; i < slotHolders; ++i) {
    // Each holder reads once, then stays alive until finish, keeping whatever slot its read took.
    holders.emplace_back([&, i] {
      snapshot.forEach([](IActivityProfilerSession&) {});
      holding[i].set_value();
      finished.wait();
    });
  }
  // Waits until every holder has read, so the reader below comes after all of them.
  for (auto& h : holding) {
    h.get_future().wait();
  }

  std::promise<void> entered;
  std::promise<void> release;
  std::thread reader([&] {
    snapshot.forEach([&](IActivityProfilerSession&) {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  // std::launch::async puts publish on a thread of its own; the timeout below shows it is still
  // blocked on the reader.
  auto publishing = std::async(std::launch::async, [&] { snapshot.publish({}); });
  EXPECT_EQ(publishing.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  // Waits for publish to return and rethrows anything it threw.
  publishing.get();
  reader.join();
  // Holders are released only after publish returns, so their slots stay taken for the whole wait.
  finish.set_value();
  for (auto& h : holders) {
    h.join();
  }

  // The empty list published above has replaced the one session.
  int visited = 0;
  snapshot.forEach([&](IActivityProfilerSession&) { ++visited; });
  EXPECT_EQ(visited, 0);
}

TEST(SessionSnapshot, PublishWaitsForAReaderOfThePreviousList) { expectPublishWaitsForReader(0); }

TEST(SessionSnapshot, PublishWaitsForAReaderOnTheSharedSlot) { expectPublishWaitsForReader(64); }

TEST(SessionSnapshot, ReadersSeeTheListInOrder) {
  SessionSnapshot snapshot;
  auto record = std::make_shared<SessionRecord>();
  RecordingProfilerSession first({}, record);
  RecordingProfilerSession second({}, record);
  snapshot.publish({&first, &second});
  std::vector<IActivityProfilerSession*> seen;
  // seen collects the sessions in the order forEach visits them.
  snapshot.forEach([&](IActivityProfilerSession& s) { seen.push_back(&s); });
  EXPECT_EQ(seen, (std::vector<IActivityProfilerSession*>{&first, &second}));
}

}  // namespace
}  // namespace libtessel::test
