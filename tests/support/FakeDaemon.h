// A stand-in for the monitoring daemon in tests of the daemon link.
//
// On construction it makes a private temporary directory, exports it as
// TESSEL_IPC_SOCKET_DIR (restored on destruction), binds a datagram socket named
// "vigild" there and serves it from a thread of its own: every datagram is recorded
// as it arrived, and each one is answered with the next scripted reply, if any, at once
// or after a scripted delay. A scripted step may first run an action of the test's
// (hostile senders writing to the requesting client), so that its datagrams reach the
// client before the reply. Each wake-up reads everything that waits, so that clients
// polling faster than the thread runs do not find the socket's queue (10 datagrams,
// net.unix.max_dgram_qlen) full while no action runs.
// It speaks the wire layout with plain socket calls, independently of the code under
// test. Thread-safe; one per test.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libtessel::test {

class FakeDaemon {
 public:
  struct Datagram {
    uint64_t size = 0;    // the header's payload size
    std::string type;     // the header's type text
    std::string payload;  // the bytes after the header
    std::string sender;   // the sender's endpoint name
  };

  explicit FakeDaemon(std::string name = "vigild");
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Runs on the daemon's thread with the requesting endpoint's name.
  using Action = std::function<void(const std::string& client)>;

  // Answers the next datagram that arrives with `payload`, after running `before`;
  // std::nullopt leaves it unanswered. Datagrams beyond the script are not answered.
  void script(std::optional<std::string> payload, Action before = {});
  // Answers the next datagram that arrives with `payload`, `delay` after it arrived, while
  // the daemon goes on reading.
  void scriptLate(std::string payload, std::chrono::milliseconds delay);

  // Sends one datagram with the given type and payload to endpoint `name`.
  void sendTo(const std::string& name, const std::string& type, const std::string& payload);

  // Every datagram received so far, oldest first.
  std::vector<Datagram> received() const;
  // Waits until `count` datagrams have arrived; false on timeout.
  bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a datagram is on the daemon's socket, not yet read; false on timeout. For an
  // action, during which the daemon reads nothing.
  bool waitForUnread(std::chrono::milliseconds timeout) const;

  const std::string& socketDir() const { return dir_; }

 private:
  void serve();
  // Records one datagram taken off the socket and answers it, or schedules its answer.
  void handle(const char* bytes, ssize_t length, const sockaddr_storage& storage,
              socklen_t senderLength);
  // Sends the scheduled answers that are due; the time until the next one, at most 10 ms.
  std::chrono::milliseconds sendDueReplies();
  sockaddr_un addressOf(const std::string& name, socklen_t& length) const;

  std::string dir_;
  std::optional<std::string> previousDir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Datagram> received_;  // guarded by mutex_
  struct Step {
    std::optional<std::string> reply;
    Action before;
    std::chrono::milliseconds delay{0};
  };
  std::deque<Step> script_;  // guarded by mutex_
  struct LateReply {
    std::chrono::steady_clock::time_point due;
    std::string client;
    std::string type;
    std::string payload;
  };
  std::vector<LateReply> lateReplies_;  // used on the daemon's thread only

  std::thread thread_;
};

}  // namespace libtessel::test
