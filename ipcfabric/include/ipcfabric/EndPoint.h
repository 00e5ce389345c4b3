// A bound-once AF_UNIX datagram socket and the naming rule of the daemon link.
//
// Endpoint names map to socket addresses in one of two forms: abstract (a NUL, the
// name, a NUL) or, when TESSEL_IPC_SOCKET_DIR is set and not empty, a file in that
// directory. Both ends of the link build addresses the same way, and the variable
// is read afresh each time, so tests can point a process at a private directory.
//
// The template argument is the number of descriptors a message may carry as
// ancillary data; the link passes none, so only EndPoint<0> exists.
//
// The EndPoint owns its descriptor and is its only closer: the socket is closed
// exactly once, by the destructor. The descriptor is close-on-exec, so a child that
// execs does not inherit it. Not copyable; thread-compatible.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace vigild::ipcfabric {

constexpr const char* kSocketDirEnvVar = "TESSEL_IPC_SOCKET_DIR";

// The socket directory, or "" for the abstract form.
std::string socketDirectory();

template <std::size_t kMaxNumFds = 0>
class EndPoint {
 public:
  // Throws std::runtime_error with the system's text when no socket can be made.
  EndPoint();
  ~EndPoint();
  EndPoint(const EndPoint&) = delete;
  EndPoint& operator=(const EndPoint&) = delete;

  int fd() const { return fd_; }

  // Fills `address` for endpoint `name` and returns the address length. Throws
  // std::invalid_argument when the name or the resulting path does not fit.
  static socklen_t setAddress_(const std::string& name, sockaddr_un& address);

  // The endpoint name of a sender address as recvmsg filled it (`length` bytes, as
  // the kernel reported it). A sender without a name of the link's form has the name
  // "": an unbound one, and in the abstract form any address other than a NUL, the
  // name and a NUL (so that no other address can pass for a named endpoint). Throws
  // std::invalid_argument when the length does not fit a Unix address or the address
  // is not of the form the current socket directory setting expects.
  static std::string nameOf_(const sockaddr_un& address, socklen_t length);

 private:
  int fd_;
};

extern template class EndPoint<0>;

}  // namespace vigild::ipcfabric
