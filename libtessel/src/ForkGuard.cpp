/*
 * Registers pthread_atfork handlers once per process; the child handler marks the process as a
 * forked child before clearing cached thread state, the exit deadline and the observers' lock.
 */
#include "ForkGuard.h"

#include <pthread.h>

#include <mutex>

#include "LibraryThread.h"
#include "Logger.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {
namespace {

void afterForkInChild() {
  detail::forkedChild.store(true, std::memory_order_relaxed);
  resetTLS();
  forgetExitDeadlineAfterFork();
  Logger::reinitialiseObserverLockAfterFork();
}

}  // namespace

void installForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(&Logger::prepareForFork, &Logger::afterForkInParent, &afterForkInChild);
  });
}

}  // namespace libtessel
