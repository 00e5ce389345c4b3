/*
 * Maps endpoint names to Unix datagram socket addresses and back, in one of two forms chosen by
 * the socket directory environment variable: when it names a directory, a name becomes the path
 * "dir/name"; otherwise it becomes an abstract address that starts with a NUL. The constructor
 * opens the socket and the destructor closes it. setAddress_ builds the address for a bind or a
 * send, and nameOf_ turns a sender's address back into a name, throwing when the address is of the
 * other form.
 */
#include "ipcfabric/EndPoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "Logger.h"

namespace vigild::ipcfabric {

namespace {

constexpr std::size_t kMaxPathLen = sizeof(sockaddr_un::sun_path);  // 108
// Room for the leading NUL of an abstract name and the trailing one.
constexpr std::size_t kMaxNameLen = kMaxPathLen - 2;
// The length of an address that holds only the family, as for an unbound socket.
constexpr socklen_t kFamilyLen = sizeof(sa_family_t);

}  // namespace

std::string socketDirectory() {
  const char* dir = std::getenv(kSocketDirEnvVar);
  return dir == nullptr ? std::string() : std::string(dir);
}

// Close-on-exec: a child that execs must not keep the daemon link open.
template <std::size_t kMaxNumFds>
EndPoint<kMaxNumFds>::EndPoint() : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) {
    throw std::runtime_error(std::strerror(errno));
  }
}

template <std::size_t kMaxNumFds>
EndPoint<kMaxNumFds>::~EndPoint() {
  close(fd_);
}

template <std::size_t kMaxNumFds>
socklen_t EndPoint<kMaxNumFds>::setAddress_(const std::string& name, sockaddr_un& address) {
  // In the abstract form, 106 name bytes plus a leading and a trailing NUL fill the 108-byte
  // sun_path.
  if (name.size() > kMaxNameLen) {
    throw std::invalid_argument("Abstract UNIX Socket path cannot be larger than kMaxNameLen - 2");
  }
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string dir = socketDirectory();
  if (!dir.empty()) {
    const std::string path = dir + "/" + name;
    if (path.size() + 1 > kMaxPathLen) {
      throw std::invalid_argument(fmt::format(
          "UNIX socket path cannot be larger than {} characters: {}", kMaxPathLen - 1, path));
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length counts the family, the path and its terminating NUL, which the memset left zero.
    return static_cast<socklen_t>(kFamilyLen + path.size() + 1);
  }
  if (name.empty()) {
    return kFamilyLen;  // the system picks an abstract name at bind
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // For example, "ab" gives 2 + 1 + 2 + 1 = 6: the family, the leading NUL, the name and a
  // trailing NUL.
  return static_cast<socklen_t>(kFamilyLen + name.size() + 2);
}

template <std::size_t kMaxNumFds>
std::string EndPoint<kMaxNumFds>::nameOf_(const sockaddr_un& address, socklen_t length) {
  if (length > sizeof(sockaddr_un)) {
    // The kernel reports one byte more than it copied for a path of 108 bytes.
    throw std::invalid_argument(fmt::format("Invalid socket address length: {}", length));
  }
  // An unbound sender reports only the family, so it gets an empty name.
  if (length <= kFamilyLen) {
    return "";
  }
  const std::string_view path(address.sun_path, length - kFamilyLen);
  const bool abstract = path[0] == '\0';
  const std::string dir = socketDirectory();
  if (abstract) {
    std::string_view name = path.substr(1);
    const bool linkForm = !name.empty() && name.back() == '\0';
    if (linkForm) {
      name.remove_suffix(1);
    }
    if (!dir.empty()) {
      // Abstract names are shown with a leading '@' in messages.
      throw std::invalid_argument(
          fmt::format("Unexpected socket name: @{}. Expected to start with {}",
                      libtessel::escapeControlChars(name), dir));
    }
    // An abstract name without the trailing NUL, or with an inner one, comes back empty rather
    // than throwing.
    return linkForm && name.find('\0') == std::string_view::npos ? std::string(name) : "";
  }
  // The reported length may include the terminator, so the text stops at the first NUL.
  const std::string_view text = path.substr(0, path.find('\0'));
  if (dir.empty()) {
    throw std::invalid_argument(
        fmt::format("Expected abstract socket, got {}", libtessel::escapeControlChars(text)));
  }
  const std::string prefix = dir + "/";
  if (text.substr(0, prefix.size()) != prefix) {
    throw std::invalid_argument(fmt::format("Unexpected socket name: {}. Expected to start with {}",
                                            libtessel::escapeControlChars(text), dir));
  }
  // For example, "/d/x" with directory "/d" gives "x".
  return std::string(text.substr(prefix.size()));
}

// The template's members are defined in this file, so this line provides them for EndPoint<0>.
template class EndPoint<0>;

}  // namespace vigild::ipcfabric
