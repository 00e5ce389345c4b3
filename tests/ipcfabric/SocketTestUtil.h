// Helpers for the datagram-layer tests: scoped environment settings, endpoint names
// that cannot collide with tests running in parallel, and a raw socket that sends
// arbitrary bytes from a chosen (or no) address.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "ipcfabric/EndPoint.h"

namespace vigild::ipcfabric::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Abstract names are shared by every process on the host.
inline std::string uniqueName(const std::string& tag) {
  return "tessel-test-" + std::to_string(getpid()) + "-" + tag;
}

// A datagram socket bound to `name` (none when empty) that sends raw bytes.
class RawSocket {
 public:
  explicit RawSocket(const std::string& name = "") : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    if (!name.empty()) {
      sockaddr_un address;
      const socklen_t length = EndPoint<0>::setAddress_(name, address);
      bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
  }
  ~RawSocket() { close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool bound() const { return bound_; }

  // sendto's result; errno tells why it failed.
  ssize_t send(const std::string& dest, const std::string& bytes, int flags = 0) const {
    sockaddr_un address;
    const socklen_t length = EndPoint<0>::setAddress_(dest, address);
    return sendto(fd_, bytes.data(), bytes.size(), flags,
                  reinterpret_cast<const sockaddr*>(&address), length);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A header of the wire layout followed by `payload`, claiming `size` payload bytes.
inline std::string datagram(uint64_t size, const std::string& type, const std::string& payload) {
  std::string bytes(40, '\0');
  bytes.replace(0, sizeof(size), reinterpret_cast<const char*>(&size), sizeof(size));
  bytes.replace(8, std::min<size_t>(type.size(), 32), type.substr(0, 32));
  return bytes + payload;
}

}  // namespace vigild::ipcfabric::test
