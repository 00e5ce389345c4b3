// Ends the process while other threads are still inside the code under test: for cases that
// check that exit is safe with calls in flight.
//
// Call it in a fresh process (inFreshProcess) from the test thread: it never returns, and the
// child's exit status is the verdict (0 when exit went well; a sanitizer report or a signal
// otherwise). The threads it starts are never joined; they run until the process ends.
#pragma once

#include <functional>

namespace libtessel::test {

enum class ExitFrom {
  kCallingThread,  // as returning from main does, while `threads` threads call `work`
  kWorker,         // std::exit on a new thread while the calling thread also calls `work`
};

// Starts `threads` threads that call `work` over and over; once every caller of `work` has
// finished one call, ends the process with std::exit(0) from the thread `from` names.
[[noreturn]] void exitWhileCalling(const std::function<void()>& work, int threads, ExitFrom from);

}  // namespace libtessel::test
