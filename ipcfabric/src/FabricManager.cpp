#include "ipcfabric/FabricManager.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Logger.h"

namespace vigild::ipcfabric {

namespace {

constexpr std::size_t kHeaderSize = sizeof(Metadata);
// Unusable datagrams one recv() consumes before it gives up, so that a sender who
// keeps the socket full of them cannot hold the caller.
constexpr int kMaxDropsPerRecv = 64;

std::size_t payloadBytesOf(ssize_t datagramLen) {
  return datagramLen > static_cast<ssize_t>(kHeaderSize) ? datagramLen - kHeaderSize : 0;
}

}  // namespace

bool sleepUnlessStopped(std::chrono::microseconds duration, const std::stop_token& stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::unique_ptr<FabricManager> FabricManager::factory(std::string name) {
  try {
    std::unique_ptr<FabricManager> manager(new FabricManager());
    sockaddr_un address;
    const socklen_t length = EndPoint<0>::setAddress_(name, address);
    const bool inDirectory = length > sizeof(sa_family_t) && address.sun_path[0] != '\0';
    if (inDirectory) {
      unlink(address.sun_path);
    }
    if (bind(manager->endpoint_.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error(std::strerror(errno));
    }
    if (inDirectory) {
      chmod(address.sun_path, 0666);
    }
    return manager;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error when initializing FabricManager: " << e.what();
    return nullptr;
  }
}

bool FabricManager::sync_send(const Message& msg, const std::string& dest, int numRetries,
                              int sleepTimeUs, std::stop_token stop) {
  if (dest.empty()) {
    LOG(ERROR) << "Cannot send to empty socket name";
    return false;
  }
  try {
    sockaddr_un address;
    const socklen_t length = EndPoint<0>::setAddress_(dest, address);
    iovec parts[2] = {{const_cast<Metadata*>(&msg.metadata), kHeaderSize},
                      {msg.buf.get(), msg.metadata.size}};
    msghdr header{};
    header.msg_name = &address;
    header.msg_namelen = length;
    header.msg_iov = parts;
    header.msg_iovlen = 2;
    int64_t sleepUs = sleepTimeUs;
    for (int attempt = 0;; ++attempt) {
      if (sendmsg(endpoint_.fd(), &header, MSG_DONTWAIT) > 0) {
        loggedSendErrno_.store(0, std::memory_order_relaxed);
        return true;
      }
      const int error = errno;
      if (error != EAGAIN && error != ECONNREFUSED) {
        if (loggedSendErrno_.exchange(error, std::memory_order_relaxed) == error) {
          return false;
        }
        throw std::runtime_error(std::strerror(error));
      }
      if (attempt >= numRetries || !sleepUnlessStopped(std::chrono::microseconds(sleepUs), stop)) {
        return false;
      }
      sleepUs *= 2;
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error when sync_send(): " << e.what();
    return false;
  }
}

bool FabricManager::recv() {
  for (int dropped = 0; dropped < kMaxDropsPerRecv; ++dropped) {
    switch (receiveOne()) {
      case Received::kQueued:
        return true;
      case Received::kNothing:
        return false;
      case Received::kDropped:
        break;
    }
  }
  return false;
}

FabricManager::Received FabricManager::receiveOne() {
  // Peek first to learn the header and, through MSG_TRUNC, the datagram's real length.
  Metadata peeked;
  // Room for any length the kernel may report: it reports 111 bytes for a sender bound
  // to a path of 108, one more than a sockaddr_un holds.
  sockaddr_storage sender{};
  iovec peekPart{&peeked, kHeaderSize};
  msghdr peek{};
  peek.msg_name = &sender;
  peek.msg_namelen = sizeof(sender);
  peek.msg_iov = &peekPart;
  peek.msg_iovlen = 1;
  const ssize_t length = recvmsg(endpoint_.fd(), &peek, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
  if (length < 0) {
    if (errno != EAGAIN) {
      LOG(ERROR) << "Error in recv(): tryPeekMsg() got " << std::strerror(errno);
    }
    return Received::kNothing;
  }
  if (length == 0) {
    // An empty datagram carries nothing; left in place it would block every later one.
    return dropHead() ? Received::kDropped : Received::kNothing;
  }
  std::string senderName;
  try {
    senderName =
        EndPoint<0>::nameOf_(reinterpret_cast<const sockaddr_un&>(sender), peek.msg_namelen);
  } catch (const std::invalid_argument& e) {
    // Anyone on the host can send here; a flood of such senders logs a few records only.
    LOG_FIRST_N(ERROR, 10) << "Error in recv(): " << e.what();
    return dropHead() ? Received::kDropped : Received::kNothing;
  }
  bool consumed = false;
  try {
    auto msg = std::make_unique<Message>();
    msg->src = std::move(senderName);
    const std::size_t capacity = std::min<uint64_t>(peeked.size, payloadBytesOf(length));
    msg->buf = std::make_unique<unsigned char[]>(capacity);
    iovec parts[2] = {{&msg->metadata, kHeaderSize}, {msg->buf.get(), capacity}};
    msghdr rcv{};
    rcv.msg_iov = parts;
    rcv.msg_iovlen = 2;
    const ssize_t got = recvmsg(endpoint_.fd(), &rcv, MSG_DONTWAIT);
    consumed = got >= 0;
    if (got < 0) {
      if (errno == EAGAIN) {
        return Received::kNothing;
      }
      LOG(ERROR) << "Error in recv(): tryRcvMsg() got " << std::strerror(errno);
      return Received::kNothing;
    }
    if (got == 0) {
      return Received::kDropped;
    }
    // From here on the size says how many payload bytes the message really holds.
    msg->metadata.size = std::min<uint64_t>({msg->metadata.size, capacity, payloadBytesOf(got)});
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(msg));
    return Received::kQueued;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Error in recv(): " << e.what();
    // Drop the datagram that failed, not the one behind it.
    return consumed || dropHead() ? Received::kDropped : Received::kNothing;
  }
}

bool FabricManager::dropHead() { return ::recv(endpoint_.fd(), nullptr, 0, MSG_DONTWAIT) >= 0; }

std::unique_ptr<Message> FabricManager::pop_message() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (queue_.empty()) {
    return nullptr;
  }
  auto msg = std::move(queue_.front());
  queue_.pop_front();
  return msg;
}

}  // namespace vigild::ipcfabric
