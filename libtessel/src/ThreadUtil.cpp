#include "libtessel/ThreadUtil.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace libtessel {

namespace {

thread_local int32_t _pid = 0;
thread_local int32_t _sysTid = 0;
thread_local int32_t _tid = 0;

constexpr size_t kMaxAncestors = 11;
constexpr size_t kThreadNameSize = 16;
// Far more than a stat line or the first command-line argument needs.
constexpr size_t kMaxProcFileBytes = 64 * 1024;

// The text of a /proc file, at most kMaxProcFileBytes of it; nullopt when it cannot be
// opened. Every descriptor is close-on-exec: another thread may fork and exec meanwhile.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// (parent pid, command) of pid from /proc/<pid>/stat; (0, "") when unavailable. The
// command sits between the first "(" and the last ")", since it may hold both.
std::pair<int32_t, std::string> parentPidAndCommand(int32_t pid) {
  const std::optional<std::string> text = readProcFile(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    return {0, ""};
  }
  const std::string line = text->substr(0, text->find('\n'));
  if (!line.empty()) {
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      int32_t parent = 0;
      if (rest >> state >> parent) {
        return {parent, line.substr(open + 1, close - open - 1)};
      }
    }
  }
  std::cerr << "Failed to parse /proc/" << pid << "/stat" << std::endl;
  return {0, ""};
}

// The first white-space separated word of text; "" when there is none.
std::string firstWord(const std::string& text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t begin = 0;
  while (begin < text.size() && space(text[begin])) {
    ++begin;
  }
  size_t end = begin;
  while (end < text.size() && !space(text[end])) {
    ++end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

int32_t processId(bool cache) {
  if (_pid != 0) {
    return _pid;
  }
  const int32_t pid = static_cast<int32_t>(getpid());
  if (cache) {
    _pid = pid;
  }
  return pid;
}

int32_t systemThreadId(bool cache) {
  if (_sysTid != 0) {
    return _sysTid;
  }
  const auto tid = static_cast<int32_t>(syscall(SYS_gettid));
  if (cache) {
    _sysTid = tid;
  }
  return tid;
}

int32_t threadId() {
  if (_tid == 0) {
    _tid = static_cast<int32_t>(static_cast<uint64_t>(pthread_self()));
  }
  return _tid;
}

void resetTLS() {
  _pid = 0;
  _tid = 0;
  _sysTid = 0;
}

bool setThreadName(const std::string& name) {
  return pthread_setname_np(pthread_self(), name.c_str()) == 0;
}

std::string getThreadName() {
  char buf[kThreadNameSize] = "";
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) {
    return "Unknown";
  }
  return buf;
}

int32_t pidNamespace(uint64_t& ns) {
  const int fd = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st {};
  const int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) {
    return -1;
  }
  ns = st.st_ino;
  return 0;
}

std::string processName(int32_t pid) {
  const std::optional<std::string> cmdline = readProcFile(fmt::format("/proc/{}/cmdline", pid));
  const std::string word = cmdline ? firstWord(*cmdline) : "";
  if (word.empty()) {
    std::cerr << "Failed to read process name for pid " << pid << std::endl;
    return "";
  }
  // Arguments are separated by NUL bytes: keep the first one only.
  const std::string first(word.c_str());
  const size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::vector<std::pair<int32_t, std::string>> pidCommandPairsOfAncestors() {
  std::vector<std::pair<int32_t, std::string>> pairs;
  pairs.reserve(kMaxAncestors);
  int32_t pid = processId(true);
  while (true) {
    auto [parent, command] = parentPidAndCommand(pid);
    pairs.emplace_back(pid, std::move(command));
    if (pairs.size() == kMaxAncestors) {
      break;
    }
    pid = parent;
    if (pid <= 1) {
      break;
    }
  }
  return pairs;
}

}  // namespace libtessel
