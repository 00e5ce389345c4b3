#include "TraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ForkGuard.h"
#include "Logger.h"

namespace libtessel::internal {

namespace {

// Names are unique within a process; another process (or a user's file) can only collide by
// reusing a process id, and then the next number is tried.
std::atomic<uint64_t> tempFileCounter{0};
// Bounds the search when leftovers of earlier processes with this pid fill the numbers.
constexpr int kMaxNameAttempts = 10000;

// The trace files whose temporary file exists and is not yet committed.
struct OpenFiles {
  std::mutex mutex;
  std::set<TraceFile*> files;  // guarded by mutex
  bool exiting = false;        // guarded by mutex
  std::thread::id exitThread;  // guarded by mutex
};

// On the heap and never destroyed: traces may still be written while statics are destroyed.
OpenFiles& openFiles() {
  static auto* const made = new OpenFiles();
  return *made;
}

// The registry's lock; none in a forked child, which registers nothing (a parent thread may
// have held the lock at the fork).
std::unique_lock<std::mutex> lockOpenFiles() {
  if (inForkedChild()) {
    return {};
  }
  return std::unique_lock<std::mutex>(openFiles().mutex);
}

std::string tempNameFor(std::string_view name, pid_t pid, uint64_t number) {
  const std::string suffix = fmt::format(".tmp{}.{}", pid, number);
  const size_t keep = std::min(name.size(), size_t{NAME_MAX} - suffix.size());
  std::string out(name.substr(0, keep));
  out += suffix;
  return out;
}

}  // namespace

TraceFile::TraceFile(std::string path) : path_(std::move(path)) {
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos) {
    dirPrefix_ = path_.substr(0, slash + 1);
    name_ = path_.substr(slash + 1);
  } else {
    name_ = path_;
  }
}

TraceFile::~TraceFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  removeTemp();
  closeDir();
}

int TraceFile::open() {
  int err = 0;
  if (name_.empty()) {
    err = EISDIR;  // the path names a directory
  } else {
    const std::string dir = dirPrefix_.empty() ? "." : dirPrefix_;
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
      err = errno;
    } else if (refusesPath()) {
      closeDir();
      return EEXIST;
    } else {
      err = createTemp();
    }
  }
  if (err == ECANCELED) {
    closeDir();
    LOG(WARNING) << "Trace not written to '" << escapeControlChars(path_)
                 << "': the process is exiting";
    return err;
  }
  if (err != 0) {
    closeDir();
    errno = err;
    PLOG(ERROR) << "Failed to open '" << escapeControlChars(path_) << "'";
    return err;
  }
  LOG(INFO) << "Tracing to temporary file " << escapeControlChars(tempPath_);
  return 0;
}

int TraceFile::createTemp() {
  // Held while the file is made, so that an exit's clean-up either finds it or refuses it.
  const std::unique_lock<std::mutex> lock = lockOpenFiles();
  if (lock.owns_lock() && openFiles().exiting &&
      openFiles().exitThread != std::this_thread::get_id()) {
    return ECANCELED;
  }
  const pid_t pid = ::getpid();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = tempNameFor(name_, pid, tempFileCounter.fetch_add(1));
    const int fd =
        ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      creator_ = pid;
      tempName_ = std::move(name);
      tempPath_ = dirPrefix_ + tempName_;
      if (lock.owns_lock()) {
        openFiles().files.insert(this);
      }
      return 0;
    }
    if (errno != EEXIST) {
      return errno;
    }
  }
  return EEXIST;
}

bool TraceFile::refusesPath() {
  struct stat status {};
  // A link is replaced by the rename, never written through; a directory fails the rename.
  if (::fstatat(dirFd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
    return false;
  }
  refusal_ = "not a regular file";
  LOG(ERROR) << "Not replacing '" << escapeControlChars(path_) << "' by the trace: it is "
             << refusal_;
  return true;
}

int TraceFile::write(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A regular file takes at least one byte unless an error stops it.
      errno = written < 0 ? errno : EIO;
      const int err = errno;
      PLOG(ERROR) << "Failed to write " << escapeControlChars(tempPath_);
      return fail(err);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

int TraceFile::commit() {
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    const int err = errno;
    PLOG(ERROR) << "Failed to write " << escapeControlChars(tempPath_);
    return fail(err);
  }
  // Looked at again: something may have appeared at the path while the trace was written.
  if (refusesPath()) {
    return fail(EEXIST);
  }
  int err = 0;
  {
    // Renamed under the lock, so that an exit's clean-up cannot remove the file meanwhile.
    std::unique_lock<std::mutex> lock = lockOpenFiles();
    if (lock.owns_lock() && openFiles().files.erase(this) == 0) {
      // Removed, and named, by the exit.
      tempName_.clear();
      err = ECANCELED;
    } else if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
      // rename replaces an older trace atomically, so a failure leaves that one in place.
      err = errno;
    } else {
      tempName_.clear();
    }
  }
  if (err != 0) {
    if (err != ECANCELED) {
      errno = err;
      PLOG(ERROR) << "Failed to rename " << escapeControlChars(tempPath_) << " to "
                  << escapeControlChars(path_);
    }
    return fail(err);
  }
  closeDir();
  return 0;
}

int TraceFile::fail(int err) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  removeTemp();
  closeDir();
  return err;
}

void TraceFile::closeDir() {
  if (dirFd_ >= 0) {
    ::close(dirFd_);
    dirFd_ = -1;
  }
}

void TraceFile::removeTemp() {
  if (tempName_.empty()) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock = lockOpenFiles();
    if (lock.owns_lock()) {
      openFiles().files.erase(this);
    }
  }
  if (::getpid() == creator_) {
    ::unlinkat(dirFd_, tempName_.c_str(), 0);
  }
  tempName_.clear();
}

void TraceFile::removeUnfinishedAtExit() {
  std::vector<std::string> removed;
  {
    std::unique_lock<std::mutex> lock = lockOpenFiles();
    if (!lock.owns_lock()) {
      return;
    }
    OpenFiles& open = openFiles();
    open.exiting = true;
    open.exitThread = std::this_thread::get_id();
    // A registered file's directory stays open until it leaves the registry.
    for (TraceFile* file : open.files) {
      ::unlinkat(file->dirFd_, file->tempName_.c_str(), 0);
      removed.push_back(file->path_);
    }
    open.files.clear();
  }
  // After the lock: an observer may end the process here, and the clean-up is done.
  for (const std::string& path : removed) {
    LOG(WARNING) << "Trace not written to '" << escapeControlChars(path)
                 << "': the process exited while it was being written";
  }
}

}  // namespace libtessel::internal
