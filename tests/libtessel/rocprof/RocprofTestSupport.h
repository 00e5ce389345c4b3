// Shared pieces of the ROCm tracer's tests: access to the rows and pairs the tracer stores,
// a fixture that gives every test a running tracer on a fresh simulator, runs of a test case
// in a fresh process, and a log observer that ends the process.
//
// The tracer and the simulated SDK are process-wide and a tool is configured once per
// process, so the fixture restores what it changes, and cases that need an unconfigured SDK
// or a fresh rate-limit counter run as DISABLED_ cases in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sim/hip_control.h>
#include <sim/rocprofiler_control.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Logger.h"
#include "RocprofLogger.h"
#include "libtessel/ILoggerObserver.h"

// Takes the tracer's stored rows and pairs out as post-processing does.
class RocprofLoggerPeer {
 public:
  struct RowDeleter {
    void operator()(const rocprofBase* row) const { RocprofLogger::destroyRow(row); }
  };
  using RowPtr = std::unique_ptr<rocprofBase, RowDeleter>;

  struct Taken {
    std::vector<RowPtr> rows;
    CorrelationLists pairs;
  };

  // Merges the thread buffers, then moves every row and pair out; the rows then count as
  // consumed against the limit, as after post-processing.
  static Taken take(RocprofLogger& logger = *RocprofLogger::singleton()) {
    logger.mergeThreadBuffers();
    Taken taken;
    std::lock_guard<std::mutex> rowsGuard(logger.rowsMutex_);
    std::lock_guard<std::mutex> correlationGuard(logger.correlationMutex_);
    for (rocprofBase* row : logger.rows_) {
      taken.rows.emplace_back(row);
    }
    logger.rows_.clear();
    taken.pairs = std::move(logger.externalCorrelations_);
    logger.externalCorrelations_ = {};
    return taken;
  }

  static bool externalCorrelationEnabled(const RocprofLogger& logger) {
    return logger.externalCorrelationEnabled_.load();
  }
  static void setExternalCorrelationEnabled(RocprofLogger& logger, bool on) {
    logger.externalCorrelationEnabled_.store(on);
  }
  static size_t pendingDispatches(RocprofLogger& logger) {
    return logger.pendingDispatchIds_.size();
  }
  static std::chrono::milliseconds dispatchRecordWait(const RocprofLogger& logger) {
    return logger.dispatchRecordWait_.load();
  }

  // Frees the memory of the registry of thread buffers, so that the next registration
  // allocates.
  static void releaseRegistryMemory(RocprofLogger& logger) {
    std::lock_guard<std::mutex> registry(logger.threadBuffersMutex_);
    std::vector<std::shared_ptr<ThreadTraceBuffer>>().swap(logger.threadBuffers_);
  }

  // The registry of thread buffers, for a test to hold while calls arrive.
  static std::mutex& registryMutex(RocprofLogger& logger) { return logger.threadBuffersMutex_; }
  static std::mutex& pairsMutex(RocprofLogger& logger) { return logger.correlationMutex_; }
  // The mutex of the calling thread's buffer of the current mode.
  static std::mutex& ownBufferMutex(RocprofLogger& logger) {
    return logger.threadBuffer(!logger.perThreadBuffers_.load())->mutex;
  }
  static uint64_t generation(const RocprofLogger& logger) {
    return logger.bufferGeneration_.load();
  }

  // Plays the moment when the calling thread has found the shared count used up and a slot
  // counted spare, and then holds the registry after a merge handed every spare slot back:
  // answers whether the thread is then refused a slot.
  static bool refusedAfterSpareSlotsWentBack(RocprofLogger& logger) {
    const bool global = !logger.perThreadBuffers_.load();
    ThreadTraceBuffer* buffer = logger.threadBuffer(global);
    std::lock_guard<std::mutex> registry(logger.threadBuffersMutex_);
    logger.returnSpareSlots();
    uint64_t n = 0;
    return logger.takeSlotOfOthers(*buffer, n) == RocprofLogger::Slot::kFull;
  }
};

namespace rocprof_test {

using RowPtr = RocprofLoggerPeer::RowPtr;

// The rows of one type, in stored order.
template <typename Row>
std::vector<const Row*> rowsOf(const std::vector<RowPtr>& rows) {
  std::vector<const Row*> out;
  for (const RowPtr& row : rows) {
    if (row->type == Row::kType) {
      out.push_back(static_cast<const Row*>(row.get()));
    }
  }
  return out;
}

// The runtime rows of one HIP operation.
inline std::vector<const rocprofRow*> callsOf(const std::vector<RowPtr>& rows, uint32_t op) {
  std::vector<const rocprofRow*> out;
  for (const RowPtr& row : rows) {
    if (row->domain == ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API && row->cid == op) {
      out.push_back(static_cast<const rocprofRow*>(row.get()));
    }
  }
  return out;
}

// Every test starts with a reset simulator and a tracer that logs with default settings;
// the tracer is stopped, cleared and set back to its defaults afterwards.
class RocprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rocprofsim::reset();
    hipsim::reset();
    logger_->setMaxEvents(RocprofLogger::kDefaultMaxEvents);
    logger_->setPerThreadBuffers(false);
    logger_->setDispatchRecordWait(RocprofLogger::kDefaultDispatchRecordWait);
    logger_->clearLogs();
    logger_->startLogging();
  }

  void TearDown() override {
    logger_->setDispatchRecordWait(std::chrono::milliseconds(0));
    logger_->stopLogging();
    logger_->clearLogs();
    logger_->setMaxEvents(RocprofLogger::kDefaultMaxEvents);
    logger_->setPerThreadBuffers(false);
    logger_->setDispatchRecordWait(RocprofLogger::kDefaultDispatchRecordWait);
    RocprofLoggerPeer::setExternalCorrelationEnabled(*logger_, true);
    rocprofsim::reset();
    hipsim::reset();
  }

  RocprofLogger* logger_ = RocprofLogger::singleton();
};

// Runs the DISABLED_ case `suite.name` of this program in a fresh process, with extraEnv
// ("K=V") added to the environment, and answers whether it passed; the output of a failed child
// goes to this process's output.
bool passesInFreshProcess(const std::string& suiteAndName,
                          const std::vector<std::string>& extraEnv = {});

// Ends the process from inside the log record that contains `trigger`, as an application's
// log observer may; with `until`, only once that holds.
class ExitingLogObserver : public libtessel::ILoggerObserver {
 public:
  explicit ExitingLogObserver(std::string trigger, std::function<bool()> until = {})
      : trigger_(std::move(trigger)), until_(std::move(until)) {
    libtessel::Logger::addLoggerObserver(this);
  }
  ~ExitingLogObserver() override { libtessel::Logger::removeLoggerObserver(this); }

  void write(const std::string& message, libtessel::LoggerOutputType /*ot*/) override {
    if (message.find(trigger_) == std::string::npos) {
      return;
    }
    while (until_ && !until_()) {
      std::this_thread::yield();
    }
    std::exit(0);
  }
  void reset() override {}
  void addDevice(int64_t /*device*/) override {}
  void setTraceDurationMS(int64_t /*duration*/) override {}
  void addEventCount(int64_t /*count*/) override {}
  void addDestination(const std::string& /*dest*/) override {}
  void addMetadata(const std::string& /*key*/, const std::string& /*value*/) override {}

 private:
  const std::string trigger_;
  const std::function<bool()> until_;
};

// Sets a row limit of one, which a kernel launch's row takes; the kernel's record waits in the
// SDK, to be refused when it is delivered.
inline void fillTheLimitWithALaunch(RocprofLogger& logger) {
  logger.setMaxEvents(1);
  rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                      {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {64, 1, 1})});
}

}  // namespace rocprof_test
