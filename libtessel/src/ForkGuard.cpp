#include "ForkGuard.h"

#include <pthread.h>

#include <mutex>

#include "Logger.h"
#include "libtessel/ThreadUtil.h"

namespace libtessel {
namespace {

void afterForkInChild() {
  detail::forkedChild.store(true, std::memory_order_relaxed);
  resetTLS();
  Logger::reinitialiseObserverLockAfterFork();
}

}  // namespace

void installForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(&Logger::prepareForFork, nullptr, &afterForkInChild); });
}

}  // namespace libtessel
