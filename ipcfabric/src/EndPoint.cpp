#include "ipcfabric/EndPoint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vigild::ipcfabric {

namespace {

constexpr std::size_t kMaxPathLen = sizeof(sockaddr_un::sun_path);  // 108
// Room for the leading NUL of an abstract name and the trailing one.
constexpr std::size_t kMaxNameLen = kMaxPathLen - 2;
constexpr socklen_t kFamilyLen = sizeof(sa_family_t);

}  // namespace

std::string socketDirectory() {
  const char* dir = std::getenv(kSocketDirEnvVar);
  return dir == nullptr ? std::string() : std::string(dir);
}

template <std::size_t kMaxNumFds>
EndPoint<kMaxNumFds>::EndPoint() : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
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
    return static_cast<socklen_t>(kFamilyLen + path.size() + 1);
  }
  if (name.empty()) {
    return kFamilyLen;  // the system picks an abstract name at bind
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(kFamilyLen + name.size() + 2);
}

template <std::size_t kMaxNumFds>
std::string EndPoint<kMaxNumFds>::nameOf_(const sockaddr_un& address, socklen_t length) {
  if (length <= kFamilyLen) {
    return "";
  }
  const std::size_t pathLen = std::min<std::size_t>(length - kFamilyLen, kMaxPathLen);
  const char* path = address.sun_path;
  const bool abstract = path[0] == '\0';
  // Abstract names are shown with a leading '@' in messages.
  const std::string text = abstract ? std::string(path + 1, strnlen(path + 1, pathLen - 1))
                                    : std::string(path, strnlen(path, pathLen));
  const std::string dir = socketDirectory();
  if (dir.empty()) {
    if (!abstract) {
      throw std::invalid_argument(fmt::format("Expected abstract socket, got {}", text));
    }
    return text;
  }
  const std::string prefix = dir + "/";
  if (abstract || text.compare(0, prefix.size(), prefix) != 0) {
    throw std::invalid_argument(fmt::format(
        "Unexpected socket name: {}{}. Expected to start with {}", abstract ? "@" : "", text, dir));
  }
  return text.substr(prefix.size());
}

template class EndPoint<0>;

}  // namespace vigild::ipcfabric
