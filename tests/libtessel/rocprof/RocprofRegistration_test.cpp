// Tool registration and initialisation. The SDK configures a tool once per process, so every
// case that needs an unconfigured SDK runs as a DISABLED_ case in a fresh process.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RocprofTestSupport.h"
#include "libtessel/ILoggerObserver.h"
#include "support/CapturingLogObserver.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"

namespace {

using libtessel::LoggerOutputType;
using libtessel::test::CapturingLogObserver;
using rocprof_test::ExitingLogObserver;
using rocprof_test::fillTheLimitWithALaunch;
using rocprof_test::passesInFreshProcess;
using rocprof_test::RocprofTest;

// The ERROR that startLogging logs when there is no context; every failed initialisation below
// expects it right after the initialisation ERROR.
constexpr const char* kNullContext = "Rocprofiler-SDK context is null. Cannot start logging.";

// Makes one simulated HIP call with no arguments and answers its row id; the default operation is
// one the tracer records, unlike the two excluded calls in UnknownExcludedName.
uint64_t call(uint32_t op = rocprofsim::kHipDeviceSynchronize) {
  return rocprofsim::perform(op, {});
}

// Whatever version, priority or client id is passed, configure answers the same result pointer. It
// names each client "tessel" and hands back a 32-byte result holding the tool's init and finalize
// entries and no tool data.
TEST_F(RocprofTest, ConfigureAlwaysAnswersTheSameResult) {
  rocprofiler_client_id_t first{nullptr, 1};
  rocprofiler_client_id_t second{nullptr, 2};
  rocprofiler_tool_configure_result_t* result = rocprofiler_configure(0, nullptr, 0, &first);
  EXPECT_EQ(rocprofiler_configure(10500, "6.4", 7, &second), result);
  EXPECT_STREQ(first.name, "tessel");
  EXPECT_STREQ(second.name, "tessel");
  EXPECT_EQ(result->size, 32u);
  EXPECT_EQ(result->initialize, &RocprofLogger::toolInit);
  EXPECT_EQ(result->finalize, &RocprofLogger::toolFinalize);
  EXPECT_EQ(result->tool_data, nullptr);
}

// With the SDK already initialised, ensureRegistered asks about it once and never forces
// configuration.
TEST_F(RocprofTest, EnsureRegisteredLeavesAnInitialisedSdkAlone) {
  const uint64_t asked = rocprofsim::callCount("rocprofiler_is_initialized");
  const uint64_t forced = rocprofsim::callCount("rocprofiler_force_configure");
  RocprofLogger::ensureRegistered();
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_is_initialized"), asked + 1);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_force_configure"), forced);
}

// Failed calls around a trace only warn; stopping a context that is not running is no failure.
TEST_F(RocprofTest, WarnsAboutFailedStartStopAndFlush) {
  const std::string error = rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR);
  struct Case {
    const char* function;
    bool atStart;
    std::string warning;
  };
  const Case cases[] = {
      {"rocprofiler_start_context", true,
       "function rocprofiler_start_context(globalContext.context) failed with error " + error +
           " (1)"},
      {"rocprofiler_stop_context", false, "rocprofiler_stop_context failed: " + error + " (1)"},
      {"rocprofiler_flush_buffer", false,
       "function rocprofiler_flush_buffer(globalContext.buffer) failed with error " + error +
           " (1)"},
  };
  // A zero wait keeps each stop to a single flush, so one injected flush failure gives exactly one
  // WARNING without a count suffix.
  logger_->setDispatchRecordWait(std::chrono::milliseconds(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case begins from a stopped logger, so the start inside the case is a real start.
    logger_->stopLogging();
    CapturingLogObserver log;
    if (c.atStart) {
      rocprofsim::failCall(c.function, 1, ROCPROFILER_STATUS_ERROR);
    }
    logger_->startLogging();
    if (!c.atStart) {
      rocprofsim::failCall(c.function, 1, ROCPROFILER_STATUS_ERROR);
    }
    logger_->stopLogging();
    EXPECT_EQ(log.messages(LoggerOutputType::WARNING), std::vector<std::string>{c.warning});
  }
  // A stop while nothing is running must log nothing, not even a stop-context WARNING.
  CapturingLogObserver log;
  logger_->stopLogging();
  EXPECT_TRUE(log.entries().empty());
}

// A failing SDK call during initialisation: the ERROR names the call, the utility context is
// stopped when it exists, and logging cannot start.
struct InitFailure {
  // The SDK function made to fail.
  const char* function;
  // Which call of that function fails, counting from 1; for rocprofiler_create_context, call 1
  // makes the utility context and call 2 the main context.
  unsigned nth;
  // The call text the initialisation ERROR quotes.
  const char* callText;
  // Whether the utility context existed when the failure hit; if it did, exactly one stop-context
  // call is expected.
  bool utilityContextCreated;
  // Makes status strings answer null, so the ERROR carries the fallback text "unknown
  // rocprofiler-sdk error".
  bool nullStatusText;
};

// Each entry's index reaches its child process through ROCPROF_TEST_CASE.
const InitFailure kInitFailures[] = {
    {"rocprofiler_create_context", 1, "rocprofiler_create_context(&globalContext.utilityContext)",
     false, false},
    {"rocprofiler_configure_callback_tracing_service", 1,
     "rocprofiler_configure_callback_tracing_service( globalContext.utilityContext, "
     "ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT, code_object_ops.data(), code_object_ops.size(), "
     "RocprofLogger::code_object_callback, nullptr)",
     true, false},
    {"rocprofiler_context_is_valid", 1,
     "rocprofiler_context_is_valid(globalContext.utilityContext, &isValid)", true, false},
    {"rocprofiler_start_context", 1, "rocprofiler_start_context(globalContext.utilityContext)",
     true, false},
    {"rocprofiler_create_context", 2, "rocprofiler_create_context(&globalContext.context)", true,
     false},
    {"rocprofiler_create_context", 2, "rocprofiler_create_context(&globalContext.context)", true,
     true},
    {"rocprofiler_configure_callback_tracing_service", 2,
     "rocprofiler_configure_callback_tracing_service( globalContext.context, "
     "ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, apis.data(), apis.size(), api_callback, "
     "nullptr)",
     true, false},
    {"rocprofiler_configure_callback_tracing_service", 3,
     "rocprofiler_configure_callback_tracing_service( globalContext.context, "
     "ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, dispatch_ops.data(), dispatch_ops.size(), "
     "dispatch_callback, nullptr)",
     true, false},
    {"rocprofiler_create_buffer", 1,
     "rocprofiler_create_buffer( globalContext.context, buffer_size_bytes, "
     "buffer_watermark_bytes, ROCPROFILER_BUFFER_POLICY_LOSSLESS, RocprofLogger::buffer_callback, "
     "nullptr, &globalContext.buffer)",
     true, false},
    {"rocprofiler_configure_buffer_tracing_service", 1,
     "rocprofiler_configure_buffer_tracing_service( globalContext.context, "
     "ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, nullptr, 0, globalContext.buffer)",
     true, false},
    {"rocprofiler_configure_buffer_tracing_service", 2,
     "rocprofiler_configure_buffer_tracing_service( globalContext.context, "
     "ROCPROFILER_BUFFER_TRACING_MEMORY_COPY, nullptr, 0, globalContext.buffer)",
     true, false},
    {"rocprofiler_context_is_valid", 2,
     "rocprofiler_context_is_valid(globalContext.context, "
     "&isValid)",
     true, false},
};

constexpr const char* kCaseVariable = "ROCPROF_TEST_CASE";

// The SDK configures a tool once per process, so each table entry gets its own fresh process.
TEST(RocprofRegistrationTest, FailingInitialisationCallsLeaveNoContext) {
  for (size_t i = 0; i < std::size(kInitFailures); ++i) {
    SCOPED_TRACE(kInitFailures[i].callText);
    EXPECT_TRUE(passesInFreshProcess("DISABLED_RocprofRegistrationChild.InitFailure",
                                     {std::string(kCaseVariable) + "=" + std::to_string(i)}));
  }
}

TEST(RocprofRegistrationTest, FreshProcessCases) {
  for (const char* name :
       {"AgentVersion", "AgentQueryFails", "ShortKindTable", "UnknownExcludedName",
        "ForcedRegistrationFails", "Discovery", "Finalize"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(passesInFreshProcess(std::string("DISABLED_RocprofRegistrationChild.") + name));
  }
}

// Children: no fixture start, since starting is what they test.
class DISABLED_RocprofRegistrationChild : public ::testing::Test {
 protected:
  // Starts logging and answers the ERROR records it made.
  std::vector<std::string> start() {
    // Starting is what the child tests; only ERROR entries are answered, and WARNINGs stay in log_
    // for separate checks.
    RocprofLogger::singleton()->startLogging();
    return log_.messages(LoggerOutputType::ERROR);
  }

  CapturingLogObserver log_;
};

TEST_F(DISABLED_RocprofRegistrationChild, InitFailure) {
  // The child runs only under the parent above, which always sets the variable to a valid index.
  const InitFailure& c = kInitFailures[std::atoi(std::getenv(kCaseVariable))];
  rocprofsim::setNullStatusStrings(c.nullStatusText);
  rocprofsim::failCall(c.function, c.nth, ROCPROFILER_STATUS_ERROR);
  const std::string statusText = c.nullStatusText
                                     ? "unknown rocprofiler-sdk error"
                                     : rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR);
  // Exactly two ERRORs: the failed call with its status text and code, then the null-context
  // refusal.
  EXPECT_EQ(start(), (std::vector<std::string>{
                         "RocprofLogger initialization failed: " + std::string(c.callText) +
                             " failed: " + statusText + " (1)",
                         kNullContext}));
  // The utility context is stopped once during the failed initialisation, and the later
  // stopLogging adds no stop call because no context is left.
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_stop_context"), c.utilityContextCreated ? 1u : 0u);
  RocprofLogger::singleton()->stopLogging();
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_stop_context"), c.utilityContextCreated ? 1u : 0u);
  // After a failed start, calls leave no rows.
  call();
  EXPECT_TRUE(RocprofLoggerPeer::take().rows.empty());
}

TEST_F(DISABLED_RocprofRegistrationChild, AgentVersion) {
  // An agent record version of 2 is rejected, and initialisation fails.
  rocprofsim::setAgentRecordVersion(static_cast<rocprofiler_agent_version_t>(2));
  EXPECT_EQ(start(),
            (std::vector<std::string>{
                "RocprofLogger initialization failed: unexpected rocprofiler agent version",
                kNullContext}));
}

TEST_F(DISABLED_RocprofRegistrationChild, AgentQueryFails) {
  // A failed agent query only warns, and logging still starts; with no agents known, the kernel's
  // GPU row gets device -1.
  rocprofsim::failCall("rocprofiler_query_available_agents", 1, ROCPROFILER_STATUS_ERROR);
  EXPECT_TRUE(start().empty());
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{
                "function rocprofiler_query_available_agents( ROCPROFILER_AGENT_INFO_VERSION_0, "
                "iterate_cb, sizeof(rocprofiler_agent_t), &agents) failed with error " +
                std::string(rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR)) + " (1)"});
  rocprofsim::perform(rocprofsim::kHipLaunchKernel, {},
                      {rocprofsim::GpuWork::kernel(0, 0, {1, 1, 1}, {1, 1, 1})});
  RocprofLogger::singleton()->stopLogging();
  const auto taken = RocprofLoggerPeer::take();
  const auto gpu = rocprof_test::rowsOf<rocprofAsyncRow>(taken.rows);
  ASSERT_EQ(gpu.size(), 1u);
  EXPECT_EQ(gpu[0]->device, -1);
}

TEST_F(DISABLED_RocprofRegistrationChild, ShortKindTable) {
  // A kind table of 5 entries makes initialisation fail; only the message prefix is checked.
  rocprofsim::setCallbackKindCount(5);
  const auto errors = start();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("RocprofLogger initialization failed: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], kNullContext);
}

TEST_F(DISABLED_RocprofRegistrationChild, UnknownExcludedName) {
  // Without the name of an excluded operation, start still succeeds, hipGetDevice and
  // hipRuntimeGetVersion leave no rows, and only the traced call's row remains.
  rocprofsim::removeOperationName("hipGetDevicePropertiesR0600");
  EXPECT_TRUE(start().empty());
  call(rocprofsim::kHipGetDevice);
  call(rocprofsim::kHipRuntimeGetVersion);
  const uint64_t traced = call();
  RocprofLogger::singleton()->stopLogging();
  const auto rows = RocprofLoggerPeer::take().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->id, traced);
}

TEST_F(DISABLED_RocprofRegistrationChild, ForcedRegistrationFails) {
  // A failed forced configuration warns with the call text, and then the start is refused for lack
  // of a context.
  rocprofsim::failCall("rocprofiler_force_configure", 1, ROCPROFILER_STATUS_ERROR);
  EXPECT_EQ(start(), std::vector<std::string>{kNullContext});
  EXPECT_EQ(log_.messages(LoggerOutputType::WARNING),
            std::vector<std::string>{
                "function rocprofiler_force_configure(&rocprofiler_configure) failed with error " +
                std::string(rocprofiler_get_status_string(ROCPROFILER_STATUS_ERROR)) + " (1)"});
}

// The SDK finds the tool on its own through the program's exported entry.
TEST_F(DISABLED_RocprofRegistrationChild, Discovery) {
  // With discovery on, the first HIP allocation initialises the SDK, which finds the tool without
  // rocprofiler_force_configure being called.
  rocprofsim::enableDiscovery(true);
  void* memory = nullptr;
  ASSERT_EQ(hipMalloc(&memory, 256), hipSuccess);
  int initialised = 0;
  rocprofiler_is_initialized(&initialised);
  EXPECT_EQ(initialised, 1);
  EXPECT_TRUE(start().empty());
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_force_configure"), 0u);
  EXPECT_NE(call(), 0u);
  ASSERT_EQ(hipFree(memory), hipSuccess);
}

// A process that ends inside the tool's flush (here from the row limit's WARNING for a GPU
// record) finalises the tool on the flushing thread: the finalisation must not wait for the
// lock that thread holds.
TEST_F(RocprofTest, ExitFromInsideAFlushEnds) {
  // The body runs only where inFreshProcess answers true; elsewhere the test returns here.
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  ExitingLogObserver observer("Exceeded max GPU buffer count");
  fillTheLimitWithALaunch(*logger_);
  logger_->stopLogging();
  // Reached only if the refused GPU record's WARNING did not end the process.
  ADD_FAILURE() << "the GPU record was not refused";
}

// The same from the SDK's delivery thread while a stop's flush, holding the tool's handle lock,
// waits for that delivery: the finalisation must wait neither for the lock nor for the delivery
// it runs in.
TEST_F(RocprofTest, ExitFromADeliveryThatAStopWaitsForEnds) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  fillTheLimitWithALaunch(*logger_);
  const uint64_t flushes = rocprofsim::callCount("rocprofiler_flush_buffer");
  // The observer ends the process only once a flush has run after the fill, which means during the
  // stop and on the delivery thread.
  ExitingLogObserver observer("Exceeded max GPU buffer count", [flushes] {
    return rocprofsim::callCount("rocprofiler_flush_buffer") > flushes;
  });
  rocprofsim::setDelivery(rocprofsim::Delivery::kOwnThread);
  logger_->stopLogging();
  ADD_FAILURE() << "the stop did not wait for the delivery";
}

// A process that ends on a runtime row's limit WARNING, inside the HIP call, while a GPU record
// waits to be flushed: the finalisation must not deliver it into the call's locks.
TEST_F(RocprofTest, ExitOnARuntimeRowsLimitWarningEnds) {
  if (!libtessel::test::inFreshProcess(libtessel::test::kChildDeadline)) {
    return;
  }
  ExitingLogObserver observer("Exceeded max GPU buffer count");
  fillTheLimitWithALaunch(*logger_);
  // The limit is already full, so this runtime row is refused inside the HIP call and its WARNING
  // ends the process.
  call();
  ADD_FAILURE() << "the runtime row was not refused";
}

// After the SDK finalises the tool, its handles are forgotten: logging cannot start, and
// stops and flushes leave the SDK alone without a warning.
TEST_F(DISABLED_RocprofRegistrationChild, Finalize) {
  EXPECT_TRUE(start().empty());
  RocprofLogger::singleton()->stopLogging();
  const uint64_t flushes = rocprofsim::callCount("rocprofiler_flush_buffer");
  // Finalisation flushes once, then forgets the handles.
  RocprofLogger::toolFinalize(nullptr);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_flush_buffer"), flushes + 1);
  EXPECT_EQ(start(), std::vector<std::string>{kNullContext});
  const uint64_t stops = rocprofsim::callCount("rocprofiler_stop_context");
  RocprofLogger::singleton()->stopLogging();
  RocprofLogger::singleton()->flushRecords();
  // After finalisation, neither the stop nor flushRecords reaches the SDK, and neither gives a
  // WARNING.
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_flush_buffer"), flushes + 1);
  EXPECT_EQ(rocprofsim::callCount("rocprofiler_stop_context"), stops);
  EXPECT_TRUE(log_.messages(LoggerOutputType::WARNING).empty());
}

}  // namespace
