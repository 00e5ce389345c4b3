/*
 * Exercises FabricManager over real UNIX datagram sockets. factory binds an endpoint under a name,
 * either in the abstract form or as a file in the directory named by kSocketDirEnvVar, and logs an
 * error and returns null when it cannot. sync_send sends one Message with a number of retries and
 * an optional stop token. recv reads one waiting datagram into a queue and returns false when none
 * is waiting, and pop_message hands out queued messages in arrival order. RawSocket sends
 * hand-built datagrams from odd sender addresses, and CapturingLogObserver collects the logged
 * errors that the tests compare.
 */
#include "ipcfabric/FabricManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/RawSocket.h"

namespace vigild::ipcfabric {
namespace {

using libtessel::LoggerOutputType;
using libtessel::test::CapturingLogObserver;
using libtessel::test::datagram;
using libtessel::test::RawSocket;
using libtessel::test::uniqueName;
using libtessel::test::withoutOccurrence;
using test::ScopedEnv;

// Takes exactly metadata.size bytes, so payloads with NULs inside, or with no bytes at all,
// compare correctly.
std::string payloadOf(const Message& msg) {
  return std::string(reinterpret_cast<const char*>(msg.buf.get()), msg.metadata.size);
}

// Both trailing arguments are zero, and the tests expect a send made here to fail at once when the
// destination is not bound.
bool send(FabricManager& from, const std::string& to, const std::string& type,
          const std::string& payload) {
  const auto msg = Message::make(type, payload.data(), payload.size());
  return from.sync_send(*msg, to, 0, 0);
}

// A private socket directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX and creates the directory; path_ keeps the filled-in name.
  TempDir() {
    char path[] = "/tmp/tessel-fabric-XXXXXX";
    path_ = mkdtemp(path);
  }
  // remove_all also removes the socket files that directory-form endpoints leave behind.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FabricManagerTest : public ::testing::Test {
 protected:
  // Only ERROR-level messages, so tests can compare the full text of each one.
  std::vector<std::string> errors() const { return log_.messages(LoggerOutputType::ERROR); }

  CapturingLogObserver log_;
};

// 106 characters is the longest name the factory takes. One more makes it log the init error and
// return null, and sending to that name logs the same reason under sync_send.
TEST_F(FabricManagerTest, FactoryRefusesOverlongName) {
  std::string name = uniqueName("");
  name.resize(106, 'n');
  EXPECT_NE(FabricManager::factory(name), nullptr);
  EXPECT_TRUE(errors().empty());

  const std::string reason = "Abstract UNIX Socket path cannot be larger than kMaxNameLen - 2";
  EXPECT_EQ(FabricManager::factory(name + "x"), nullptr);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Error when initializing FabricManager: " + reason);

  auto sender = FabricManager::factory("");
  ASSERT_NE(sender, nullptr);
  EXPECT_FALSE(send(*sender, name + "x", "req", "x"));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[1], "Error when sync_send(): " + reason);
}

// A second bind of a live name fails with the system's address-in-use text.
TEST_F(FabricManagerTest, FactoryRefusesNameInUse) {
  const std::string name = uniqueName("taken");
  auto first = FabricManager::factory(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FabricManager::factory(name), nullptr);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "Error when initializing FabricManager: Address already in use");
}

// In the directory form a regular file at the endpoint's path is replaced by the socket. The
// socket is world read-write and stays after the manager is gone.
TEST_F(FabricManagerTest, DirectoryFormReplacesStaleFileAndLeavesSocketBehind) {
  TempDir dir;
  ScopedEnv env(kSocketDirEnvVar, dir.path());
  const std::string file = dir.path() + "/a";
  std::ofstream(file) << "stale";
  {
    auto manager = FabricManager::factory("a");
    ASSERT_NE(manager, nullptr);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(FabricManagerTest, EmptyDestinationIsRefused) {
  auto sender = FabricManager::factory("");
  ASSERT_NE(sender, nullptr);
  EXPECT_FALSE(send(*sender, "", "req", "x"));
  EXPECT_EQ(errors(), std::vector<std::string>{"Cannot send to empty socket name"});
}

// In both forms nothing is queued at first. Three sends are then read by exactly three recv calls
// and popped in the order sent, each with its type, payload and the sender's name.
TEST_F(FabricManagerTest, RoundTripKeepsArrivalOrderAndSenders) {
  for (const bool inDirectory : {false, true}) {
    SCOPED_TRACE(inDirectory ? "directory form" : "abstract form");
    TempDir dir;
    ScopedEnv env(kSocketDirEnvVar, inDirectory ? std::optional(dir.path()) : std::nullopt);
    const std::string receiverName = uniqueName("receiver");
    const std::string nameA = uniqueName("a");
    const std::string nameB = uniqueName("b");
    auto receiver = FabricManager::factory(receiverName);
    auto a = FabricManager::factory(nameA);
    auto b = FabricManager::factory(nameB);
    ASSERT_TRUE(receiver && a && b);

    EXPECT_FALSE(receiver->recv());
    EXPECT_EQ(receiver->pop_message(), nullptr);

    ASSERT_TRUE(send(*a, receiverName, "req", "one"));
    // A payload with a NUL in the middle, and then an empty one, show that payload length comes
    // from the size and not from a terminator.
    ASSERT_TRUE(send(*b, receiverName, "ctxt", std::string("t\0o", 3)));
    ASSERT_TRUE(send(*a, receiverName, "req", ""));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(receiver->recv());
    }
    EXPECT_FALSE(receiver->recv());

    struct Expected {
      std::string type, payload, src;
    };
    const Expected expected[] = {
        {"req", "one", nameA}, {"ctxt", std::string("t\0o", 3), nameB}, {"req", "", nameA}};
    for (const Expected& e : expected) {
      const auto msg = receiver->pop_message();
      ASSERT_NE(msg, nullptr);
      EXPECT_EQ(msg->typeText(), e.type);
      EXPECT_EQ(payloadOf(*msg), e.payload);
      EXPECT_EQ(msg->src, e.src);
    }
    EXPECT_EQ(receiver->pop_message(), nullptr);
    EXPECT_TRUE(errors().empty());
  }
}

// Running out of retries on an absent endpoint returns false without logging an error.
TEST_F(FabricManagerTest, SendToAbsentEndpointFailsAfterRetries) {
  auto sender = FabricManager::factory("");
  ASSERT_NE(sender, nullptr);
  const auto msg = Message::make("req", "x", 1);
  EXPECT_FALSE(sender->sync_send(*msg, uniqueName("absent"), 3, 100));
  EXPECT_TRUE(errors().empty());
}

TEST_F(FabricManagerTest, SendSucceedsWhenReceiverBindsDuringRetries) {
  // A stop token that is never stopped leaves the retries as they are.
  std::stop_source neverStopped;
  // A default stop token can never be stopped, and neverStopped's token can be but never is. Both
  // must behave as if there were no token.
  for (const std::stop_token& stop : {std::stop_token(), neverStopped.get_token()}) {
    SCOPED_TRACE(stop.stop_possible() ? "with a stop token" : "without a stop token");
    const std::string name = uniqueName("late");
    auto sender = FabricManager::factory("");
    ASSERT_NE(sender, nullptr);
    std::unique_ptr<FabricManager> receiver;
    std::thread binder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The receiver binds only after 20 ms, while the sender is already retrying.
      receiver = FabricManager::factory(name);
    });
    const auto msg = Message::make("req", "late", 4);
    // Sleeps of 1, 2, 4 ... ms: the receiver binds long before the retries run out.
    const bool sent = sender->sync_send(*msg, name, 16, 1000, stop);
    // Joined before the checks, since the binder thread writes receiver.
    binder.join();
    EXPECT_TRUE(sent);
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(receiver->recv());
    EXPECT_EQ(payloadOf(*receiver->pop_message()), "late");
  }
}

TEST_F(FabricManagerTest, StopRequestEndsTheRetriesAtOnce) {
  // 10 retries from 10 ms: about 10 s of sleeps unless the stop ends them.
  constexpr auto kDeadline = std::chrono::seconds(5);
  struct Case {
    const char* label;
    std::chrono::milliseconds stopAfter;  // negative: stopped before the send
  };
  const Case cases[] = {{"stopped before the send", std::chrono::milliseconds(-1)},
                        {"stopped during the retries", std::chrono::milliseconds(50)}};
  auto sender = FabricManager::factory("");
  ASSERT_NE(sender, nullptr);
  const auto msg = Message::make("req", "x", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::stop_source stop;
    std::thread stopper;
    // A negative delay requests the stop before the send starts, so sync_send must return false
    // without sleeping out its retries.
    if (c.stopAfter.count() < 0) {
      stop.request_stop();
    } else {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(c.stopAfter);
        stop.request_stop();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender->sync_send(*msg, uniqueName("absent"), 10, 10000, stop.get_token()));
    // Five seconds is half of what the retries would sleep, so passing shows the stop ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
    if (stopper.joinable()) {
      stopper.join();
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(FabricManagerTest, RepeatedSendErrorIsLoggedOnceUntilASendSucceeds) {
  TempDir dir;
  ScopedEnv env(kSocketDirEnvVar, dir.path());
  auto sender = FabricManager::factory("sender");
  ASSERT_NE(sender, nullptr);
  // The directory form sends to a file path, so with no file present each send fails with this
  // error.
  const std::string gone = "Error when sync_send(): No such file or directory";
  auto sendThrice = [&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(send(*sender, "receiver", "req", "x"));
    }
  };
  sendThrice();  // no socket file: each send fails at once
  // Three failures give one entry, because the same error is not logged again.
  EXPECT_EQ(errors(), std::vector<std::string>{gone});

  auto receiver = FabricManager::factory("receiver");
  ASSERT_NE(receiver, nullptr);
  // A successful send resets this, so the next failure is logged once more.
  EXPECT_TRUE(send(*sender, "receiver", "req", "x"));
  // Destroying the manager leaves its socket file, so the file is removed to bring back the
  // missing-file error.
  receiver.reset();
  std::filesystem::remove(dir.path() + "/receiver");
  sendThrice();
  EXPECT_EQ(errors(), (std::vector<std::string>{gone, gone}));
}

// When queued is false the datagram is dropped and there is nothing to pop for it.
struct MalformedCase {
  const char* label;
  std::string bytes;
  bool queued;
  std::string type;
  std::string payload;
};

// Each malformed datagram is followed by a good one that must still be read. This shows a bad
// datagram neither stops the endpoint nor spills into the next message.
TEST_F(FabricManagerTest, MalformedDatagramsNeitherWedgeNorOverrun) {
  const std::string name = uniqueName("receiver");
  const std::string peer = uniqueName("peer");
  auto receiver = FabricManager::factory(name);
  ASSERT_NE(receiver, nullptr);
  RawSocket raw(peer);
  ASSERT_TRUE(raw.bound());

  const std::string x150(150, 'x');
  // The payload never exceeds what arrived. A longer payload is cut to the size, a larger size
  // keeps only the received bytes, and a type that fills its field without a NUL is kept whole.
  // Only the empty datagram is dropped.
  const MalformedCase cases[] = {
      {"zero length", "", false, "", ""},
      {"short header", std::string("\x05\0\0\0\0\0\0\0re", 10), true, "re", ""},
      {"payload longer than its size", datagram(100, "req", x150), true, "req",
       x150.substr(0, 100)},
      {"size longer than the payload", datagram(1000, "req", "ten bytes!"), true, "req",
       "ten bytes!"},
      {"huge size", datagram(uint64_t{1} << 63, "req", "abc"), true, "req", "abc"},
      {"size of all ones", datagram(~uint64_t{0}, "req", ""), true, "req", ""},
      {"type without NUL", datagram(1, std::string(32, 't'), "p"), true, std::string(32, 't'), "p"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(raw.send(name, c.bytes), static_cast<ssize_t>(c.bytes.size()));
    // The good datagram is 42 bytes: its header plus two payload bytes.
    ASSERT_EQ(raw.send(name, datagram(2, "ok", "ok")), 42);
    if (c.queued) {
      ASSERT_TRUE(receiver->recv());
      const auto msg = receiver->pop_message();
      EXPECT_EQ(msg->typeText(), c.type);
      EXPECT_EQ(payloadOf(*msg), c.payload);
      EXPECT_EQ(msg->src, peer);
    }
    ASSERT_TRUE(receiver->recv());
    const auto next = receiver->pop_message();
    EXPECT_EQ(next->typeText(), "ok");
    EXPECT_EQ(payloadOf(*next), "ok");
    // Nothing else is queued, so no malformed datagram produced a second message.
    EXPECT_EQ(receiver->pop_message(), nullptr);
    EXPECT_FALSE(receiver->recv());
  }
  EXPECT_TRUE(errors().empty());
}

struct SenderCase {
  const char* label;
  bool inDirectory;                // the socket form in use
  std::string address;             // the sender's path-field bytes
  std::optional<std::string> src;  // the name it is queued under; nullopt: dropped
  std::string error = "";          // the record of a dropped one, without its prefix
};

TEST_F(FabricManagerTest, SenderAddressDecidesWhetherAndAsWhomADatagramIsQueued) {
  TempDir dir;
  TempDir otherDir;
  const std::string abstractName = uniqueName("stranger");
  // The kernel reports 111 bytes for this sender, one more than a sockaddr_un holds.
  const std::string path108 = dir.path() + "/" + std::string(107 - dir.path().size(), 'p');
  ASSERT_EQ(path108.size(), 108u);
  const std::string expected = ". Expected to start with " + dir.path();
  // In the directory form, abstract senders, senders in another directory and a 108-byte path are
  // dropped with an error. In the abstract form every path sender is dropped. Abstract names not
  // shaped as NUL, name, NUL are queued with an empty sender name.
  const SenderCase cases[] = {
      {"abstract sender, directory form", true, '\0' + abstractName + '\0', std::nullopt,
       "Error in recv(): Unexpected socket name: @" + abstractName + expected},
      {"path of 108 bytes, directory form", true, path108, std::nullopt,
       "Error in recv(): Invalid socket address length: 111"},
      {"other directory", true, otherDir.path() + "/x", std::nullopt,
       "Error in recv(): Unexpected socket name: " + otherDir.path() + "/x" + expected},
      {"path of 108 bytes, abstract form", false, path108, std::nullopt,
       "Error in recv(): Invalid socket address length: 111"},
      {"path sender, abstract form", false, dir.path() + "/q", std::nullopt,
       "Error in recv(): Expected abstract socket, got " + dir.path() + "/q"},
      {"abstract name with bytes after its NUL", false, '\0' + abstractName + "x" + '\0' + "y", ""},
      {"abstract name without trailing NUL", false, '\0' + abstractName + "z", ""},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    ScopedEnv env(kSocketDirEnvVar, c.inDirectory ? std::optional(dir.path()) : std::nullopt);
    const std::string receiverName = uniqueName("receiver");
    const std::string goodName = uniqueName("good");
    auto receiver = FabricManager::factory(receiverName);
    ASSERT_NE(receiver, nullptr);
    RawSocket good(goodName);
    const auto sender = RawSocket::withAddress(c.address);
    ASSERT_TRUE(good.bound() && sender->bound());
    // The odd sender goes first, so the good datagram behind it shows that a dropped one does not
    // stop later reads.
    ASSERT_GT(sender->send(receiverName, datagram(1, "req", "s")), 0);
    ASSERT_GT(good.send(receiverName, datagram(1, "req", "g")), 0);

    if (c.src) {
      ASSERT_TRUE(receiver->recv());
      const auto msg = receiver->pop_message();
      EXPECT_EQ(payloadOf(*msg), "s");
      EXPECT_EQ(msg->src, *c.src);
    }
    ASSERT_TRUE(receiver->recv());
    const auto msg = receiver->pop_message();
    EXPECT_EQ(payloadOf(*msg), "g");
    EXPECT_EQ(msg->src, goodName);
    EXPECT_FALSE(receiver->recv());
    if (c.src) {
      EXPECT_TRUE(errors().empty());
    } else {
      ASSERT_EQ(errors().size(), 1u);
      // A dropped datagram logs exactly one error, compared after withoutOccurrence.
      EXPECT_EQ(withoutOccurrence(errors()[0]), c.error);
    }
    // Path senders leave a file behind; abstract ones, starting with NUL, leave none.
    if (c.address[0] != '\0') {
      unlink(c.address.c_str());
    }
    // Directory-form sockets stay on disk after their managers are gone, so they are removed
    // before the next case.
    if (c.inDirectory) {
      unlink((dir.path() + "/" + receiverName).c_str());
      unlink((dir.path() + "/" + goodName).c_str());
    }
  }
}

TEST_F(FabricManagerTest, SurvivesTenThousandRandomDatagrams) {
  constexpr int kDatagrams = 10000;
  constexpr size_t kMaxPayload = 512;
  const std::string name = uniqueName("target");
  auto receiver = FabricManager::factory(name);
  ASSERT_NE(receiver, nullptr);
  std::vector<std::unique_ptr<RawSocket>> senders;
  senders.push_back(std::make_unique<RawSocket>());  // unbound: no sender name
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<RawSocket>(uniqueName("s" + std::to_string(i))));
    ASSERT_TRUE(senders.back()->bound());
  }
  // Senders of other forms: refused (a path, one of 108 bytes among them) or nameless.
  TempDir dir;
  // Adds a plain path, a 108-byte path, an abstract name with bytes after its NUL, and an address
  // the system picks.
  for (const std::string& address :
       {dir.path() + "/path", dir.path() + "/" + std::string(107 - dir.path().size(), 'p'),
        '\0' + uniqueName("junk") + '\0' + "junk", std::string() /* bound by the system */}) {
    senders.push_back(RawSocket::withAddress(address));
    ASSERT_TRUE(senders.back()->bound());
  }

  // A fixed seed makes every run send the same datagrams from the same senders.
  std::mt19937_64 rng(20261212);
  auto bytes = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
      c = static_cast<char>(rng());
    }
    return out;
  };
  int queued = 0;
  auto drain = [&] {
    while (receiver->recv()) {
    }
    while (const auto msg = receiver->pop_message()) {
      ++queued;
      // The payloads sent stay within kMaxPayload and the receiver keeps no more than arrived, so
      // a larger size would mean a lying size field was trusted.
      ASSERT_LE(msg->metadata.size, kMaxPayload);
    }
  };

  for (int i = 0; i < kDatagrams; ++i) {
    std::string out;
    switch (rng() % 5) {
      case 0:  // empty
        break;
      case 1:  // short header
        out = bytes(rng() % 40);
        break;
      case 2:  // lying size
        out = datagram(rng(), bytes(rng() % 40), bytes(rng() % kMaxPayload));
        break;
      case 3:  // random bytes throughout, random type field included
        out = bytes(40 + rng() % kMaxPayload);
        break;
      default: {  // well formed, random type
        const std::string payload = bytes(rng() % kMaxPayload);
        out = datagram(payload.size(), bytes(rng() % 32), payload);
      }
    }
    const RawSocket& from = *senders[rng() % senders.size()];
    // MSG_DONTWAIT makes a full receive queue fail with EAGAIN instead of blocking. The loop then
    // drains and retries, giving up after 100 tries.
    for (int tries = 0; from.send(name, out, MSG_DONTWAIT) < 0; ++tries) {
      ASSERT_EQ(errno, EAGAIN);
      ASSERT_LT(tries, 100) << "the endpoint stopped taking datagrams";
      drain();
    }
  }
  drain();
  EXPECT_GT(queued, 0);
  // About a fifth of the datagrams are empty and dropped, and refused senders are dropped too, so
  // fewer than all are queued.
  EXPECT_LT(queued, kDatagrams);  // the empty ones are dropped
  RecordProperty("datagrams", kDatagrams);
  RecordProperty("queued", queued);

  // After the flood an ordinary send still arrives whole and under its sender's name.
  const std::string senderName = uniqueName("valid");
  auto sender = FabricManager::factory(senderName);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(send(*sender, name, "req", "still here"));
  ASSERT_TRUE(receiver->recv());
  const auto msg = receiver->pop_message();
  EXPECT_EQ(msg->typeText(), "req");
  EXPECT_EQ(payloadOf(*msg), "still here");
  EXPECT_EQ(msg->src, senderName);
  // Only the refused senders were logged, and only a few times.
  EXPECT_LE(errors().size(), 10u);
  for (const std::string& error : errors()) {
    // Each logged error must keep some text after withoutOccurrence.
    EXPECT_NE(withoutOccurrence(error), "") << error;
  }
}

}  // namespace
}  // namespace vigild::ipcfabric
