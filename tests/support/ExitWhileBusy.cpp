/*
 * Keeps `work` running on detached threads and ends the process with std::exit(0) only after every
 * caller has finished its first call, counted on a heap atomic that outlives every caller.
 */
#include "support/ExitWhileBusy.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace libtessel::test {

void exitWhileCalling(const std::function<void()>& work, int threads, ExitFrom from) {
  // With kWorker the calling thread also calls work, so with threads = 2 the exit waits for 3
  // first calls.
  const int callers = threads + (from == ExitFrom::kWorker ? 1 : 0);
  // Never freed: the callers use it until the process ends.
  auto* const firstCallsDone = new std::atomic<int>(0);
  auto callForever = [work, firstCallsDone] {
    work();
    firstCallsDone->fetch_add(1);
    for (;;) {
      work();
    }
  };
  auto exitOnceAllCalled = [firstCallsDone, callers] {
    while (firstCallsDone->load() < callers) {
      std::this_thread::yield();
    }
    std::exit(0);
  };
  for (int i = 0; i < threads; ++i) {
    std::thread(callForever).detach();
  }
  if (from == ExitFrom::kCallingThread) {
    exitOnceAllCalled();
  }
  std::thread(exitOnceAllCalled).detach();
  work();
  firstCallsDone->fetch_add(1);
  for (;;) {
    work();
  }
}

}  // namespace libtessel::test
