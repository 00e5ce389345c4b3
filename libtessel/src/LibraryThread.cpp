#include "LibraryThread.h"

namespace libtessel {
namespace {

thread_local bool libraryThread = false;

}  // namespace

void markLibraryThread() noexcept { libraryThread = true; }

bool onLibraryThread() noexcept { return libraryThread; }

void ThreadEnd::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

bool ThreadEnd::waitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!deadline.has_value()) {
    cv_.wait(lock, [this] { return ended_; });
    return true;
  }
  return cv_.wait_until(lock, *deadline, [this] { return ended_; });
}

bool joinBefore(std::thread& thread, ThreadEnd& end,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (thread.get_id() == std::this_thread::get_id() || !end.waitUntil(deadline)) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace libtessel
