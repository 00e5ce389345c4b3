// The tool's finalisation at exit while another thread is busy in the tracer, or from inside a
// log observer. Each case runs in a fresh process that ends inside it, within the child
// deadline; an exit handler registered before the tool is configured (so run after the SDK has
// finalised it) checks that every record the SDK held reached the tracer, and that the row
// limit refused exactly those past it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "Logger.h"
#include "RocprofTestSupport.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"

namespace {

using rocprof_test::ExitingLogObserver;
using rocprof_test::fillTheLimitWithALaunch;
using rocprof_test::rowsOf;

constexpr auto kSlowDelivery = std::chrono::milliseconds(200);

// Kernel records that must have reached the tracer once the tool is finalised, and how many of
// them the row limit must have refused (the rest stored). Never destroyed: read during exit.
std::atomic<uint64_t>& expectedKernels() {
  static auto* const expected = new std::atomic<uint64_t>(0);
  return *expected;
}
std::atomic<uint64_t>& expectedRefusals() {
  static auto* const expected = new std::atomic<uint64_t>(0);
  return *expected;
}

// Runs after the SDK's exit handler; a shortfall, or a record stored past the limit, ends the
// process with status 1.
void checkTheTracerAtExit() {
  RocprofLogger& logger = *RocprofLogger::singleton();
  const uint64_t refused = logger.refusedRows();
  const RocprofLoggerPeer::Taken taken = RocprofLoggerPeer::take(logger);
  uint64_t stored = 0;
  for (const auto* row : rowsOf<rocprofAsyncRow>(taken.rows)) {
    stored += row->domain == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH ? 1 : 0;
  }
  const uint64_t expected = expectedKernels().load();
  const uint64_t expectedRefused = expectedRefusals().load();
  if (stored + refused != expected || refused != expectedRefused) {
    std::fprintf(stderr,
                 "at exit %llu kernel records were stored and %llu refused; expected %llu, "
                 "%llu of them refused\n",
                 static_cast<unsigned long long>(stored), static_cast<unsigned long long>(refused),
                 static_cast<unsigned long long>(expected),
                 static_cast<unsigned long long>(expectedRefused));
    std::fflush(stderr);
    _exit(1);
  }
}

// A logging tracer in a fresh simulator, with the check registered before the SDK's exit
// handler (the tool is configured here, in a fresh process).
RocprofLogger& startedTracer(bool perThreadBuffers) {
  std::atexit(checkTheTracerAtExit);
  rocprofsim::reset();
  hipsim::reset();
  RocprofLogger& logger = *RocprofLogger::singleton();
  logger.setPerThreadBuffers(perThreadBuffers);
  logger.startLogging();
  return logger;
}

void launchKernel() {
  rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                      {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {64, 1, 1})});
  expectedKernels().fetch_add(1);
}

uint64_t flushes() { return rocprofsim::callCount("rocprofiler_flush_buffer"); }

template <typename Condition>
void waitFor(Condition condition) {
  while (!condition()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class ToolExit : public testing::TestWithParam<bool> {};

// Another thread's stop waits in its flush for a slow delivery, and one more record waits
// behind it, when the process ends: the finalisation waits for the stop to let the lock go,
// and both records arrive.
TEST_P(ToolExit, DuringAnotherThreadsStopFlushKeepsEveryRecord) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  RocprofLogger& logger = startedTracer(GetParam());
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  rocprofsim::setDeliveryDelay(kSlowDelivery);
  launchKernel();
  // The delivery thread has taken the first record and is slow to hand it over.
  waitFor([] { return rocprofsim::counters().recordsPending == 0; });
  launchKernel();
  const uint64_t before = flushes();
  std::thread([&logger] { logger.stopLogging(); }).detach();
  waitFor([before] { return flushes() > before; });
  std::exit(0);
}

// Another thread keeps starting logging, taking the lock briefly: the finalisation still
// flushes the records waiting in the SDK.
TEST_P(ToolExit, WhileAnotherThreadKeepsStartingLoggingKeepsEveryRecord) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  RocprofLogger& logger = startedTracer(GetParam());
  for (int i = 0; i < 200; ++i) {
    launchKernel();
  }
  // Once finalised, each start logs that there is no context: not of interest here.
  libtessel::Logger::severityLevel_ = libtessel::LoggerOutputType::USDT;
  auto* const started = new std::atomic<bool>(false);
  std::thread([&logger, started] {
    for (;;) {
      logger.startLogging();
      started->store(true);
    }
  }).detach();
  waitFor([started] { return started->load(); });
  std::exit(0);
}

// The exiting thread's record that the launch's row left no room for is delivered by the
// finalisation's flush, after the thread's own state is gone: the limit still refuses it.
TEST_P(ToolExit, RecordDeliveredAfterTheThreadStateIsGoneIsRefusedAtTheLimit) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  RocprofLogger& logger = startedTracer(GetParam());
  fillTheLimitWithALaunch(logger);
  expectedKernels().store(1);
  expectedRefusals().store(1);
  std::exit(0);
}

INSTANTIATE_TEST_SUITE_P(Buffers, ToolExit, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "PerThread" : "Global");
});

// A log observer ends the process while a GPU record that the row limit will refuse waits in
// the SDK (on-flush delivery) or is being delivered (the SDK's thread, slowly): the
// finalisation delivers it, and its refusal makes no record for the exiting observer to wait
// for.
class ToolExitFromObserver : public testing::TestWithParam<std::tuple<bool, rocprofsim::Delivery>> {
};

TEST_P(ToolExitFromObserver, WithARefusedRecordWaitingEnds) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  const auto [perThreadBuffers, delivery] = GetParam();
  RocprofLogger& logger = startedTracer(perThreadBuffers);
  rocprofsim::setDelivery(delivery);
  rocprofsim::setDeliveryDelay(kSlowDelivery);
  fillTheLimitWithALaunch(logger);
  expectedKernels().store(1);
  expectedRefusals().store(1);
  // Never destroyed: the exit comes from inside it.
  new ExitingLogObserver("from an empty external Ids stack");
  RocprofLogger::popCorrelationID(RocLogger::CorrelationDomain::DEFAULT);
  ADD_FAILURE() << "the unbalanced pop made no ERROR";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ToolExitFromObserver,
    testing::Combine(testing::Bool(), testing::Values(rocprofsim::Delivery::kOnFlush,
                                                      rocprofsim::Delivery::kOwnThread)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "PerThread" : "Global") +
             (std::get<1>(info.param) == rocprofsim::Delivery::kOnFlush ? "OnFlush" : "SdkThread");
    });

}  // namespace
