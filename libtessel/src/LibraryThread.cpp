/*
 * Keeps a per-thread mark for threads the library started, one process-wide exit deadline fixed by
 * the first exitDeadline call, and ThreadEnd, a flag under a mutex that lets joinBefore wait for a
 * thread until that deadline before it joins or detaches the thread.
 */
#include "LibraryThread.h"

#include <atomic>
#include <cstdint>

namespace libtessel {
namespace {

thread_local bool libraryThread = false;

// Nanoseconds of the steady clock's epoch; 0 until the exit fixes its deadline.
std::atomic<int64_t> exitDeadlineNs{0};

}  // namespace

void markLibraryThread() noexcept { libraryThread = true; }

bool onLibraryThread() noexcept { return libraryThread; }

std::chrono::steady_clock::time_point exitDeadline() noexcept {
  using std::chrono::steady_clock;
  const int64_t proposed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (steady_clock::now() + kExitWait).time_since_epoch())
                               .count();
  int64_t fixed = 0;
  // When this fails, compare_exchange_strong loads the stored deadline into fixed, so every later
  // caller returns the first caller's deadline rather than its own now plus kExitWait.
  if (exitDeadlineNs.compare_exchange_strong(fixed, proposed)) {
    fixed = proposed;
  }
  return steady_clock::time_point(std::chrono::nanoseconds(fixed));
}

std::optional<std::chrono::steady_clock::time_point> exitDeadlineIfBegun() noexcept {
  const int64_t fixed = exitDeadlineNs.load();
  if (fixed == 0) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fixed));
}

void forgetExitDeadlineAfterFork() noexcept { exitDeadlineNs.store(0); }

void ThreadEnd::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

void ThreadEnd::rearm() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = false;
}

bool ThreadEnd::waitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!deadline.has_value()) {
    cv_.wait(lock, [this] { return ended_; });
    return true;
  }
  // The predicate covers a set() that came before the wait, and spurious wakeups; false means the
  // deadline passed with ended_ still false.
  return cv_.wait_until(lock, *deadline, [this] { return ended_; });
}

bool joinBefore(std::thread& thread, ThreadEnd& end,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A thread cannot join itself, and the short circuit also skips a wait that only that thread's
  // own set() could end.
  if (thread.get_id() == std::this_thread::get_id() || !end.waitUntil(deadline)) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace libtessel
