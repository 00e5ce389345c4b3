#include "IpcFabricConfigClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "libtessel/ThreadUtil.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeDaemon.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using test::FakeDaemon;

constexpr std::chrono::seconds kWait(10);

// For exchanges the daemon answers: a loaded machine can keep its thread from running for
// longer than the default window, and the client stops waiting as soon as the reply is in.
IpcFabricConfigClient::Timing patientTiming() {
  IpcFabricConfigClient::Timing timing;
  timing.replyTries = static_cast<int>(kWait / timing.replySleep);
  return timing;
}

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string requestPayload(int32_t configType, int64_t jobId) {
  const auto ancestors = pidCommandPairsOfAncestors();
  std::string bytes;
  append<int32_t>(bytes, configType);
  append<int32_t>(bytes, static_cast<int32_t>(ancestors.size()));
  append<int64_t>(bytes, jobId);
  for (const auto& [pid, command] : ancestors) {
    append<int32_t>(bytes, pid);
  }
  return bytes;
}

class IpcFabricConfigClientTest : public ::testing::Test {
 protected:
  std::vector<std::string> records(LoggerOutputType severity) const {
    return log_.messages(severity);
  }

  CapturingLogObserver log_;
  FakeDaemon daemon_;
};

// "vigilconfigclient" and a random (version 4) UUID in lower-case hex.
bool namedByVersion4Uuid(std::string_view name) {
  constexpr std::string_view kPrefix = "vigilconfigclient";
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view uuid = name.substr(kPrefix.size());
  if (uuid.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dash ? c != '-' : !hex) {
      return false;
    }
  }
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST_F(IpcFabricConfigClientTest, EndpointIsNamedByARandomVersion4Uuid) {
  IpcFabricConfigClient first;
  IpcFabricConfigClient second;
  first.getLibtesselOndemandConfig(2);
  second.getLibtesselOndemandConfig(2);
  ASSERT_TRUE(daemon_.waitForReceived(2, kWait));

  const auto received = daemon_.received();
  for (const auto& datagram : received) {
    EXPECT_TRUE(namedByVersion4Uuid(datagram.sender)) << datagram.sender;
    EXPECT_EQ(log_.countContaining("Setting up IPC Fabric at endpoint: " + datagram.sender +
                                   " status = initialized"),
              1u);
  }
  EXPECT_NE(received[0].sender, received[1].sender);
}

TEST_F(IpcFabricConfigClientTest, RequestPayloadIsByteExact) {
  struct Case {
    const char* label;
    std::optional<std::string> jobEnv;
    int64_t jobId;
    int configType;
  };
  const Case cases[] = {
      {"no job", std::nullopt, 0, 2},
      {"job 12345", "12345", 12345, 0},
      {"job text without digits", "abc", 0, 2},
      {"job with trailing text", "77x", 77, 2},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.jobEnv) {
      setenv("SLURM_JOB_ID", c.jobEnv->c_str(), 1);
    } else {
      unsetenv("SLURM_JOB_ID");
    }
    IpcFabricConfigClient client;
    client.getLibtesselOndemandConfig(c.configType);
    ASSERT_TRUE(daemon_.waitForReceived(++count, kWait));
    const auto datagram = daemon_.received().back();
    EXPECT_EQ(datagram.type, "req");
    const std::string expected = requestPayload(c.configType, c.jobId);
    EXPECT_EQ(datagram.size, expected.size());
    EXPECT_EQ(datagram.payload, expected);
    // The process itself comes first, and at most ten ancestors follow it.
    ASSERT_GE(datagram.payload.size(), 20u);
    int32_t n = 0;
    int32_t first = 0;
    std::memcpy(&n, datagram.payload.data() + 4, sizeof(n));
    std::memcpy(&first, datagram.payload.data() + 16, sizeof(first));
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 11);
    EXPECT_EQ(first, getpid());
  }
  unsetenv("SLURM_JOB_ID");
}

TEST_F(IpcFabricConfigClientTest, ReplyPayloadIsTheConfigText) {
  struct Case {
    const char* label;
    std::optional<std::string> reply;
    std::string text;
  };
  const Case cases[] = {
      {"text", "a=b", "a=b"},
      {"lines", "ACTIVITIES_ENABLED=1\nPROFILE_START_TIME=0\n",
       "ACTIVITIES_ENABLED=1\nPROFILE_START_TIME=0\n"},
      {"empty reply", "", ""},
      {"no reply", std::nullopt, ""},
  };
  IpcFabricConfigClient patient(patientTiming());
  IpcFabricConfigClient prompt;  // nothing answers it: only its window ends the wait
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_.script(c.reply);
    IpcFabricConfigClient& client = c.reply ? patient : prompt;
    EXPECT_EQ(client.getLibtesselOndemandConfig(2), c.text);
  }
  EXPECT_TRUE(records(LoggerOutputType::ERROR).empty());
}

int32_t configTypeOf(const FakeDaemon::Datagram& datagram) {
  int32_t type = -1;
  std::memcpy(&type, datagram.payload.data(), sizeof(type));
  return type;
}

// The type of each datagram the daemon received from `first` on, with a poll's config type.
std::vector<std::string> requestsFrom(const FakeDaemon& daemon, size_t first) {
  std::vector<std::string> out;
  const auto received = daemon.received();
  for (size_t i = first; i < received.size(); ++i) {
    out.push_back(received[i].type == "req" ? "req " + std::to_string(configTypeOf(received[i]))
                                            : received[i].type);
  }
  return out;
}

// A stop ends a poll before the daemon answers it, and the answer comes after: the next poll
// takes it without sending a request (it may carry a trace request the daemon counts as handed
// over), a registration in between keeps it for that poll, and every exchange after that is
// paired with its own reply.
TEST_F(IpcFabricConfigClientTest, ReplyAfterAStopAnswersTheNextPollWhichSendsNothing) {
  std::string seven;
  append<int32_t>(seven, 7);
  std::string eight;
  append<int32_t>(eight, 8);
  for (const bool registration : {false, true}) {
    SCOPED_TRACE(registration ? "registration between" : "poll next");
    const size_t received = daemon_.received().size();
    IpcFabricConfigClient client(patientTiming());
    std::stop_source stop;
    std::promise<void> ended;
    daemon_.script("REPLY-TO-FIRST", [&, over = ended.get_future().share()](const std::string&) {
      stop.request_stop();
      over.wait();
    });
    if (registration) {
      daemon_.script(seven);
    }
    daemon_.script("REPLY-TO-SECOND");
    daemon_.script(eight);

    EXPECT_EQ(client.getLibtesselOndemandConfig(2, stop.get_token()), "");
    ended.set_value();
    // The daemon answers before it records: the late answer waits on the client's endpoint.
    ASSERT_TRUE(daemon_.waitForReceived(received + 1, kWait));
    if (registration) {
      EXPECT_EQ(client.registerInstance(0), 7);
    }
    EXPECT_EQ(client.getLibtesselOndemandConfig(0), "REPLY-TO-FIRST");
    EXPECT_EQ(client.getLibtesselOndemandConfig(2), "REPLY-TO-SECOND");
    // A registration last: nothing is sent after it, so the daemon has seen every request once
    // it has seen the registration.
    EXPECT_EQ(client.registerInstance(1), 8);
    const std::vector<std::string> expected =
        registration ? std::vector<std::string>{"req 2", "ctxt", "req 2", "ctxt"}
                     : std::vector<std::string>{"req 2", "req 2", "ctxt"};
    ASSERT_TRUE(daemon_.waitForReceived(received + expected.size(), kWait));
    EXPECT_EQ(requestsFrom(daemon_, received), expected);
  }
  EXPECT_TRUE(records(LoggerOutputType::ERROR).empty());
  EXPECT_TRUE(records(LoggerOutputType::WARNING).empty());
}

// What answers no request of an exchange is dropped and named; the replies to polls that a
// registration meets are kept for the next polls.
TEST_F(IpcFabricConfigClientTest, WhatAnswersNoRequestIsDroppedAndNamed) {
  std::string five;
  append<int32_t>(five, 5);
  const std::string one = "Dropped 1 message(s) from vigild that answer no request, the first ";
  const std::string two = "Dropped 2 message(s) from vigild that answer no request, the first ";
  struct Case {
    const char* label;
    // What the daemon sends the client before the exchange starts, or during it, before it
    // answers the exchange's request: type and payload of each.
    std::vector<std::pair<std::string, std::string>> before;
    bool beforeStart;
    bool registration;   // the exchange: a registration, else a poll
    std::string answer;  // the daemon's answer to the exchange's request
    std::string result;  // the poll's text, or the registration's answer in decimal
    std::string warning;
    std::vector<std::string> nextPolls;  // what the polls after it get without sending
  };
  const Case cases[] = {
      {"late answers of registrations, during a poll",
       {{"ctxt", "abcd"}, {"ctxt", ""}},
       false,
       false,
       "POLL",
       "POLL",
       two +
           "a reply to a registration, which came after its wait, with 4 payload bytes (2 in all)",
       {}},
      {"a reply of another type answers the poll, and its own reply the next one",
       {{"zz\x1b", "ODD"}},
       false,
       false,
       "POLL",
       "ODD",
       "",
       {"POLL"}},
      {"a late answer of an earlier registration, before a registration",
       {{"ctxt", "abcdef"}},
       true,
       true,
       five,
       "5",
       one + "a reply to an earlier registration, which came after its wait, with 6 payload "
             "bytes (1 in all)",
       {}},
      {"replies of polls met by a registration, kept for the next polls",
       {{"req", "KEPT-1"}, {"req", "KEPT-2"}},
       false,
       true,
       five,
       "5",
       "",
       {"KEPT-1", "KEPT-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IpcFabricConfigClient client(patientTiming());
    const size_t received = daemon_.received().size();
    daemon_.script("HELLO");
    ASSERT_EQ(client.getLibtesselOndemandConfig(2), "HELLO");
    ASSERT_TRUE(daemon_.waitForReceived(received + 1, kWait));
    const std::string name = daemon_.received()[received].sender;
    auto sendBefore = [&] {
      for (const auto& [type, payload] : c.before) {
        daemon_.sendTo(name, type, payload);
      }
    };
    if (c.beforeStart) {
      sendBefore();
      daemon_.script(c.answer);
    } else {
      daemon_.script(c.answer, [&](const std::string&) { sendBefore(); });
    }
    log_.clear();
    const std::string result = c.registration ? std::to_string(client.registerInstance(0))
                                              : client.getLibtesselOndemandConfig(2);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(records(LoggerOutputType::WARNING),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    for (const std::string& kept : c.nextPolls) {
      EXPECT_EQ(client.getLibtesselOndemandConfig(2), kept);
    }
    // A registration last: the daemon has seen every request once it has seen that one.
    daemon_.script(five);
    EXPECT_EQ(client.registerInstance(1), 5);
    const std::vector<std::string> expected = {"req 2", c.registration ? "ctxt" : "req 2", "ctxt"};
    ASSERT_TRUE(daemon_.waitForReceived(received + expected.size(), kWait));
    EXPECT_EQ(requestsFrom(daemon_, received), expected);
  }
}

TEST_F(IpcFabricConfigClientTest, RegisterInstanceSendsContextAndReadsAnswer) {
  setenv("SLURM_JOB_ID", "42", 1);
  IpcFabricConfigClient client(patientTiming());
  unsetenv("SLURM_JOB_ID");

  std::string answer;
  append<int32_t>(answer, 7);
  daemon_.script(answer);
  EXPECT_EQ(client.registerInstance(3), 7);
  EXPECT_EQ(log_.countContaining("Registered instance with daemon"), 1u);

  ASSERT_TRUE(daemon_.waitForReceived(1, kWait));
  const auto datagram = daemon_.received()[0];
  std::string expected;
  append<int32_t>(expected, 3);
  append<int32_t>(expected, getpid());
  append<int64_t>(expected, 42);
  EXPECT_EQ(datagram.type, "ctxt");
  EXPECT_EQ(datagram.size, 16u);
  EXPECT_EQ(datagram.payload, expected);

  const std::string recvFail =
      "Failed to register pid " + std::to_string(getpid()) + " with vigil: IPC recv fail";
  IpcFabricConfigClient prompt;  // nothing answers it: only its window ends the wait
  for (const std::optional<std::string>& reply :
       {std::optional<std::string>("ab"), std::optional<std::string>()}) {
    SCOPED_TRACE(reply ? "short answer" : "no answer");
    log_.clear();
    daemon_.script(reply);
    EXPECT_EQ((reply ? client : prompt).registerInstance(3), -1);
    EXPECT_EQ(records(LoggerOutputType::ERROR), std::vector<std::string>{recvFail});
  }
}

TEST_F(IpcFabricConfigClientTest, SwitchedOffClientSendsNothing) {
  IpcFabricConfigClient client;
  client.setIpcFabricEnabled(false);
  log_.clear();
  EXPECT_EQ(client.getLibtesselBaseConfig(), "");
  EXPECT_EQ(client.getLibtesselOndemandConfig(2), "");
  EXPECT_EQ(client.registerInstance(0), -1);
  EXPECT_TRUE(log_.entries().empty());

  client.setIpcFabricEnabled(true);
  EXPECT_EQ(client.getLibtesselBaseConfig(), "");
  EXPECT_EQ(
      records(LoggerOutputType::WARNING),
      std::vector<std::string>{"Missing IPC Fabric implementation for getLibtesselBaseConfig"});
  client.getLibtesselOndemandConfig(0);
  ASSERT_TRUE(daemon_.waitForReceived(1, kWait));
  const auto received = daemon_.received();
  ASSERT_EQ(received.size(), 1u);  // datagrams arrive in order: nothing came before
  EXPECT_EQ(received[0].payload.substr(0, 4), std::string(4, '\0'));
}

TEST(IpcFabricConfigClientFailureTest, MissingEndpointIsReportedOnEveryExchange) {
  CapturingLogObserver log;
  setenv("TESSEL_IPC_SOCKET_DIR", "/nonexistent/tessel", 1);
  IpcFabricConfigClient client;
  EXPECT_EQ(log.countContaining("status = failed (null)"), 1u);
  log.clear();
  EXPECT_EQ(client.getLibtesselOndemandConfig(2), "");
  EXPECT_EQ(client.registerInstance(0), -1);
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR),
            (std::vector<std::string>{"FabricManager not initialized.",
                                      "FabricManager not initialized."}));
  unsetenv("TESSEL_IPC_SOCKET_DIR");
}

TEST(IpcFabricConfigClientFailureTest, AbsentDaemonFailsAfterRetries) {
  // A socket file that nobody listens on refuses every send, as an absent daemon does.
  FakeDaemon dir("unused");
  {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir.socketDir() + "/vigild";
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  CapturingLogObserver log;
  IpcFabricConfigClient::Timing fast;
  fast.sendRetries = 2;
  fast.sendSleepUs = 100;
  IpcFabricConfigClient client(fast);
  EXPECT_EQ(client.getLibtesselOndemandConfig(2), "");
  EXPECT_EQ(client.registerInstance(1), -1);
  EXPECT_EQ(log.messages(LoggerOutputType::ERROR),
            (std::vector<std::string>{"Failed to send config type=2 to vigil: IPC sync_send fail",
                                      "Failed to register pid " + std::to_string(getpid()) +
                                          " with vigil: IPC sync_send fail"}));
}

}  // namespace
}  // namespace libtessel
