// A datagram socket for tests of the daemon link that sends raw bytes from an address of
// the test's choosing: an endpoint name (the address built as the link builds it), exact
// address bytes of any form (a path filling the whole field, an abstract name with bytes
// after its NUL), or none at all (unbound). It lets tests play hostile local senders, and
// `datagram` builds the wire layout independently of the code under test.
//
// Owns its descriptor; one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ipcfabric/EndPoint.h"

namespace libtessel::test {

// An endpoint name no other test process uses: abstract names are shared by the host.
inline std::string uniqueName(const std::string& tag) {
  return "tessel-test-" + std::to_string(getpid()) + "-" + tag;
}

class RawSocket {
 public:
  // Bound to endpoint `name` in the current socket form; unbound when `name` is empty.
  explicit RawSocket(const std::string& name = "") : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    if (!name.empty()) {
      sockaddr_un address;
      const socklen_t length = vigild::ipcfabric::EndPoint<0>::setAddress_(name, address);
      bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
  }
  ~RawSocket() { close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Bound to exactly these path-field bytes (at most 108; a leading NUL makes it abstract).
  static std::unique_ptr<RawSocket> withAddress(const std::string& pathBytes) {
    auto raw = std::make_unique<RawSocket>();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t size = std::min(pathBytes.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, pathBytes.data(), size);
    raw->bound_ = bind(raw->fd_, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(sizeof(sa_family_t) + size)) == 0;
    return raw;
  }

  bool bound() const { return bound_; }

  // sendto's result towards endpoint `dest` in the current socket form; errno tells why
  // it failed.
  ssize_t send(const std::string& dest, const std::string& bytes, int flags = 0) const {
    sockaddr_un address;
    const socklen_t length = vigild::ipcfabric::EndPoint<0>::setAddress_(dest, address);
    return sendto(fd_, bytes.data(), bytes.size(), flags,
                  reinterpret_cast<const sockaddr*>(&address), length);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A header of the wire layout (payload size, then a NUL-padded 32-byte type) followed by
// `payload`, claiming `size` payload bytes.
inline std::string datagram(uint64_t size, const std::string& type, const std::string& payload) {
  std::string bytes(40, '\0');
  bytes.replace(0, sizeof(size), reinterpret_cast<const char*>(&size), sizeof(size));
  bytes.replace(8, std::min<size_t>(type.size(), 32), type.substr(0, 32));
  return bytes + payload;
}

}  // namespace libtessel::test
