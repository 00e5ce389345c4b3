// The daemon link end to end (fake daemon, datagram client, daemon configuration loader,
// configuration loader, handler) while other local processes write to the client's
// endpoint and the daemon sends what a configuration should never be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConfigLoader.h"
#include "DaemonLinkTest.h"
#include "LoaderTestUtil.h"
#include "Logger.h"
#include "support/CapturingLogObserver.h"
#include "support/FakeDaemon.h"
#include "support/RawSocket.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using test::datagram;
using test::FakeDaemon;
using test::RawSocket;
using test::RecordingHandler;
using test::uniqueName;
using test::withoutOccurrence;

constexpr std::chrono::seconds kWait(10);
constexpr const char* kPlaceholder = "{dir}";
constexpr size_t kMaxReply = 64 * 1024;

// Sends one forged reply to `client` from a socket bound to exactly `address`.
void sendFrom(const std::string& address, const std::string& client,
              const std::string& payload = "REQUEST_TRACE_ID=forged") {
  const auto sender = RawSocket::withAddress(address);
  ASSERT_TRUE(sender->bound()) << address;
  ASSERT_GT(sender->send(client, datagram(payload.size(), "req", payload)), 0);
}

// A reply of exactly `size` bytes that sets the trace id `id`.
std::string replyOfSize(size_t size, const std::string& id) {
  std::string text = "REQUEST_TRACE_ID=" + id + "\n#";
  text.resize(size, '#');
  return text;
}

std::string withDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(kPlaceholder)) != std::string::npos;) {
    text.replace(at, std::string(kPlaceholder).size(), dir);
  }
  return text;
}

struct HostileCase {
  const char* name;
  // Runs on the daemon's thread after the client's first request, before the answer.
  std::function<void(FakeDaemon& daemon, const std::string& client)> before;
  std::optional<std::string> reply;  // the daemon's answer to the first request
  std::vector<std::string> handled;  // the trace id of each configuration handed on
  // WARNING and ERROR records of the exchange and the parse, in order, without the
  // "(x<n>) " of rate-limited ones; "{dir}" stands for the socket directory.
  std::vector<std::string> logged;
};

class DaemonLinkHostileSendersTest : public test::DaemonLinkTest {};

// WARNING and ERROR records; rate-limited ones (those opening with "(x") without their
// prefix.
std::vector<std::string> linkRecords(const CapturingLogObserver& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) {
    const std::string message = entry.message();
    if (entry.severity != LoggerOutputType::WARNING && entry.severity != LoggerOutputType::ERROR) {
      continue;
    }
    out.push_back(message.rfind("(x", 0) == 0 ? withoutOccurrence(message) : message);
  }
  return out;
}

TEST_F(DaemonLinkHostileSendersTest, OnlyTheDaemonsBoundedRepliesReachTheHandler) {
  const std::string abstractName = uniqueName("forger");
  const std::string evilName = "evil\x1b[31m\n";
  const std::string dropped = "Dropped 1 datagram(s) not sent by vigild, the first from ";
  const std::string kOutsideAllowedDir =
      "Ignoring on-demand ACTIVITIES_LOG_FILE outside allowed directory /tmp/: /etc/x.json "
      "(trace will use the default path)";
  const HostileCase cases[] = {
      {"the daemon alone", nullptr, "REQUEST_TRACE_ID=plain", {"plain"}, {}},
      {"another file in the socket directory",
       [](FakeDaemon& d, const std::string& client) {
         sendFrom(d.socketDir() + "/intruder", client);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {dropped + "\"intruder\" (1 in all)"}},
      {"a name that only ends in vigild",
       [](FakeDaemon& d, const std::string& client) {
         mkdir((d.socketDir() + "/sub").c_str(), 0700);
         sendFrom(d.socketDir() + "/sub/vigild", client);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {dropped + "\"sub/vigild\" (1 in all)"}},
      {"a sender bound to a path of 108 bytes",
       [](FakeDaemon& d, const std::string& client) {
         sendFrom(d.socketDir() + "/" + std::string(107 - d.socketDir().size(), 'p'), client);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {"Error in recv(): Invalid socket address length: 111"}},
      {"an abstract sender",
       [&](FakeDaemon&, const std::string& client) {
         sendFrom('\0' + abstractName + '\0', client);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {"Error in recv(): Unexpected socket name: @" + abstractName +
        ". Expected to start with {dir}"}},
      {"an unbound sender",
       [](FakeDaemon&, const std::string& client) {
         const std::string forged = "REQUEST_TRACE_ID=forged";
         ASSERT_GT(RawSocket().send(client, datagram(forged.size(), "req", forged)), 0);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {dropped + "an unnamed sender (1 in all)"}},
      {"a sender whose name holds control characters",
       [&](FakeDaemon& d, const std::string& client) {
         sendFrom(d.socketDir() + "/" + evilName, client);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {dropped + "\"evil\\x1b[31m\\n\" (1 in all)"}},
      {"several senders at once, empty datagrams among them",
       [](FakeDaemon& d, const std::string& client) {
         const auto intruder = RawSocket::withAddress(d.socketDir() + "/intruder");
         const RawSocket unbound;
         for (int i = 0; i < 3; ++i) {
           ASSERT_GT(intruder->send(client, datagram(1, "req", "x")), 0);
           ASSERT_GT(unbound.send(client, datagram(1, "req", "y")), 0);
         }
         ASSERT_EQ(intruder->send(client, ""), 0);
         ASSERT_EQ(unbound.send(client, ""), 0);
       },
       "REQUEST_TRACE_ID=real",
       {"real"},
       {"Dropped 6 datagram(s) not sent by vigild, the first from \"intruder\" (6 in all)"}},
      {"a late reply from the daemon, while the next request waits",
       [](FakeDaemon& d, const std::string& client) {
         // Once the client has stopped waiting for this request and sent the next one.
         ASSERT_TRUE(d.waitForUnread(kWait));
         d.sendTo(client, "req", "REQUEST_TRACE_ID=late");
       },
       std::nullopt,
       {"late"},
       {}},
      {"the largest reply taken", nullptr, replyOfSize(kMaxReply, "max"), {"max"}, {}},
      {"a reply larger than a configuration can be",
       nullptr,
       replyOfSize(kMaxReply + 1, "huge"),
       {},
       {"Ignoring a reply of 65537 bytes from vigild: a configuration holds at most 65536"}},
      {"many bad lines",
       nullptr,
       [] {
         std::string text;
         for (int i = 0; i < 20000; ++i) {
           text += "=\n";
         }
         return text + "REQUEST_TRACE_ID=bad\n";
       }(),
       {"bad"},
       {"Unrecognized config line: =", "Unrecognized config line: =", "Unrecognized config line: =",
        "Unrecognized config line: =", "Unrecognized config line: =",
        "19995 more unrecognized config lines not shown"}},
      {"bad lines, then one that stops the parse",
       nullptr,
       "=\n=\n=\n=\n=\n=\n=\n=\nA=B=C\nREQUEST_TRACE_ID=never\n",
       {""},
       {"Unrecognized config line: =", "Unrecognized config line: =", "Unrecognized config line: =",
        "Unrecognized config line: =", "Unrecognized config line: =",
        "3 more unrecognized config lines not shown", "Invalid config line: A=B=C"}},
      {"many log files outside the allowed directory, under the same cap",
       nullptr,
       [] {
         std::string text = "=\n=\n=\n";
         for (int i = 0; i < 1900; ++i) {
           text += "ACTIVITIES_LOG_FILE=/etc/x.json\n";
         }
         return text + "REQUEST_TRACE_ID=logs\n";
       }(),
       {"logs"},
       {"Unrecognized config line: =", "Unrecognized config line: =", "Unrecognized config line: =",
        kOutsideAllowedDir, kOutsideAllowedDir,
        "1898 more on-demand ACTIVITIES_LOG_FILE lines outside allowed directory not shown"}},
      {"control characters in the text",
       nullptr,
       "\x1b[2J\rX=1\nREQUEST_TRACE_ID=esc\n",
       {"esc"},
       {"Unrecognized config line: \\x1b[2J\\rX=1"}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    daemon.script(c.reply, [&](const std::string& client) {
      if (c.before) {
        c.before(daemon, client);
      }
    });
    // The base refresh sets 5 units between polls: 50 ms here.
    ConfigLoader loader(
        ConfigLoader::Timing{std::chrono::seconds(300), std::chrono::milliseconds(10)});
    CapturingLogObserver log;  // gone before the loader, which empties the registry
    RecordingHandler handler;
    loader.addHandler(ConfigLoader::ConfigKind::ActivityProfiler, &handler);
    // The second request comes after the first exchange and its handling are over.
    ASSERT_TRUE(daemon.waitForReceived(2, kWait));
    const std::vector<std::string> handled =
        test::stopWhenHandled(loader, handler, c.handled.size(), kWait);
    EXPECT_EQ(handled, c.handled);
    std::vector<std::string> logged;
    for (const std::string& text : c.logged) {
      logged.push_back(withDir(text, daemon.socketDir()));
    }
    EXPECT_EQ(linkRecords(log), logged);
    // No record carries a raw control character but the line feed the loader puts
    // before the text it received.
    for (const auto& entry : log.entries()) {
      std::string message = entry.message();
      const std::string received = "Received config from vigil:\n";
      if (message.rfind(received, 0) == 0) {
        message.erase(0, received.size());
      }
      EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
      })) << message;
    }
  }
}

TEST(EscapeControlCharsTest, WritesControlCharactersAsEscapes) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text = 1, \\ and UTF-8 \xc3\xa9 stay", "plain text = 1, \\ and UTF-8 \xc3\xa9 stay"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x1b[31m\0\x7f\x01", 8), "\\x1b[31m\\x00\\x7f\\x01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControlChars(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace libtessel
