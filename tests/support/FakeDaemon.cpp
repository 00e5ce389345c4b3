/*
 * Makes a private socket directory and a datagram socket and serves the socket on its own thread.
 * serve polls, drains every waiting datagram without blocking and passes each to handle. handle
 * names the sender, takes the next script step, runs its action, replies at once or schedules the
 * reply, then records the datagram and wakes waiters. The script and the records are shared with
 * test threads under mutex_; late replies live only on the daemon thread.
 */
#include "support/FakeDaemon.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/RawSocket.h"

namespace libtessel::test {

namespace {

constexpr const char* kSocketDirEnvVar = "TESSEL_IPC_SOCKET_DIR";
// A header is an 8-byte payload size followed by a 32-byte type field, as handle reads it.
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kTypeSize = 32;
constexpr std::size_t kMaxDatagram = 1 << 20;

}  // namespace

FakeDaemon::FakeDaemon(std::string name) {
  char dirTemplate[] = "/tmp/tessel-ipc-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = dirTemplate;
  if (const char* previous = std::getenv(kSocketDirEnvVar)) {
    previousDir_ = previous;
  }
  setenv(kSocketDirEnvVar, dir_.c_str(), 1);

  fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
  socklen_t length = 0;
  const sockaddr_un address = addressOf(name, length);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw std::runtime_error(std::string("fake daemon cannot bind: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

// The thread sees stop_ within one poll timeout, at most 10 ms, and is joined before the socket it
// reads is closed.
FakeDaemon::~FakeDaemon() {
  stop_ = true;
  thread_.join();
  close(fd_);
  std::filesystem::remove_all(dir_);
  if (previousDir_) {
    setenv(kSocketDirEnvVar, previousDir_->c_str(), 1);
  } else {
    unsetenv(kSocketDirEnvVar);
  }
}

// length covers the family field, the path and its terminating NUL: a 22-character directory plus
// "/vigild" gives 2 + 29 + 1 = 32 on Linux.
sockaddr_un FakeDaemon::addressOf(const std::string& name, socklen_t& length) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/" + name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = sizeof(sa_family_t) + path.size() + 1;
  return address;
}

void FakeDaemon::script(std::optional<std::string> payload, Action before) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.push_back({std::move(payload), std::move(before)});
}

void FakeDaemon::scriptLate(std::string payload, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.push_back({std::move(payload), {}, delay});
}

void FakeDaemon::sendTo(const std::string& name, const std::string& type,
                        const std::string& payload) {
  const std::string bytes = datagram(payload.size(), type.substr(0, kTypeSize - 1), payload);
  socklen_t length = 0;
  const sockaddr_un address = addressOf(name, length);
  if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             length) < 0) {
    throw std::runtime_error(std::string("fake daemon cannot send: ") + std::strerror(errno));
  }
}

std::vector<FakeDaemon::Datagram> FakeDaemon::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

bool FakeDaemon::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool FakeDaemon::waitForUnread(std::chrono::milliseconds timeout) const {
  pollfd ready{fd_, POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

void FakeDaemon::serve() {
  std::vector<char> buffer(kMaxDatagram);
  while (!stop_) {
    pollfd ready{fd_, POLLIN, 0};
    // The timeout is the time to the next late reply, at most 10 ms, so due replies go out and
    // stop_ is checked at least that often; a timeout or a poll error just loops.
    if (poll(&ready, 1, static_cast<int>(sendDueReplies().count())) <= 0) {
      continue;
    }
    for (;;) {
      // Room for any length the kernel reports (111 for a path of 108 bytes).
      sockaddr_storage storage{};
      // recvfrom overwrites senderLength, so it is reset before each read; the loop ends when
      // nothing is waiting, which MSG_DONTWAIT reports as an error.
      socklen_t senderLength = sizeof(storage);
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&storage), &senderLength);
      if (got < 0) {
        break;
      }
      handle(buffer.data(), got, storage, senderLength);
    }
  }
}

std::chrono::milliseconds FakeDaemon::sendDueReplies() {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds wait(10);
  for (auto it = lateReplies_.begin(); it != lateReplies_.end();) {
    if (it->due <= now) {
      try {
        sendTo(it->client, it->type, it->payload);
      } catch (const std::runtime_error&) {
        // The client is gone; the test sees that through what it handled.
      }
      it = lateReplies_.erase(it);
    } else {
      // A reply due in 3.2 ms rounds up to 4 ms, so the poll does not wake before it is due.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(it->due - now));
      ++it;
    }
  }
  return wait;
}

void FakeDaemon::handle(const char* bytes, ssize_t length, const sockaddr_storage& storage,
                        socklen_t senderLength) {
  Datagram datagram;
  // A datagram shorter than the header is still recorded, with zero size and empty type and
  // payload; the payload length comes from the bytes received, not from the header's size field.
  if (length >= static_cast<ssize_t>(kHeaderSize)) {
    std::memcpy(&datagram.size, bytes, sizeof(datagram.size));
    const char* type = bytes + sizeof(datagram.size);
    datagram.type.assign(type, strnlen(type, kTypeSize));
    datagram.payload.assign(bytes + kHeaderSize, length - kHeaderSize);
  }
  const std::string prefix = dir_ + "/";
  // Only a named sender whose path lies inside this directory gets a name, relative to it; an
  // unnamed socket reports just the family field and stays nameless.
  if (senderLength > sizeof(sa_family_t) && senderLength <= sizeof(sockaddr_un)) {
    const auto& sender = reinterpret_cast<const sockaddr_un&>(storage);
    const std::string path(sender.sun_path,
                           strnlen(sender.sun_path, senderLength - sizeof(sa_family_t)));
    if (path.compare(0, prefix.size(), prefix) == 0) {
      datagram.sender = path.substr(prefix.size());
    }
  }
  Step step;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (step.before) {
    step.before(datagram.sender);
  }
  // Each datagram uses up one step even when it has no sender name, in which case there is no
  // reply; a positive delay moves the reply to lateReplies_ for sendDueReplies.
  if (step.reply && !datagram.sender.empty()) {
    if (step.delay.count() > 0) {
      lateReplies_.push_back({std::chrono::steady_clock::now() + step.delay, datagram.sender,
                              datagram.type, std::move(*step.reply)});
    } else {
      try {
        sendTo(datagram.sender, datagram.type, *step.reply);
      } catch (const std::runtime_error&) {
        // The client is gone; the test sees that through what it received.
      }
    }
  }
  {
    // Recorded only after the immediate reply has been attempted, so a test that sees the datagram
    // through waitForReceived finds that reply already sent.
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(std::move(datagram));
  }
  arrived_.notify_all();
}

}  // namespace libtessel::test
