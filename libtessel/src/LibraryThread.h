// Marks the threads the library starts itself (the loader thread, the on-demand loop,
// memory-profile and collection threads), so that the exit hook can tell when the process
// ends on one of them: a client callback that calls exit() there must not wait for the very
// thread it runs on, nor for a lock that thread holds. Also the exit path's bound on waiting
// for one of those threads: a join with a deadline, after which the thread is let go, and the
// one deadline that every wait of the exit shares.
//
// Thread-safety: each mark belongs to its thread. A ThreadEnd is set by its thread and waited
// for by any one other; it must outlive the thread (a thread let go at the deadline sets it
// later). The exit deadline is an atomic, fixed once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace libtessel {

// How long the exit waits in all for stops, flushes, writes and log observers in progress on
// other threads.
inline constexpr std::chrono::milliseconds kExitWait{1000};

// The exit's deadline: fixed at kExitWait from the first call, which the exit path makes before
// it waits for anything. Every wait of the exit ends by it, so that the waits do not add up.
std::chrono::steady_clock::time_point exitDeadline() noexcept;
// exitDeadline() once the exit path has fixed it; none before (and in a forked child until its
// own exit fixes one).
std::optional<std::chrono::steady_clock::time_point> exitDeadlineIfBegun() noexcept;
// In a forked child: the parent's exit, if it had begun, is not the child's.
void forgetExitDeadlineAfterFork() noexcept;

// Called first thing on a thread the library started.
void markLibraryThread() noexcept;
// Whether the calling thread is one the library started.
bool onLibraryThread() noexcept;

// Set by a thread as its last step, so that another can wait for it with a deadline.
class ThreadEnd {
 public:
  void set();
  // For a new thread, once the last one was joined.
  void rearm();
  // Whether set() was called by `deadline`; waits without limit when there is none.
  bool waitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mutex_
};

// Joins `thread` once `end` is set, within `deadline` when there is one; detaches it instead
// when the deadline passes first or when the caller is that thread. True when it was joined.
bool joinBefore(std::thread& thread, ThreadEnd& end,
                std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace libtessel
