#include "support/FakeDaemon.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace libtessel::test {

namespace {

constexpr const char* kSocketDirEnvVar = "TESSEL_IPC_SOCKET_DIR";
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

sockaddr_un FakeDaemon::addressOf(const std::string& name, socklen_t& length) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/" + name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = sizeof(sa_family_t) + path.size() + 1;
  return address;
}

void FakeDaemon::script(std::optional<std::string> payload) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_.push_back(std::move(payload));
}

void FakeDaemon::sendTo(const std::string& name, const std::string& type,
                        const std::string& payload) {
  char header[kHeaderSize] = {};
  const uint64_t size = payload.size();
  std::memcpy(header, &size, sizeof(size));
  std::memcpy(header + sizeof(size), type.data(), std::min(type.size(), kTypeSize - 1));
  iovec parts[2] = {{header, kHeaderSize}, {const_cast<char*>(payload.data()), payload.size()}};
  socklen_t length = 0;
  sockaddr_un address = addressOf(name, length);
  msghdr msg{};
  msg.msg_name = &address;
  msg.msg_namelen = length;
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  if (sendmsg(fd_, &msg, 0) < 0) {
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

void FakeDaemon::serve() {
  std::vector<char> buffer(kMaxDatagram);
  const std::string prefix = dir_ + "/";
  while (!stop_) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 10) <= 0) {
      continue;
    }
    sockaddr_un sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) {
      continue;
    }
    Datagram datagram;
    if (got >= static_cast<ssize_t>(kHeaderSize)) {
      std::memcpy(&datagram.size, buffer.data(), sizeof(datagram.size));
      const char* type = buffer.data() + sizeof(datagram.size);
      datagram.type.assign(type, strnlen(type, kTypeSize));
      datagram.payload.assign(buffer.data() + kHeaderSize, got - kHeaderSize);
    }
    if (senderLength > sizeof(sa_family_t)) {
      const std::string path(sender.sun_path,
                             strnlen(sender.sun_path, senderLength - sizeof(sa_family_t)));
      if (path.compare(0, prefix.size(), prefix) == 0) {
        datagram.sender = path.substr(prefix.size());
      }
    }
    std::optional<std::string> reply;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (reply && !datagram.sender.empty()) {
      try {
        sendTo(datagram.sender, datagram.type, *reply);
      } catch (const std::runtime_error&) {
        // The client is gone; the test sees that through what it received.
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      received_.push_back(std::move(datagram));
    }
    arrived_.notify_all();
  }
}

}  // namespace libtessel::test
