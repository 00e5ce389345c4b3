/*
 * Records everything one rocprofiler-sdk context reports, so simulator tests can check it later.
 * The constructor sets up HIP API, kernel-dispatch-enqueue and kernel-symbol callbacks plus one
 * buffer for dispatch and memory-copy records, then may start the context. Each static callback
 * gets its SdkRecorder through the `self` pointer, builds its event without the lock, and takes
 * `mutex_` only to append it. The accessors return copies taken under the same lock, so tests can
 * read while callbacks are still arriving on other threads.
 */
#include "SdkRecorder.h"

#include <gtest/gtest.h>
#include <sim/rocprofiler_control.h>

#include <cstring>
#include <string_view>

namespace rocprofsim::test {

// All services and the buffer are configured before the context is started. Each step uses
// EXPECT_EQ, which is non-fatal, so a failed call is reported and the remaining setup still runs.
SdkRecorder::SdkRecorder(std::vector<rocprofiler_tracing_operation_t> apiOps, bool start) {
  EXPECT_EQ(rocprofiler_create_context(&context_), ROCPROFILER_STATUS_SUCCESS);
  EXPECT_EQ(rocprofiler_configure_callback_tracing_service(
                context_, ROCPROFILER_CALLBACK_TRACING_HIP_RUNTIME_API, apiOps.data(),
                apiOps.size(), &SdkRecorder::onApi, this),
            ROCPROFILER_STATUS_SUCCESS);
  const rocprofiler_tracing_operation_t enqueue = ROCPROFILER_KERNEL_DISPATCH_ENQUEUE;
  EXPECT_EQ(rocprofiler_configure_callback_tracing_service(
                context_, ROCPROFILER_CALLBACK_TRACING_KERNEL_DISPATCH, &enqueue, 1,
                &SdkRecorder::onDispatch, this),
            ROCPROFILER_STATUS_SUCCESS);
  const rocprofiler_tracing_operation_t symbol =
      ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER;
  EXPECT_EQ(rocprofiler_configure_callback_tracing_service(
                context_, ROCPROFILER_CALLBACK_TRACING_CODE_OBJECT, &symbol, 1,
                &SdkRecorder::onCodeObject, this),
            ROCPROFILER_STATUS_SUCCESS);
  // LOSSLESS buffer policy, with onBuffer receiving each flush of the buffer.
  EXPECT_EQ(
      rocprofiler_create_buffer(context_, 0x40000, 0x20000, ROCPROFILER_BUFFER_POLICY_LOSSLESS,
                                &SdkRecorder::onBuffer, this, &buffer_),
      ROCPROFILER_STATUS_SUCCESS);
  for (const auto kind :
       {ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH, ROCPROFILER_BUFFER_TRACING_MEMORY_COPY}) {
    // A null operation list of length 0 asks for every operation of the kind.
    EXPECT_EQ(rocprofiler_configure_buffer_tracing_service(context_, kind, nullptr, 0, buffer_),
              ROCPROFILER_STATUS_SUCCESS);
  }
  // With `start` false the context stays stopped; a test can start it later through context().
  if (start) {
    EXPECT_EQ(rocprofiler_start_context(context_), ROCPROFILER_STATUS_SUCCESS);
  }
}

void SdkRecorder::onApi(rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t* user,
                        void* self) {
  auto* recorder = static_cast<SdkRecorder*>(self);
  // The payload's return value is read in both phases. `userData` is the value as found on
  // arrival, before enter overwrites it below. `time` is filled in on the next line.
  ApiEvent event{record.phase,
                 record.operation,
                 record.correlation_id.internal,
                 record.thread_id,
                 user->value,
                 0,
                 static_cast<const rocprofiler_callback_tracing_hip_api_data_t*>(record.payload)
                     ->retval.hipError_t_retval,
                 {}};
  rocprofiler_get_timestamp(&event.time);
  if (record.phase == ROCPROFILER_CALLBACK_PHASE_ENTER) {
    // What enter leaves here, exit must find.
    user->value = record.correlation_id.internal * 10 + 7;
  } else {
    // Enter events keep an empty `args`. On exit, each argument is stored by name as its text plus
    // raw value bytes. The `1` is the pointer-dereference depth handed to the SDK, and returning 0
    // continues the iteration.
    rocprofiler_iterate_callback_tracing_kind_operation_args(
        record,
        [](rocprofiler_callback_tracing_kind_t, rocprofiler_tracing_operation_t, uint32_t,
           const void* const value, int32_t, const char* type, const char* name, const char* text,
           int32_t, void* data) -> int {
          // Read no further than the value: 32-bit types are 4 bytes.
          const std::string_view t = type;
          // Any other type copies a full 8 bytes. Because `bytes` starts at 0, the unused upper
          // bytes of a narrow value stay zero.
          const bool narrow = t == "int" || t == "unsigned int" || t == "hipMemcpyKind";
          std::uint64_t bytes = 0;
          std::memcpy(&bytes, value, narrow ? 4 : sizeof(bytes));
          (*static_cast<decltype(ApiEvent::args)*>(data))[name] = {text, bytes};
          return 0;
        },
        1, &event.args);
  }
  std::lock_guard<std::mutex> lock(recorder->mutex_);
  recorder->api_.push_back(std::move(event));
}

void SdkRecorder::onDispatch(rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t*,
                             void* self) {
  auto* recorder = static_cast<SdkRecorder*>(self);
  const auto* payload =
      static_cast<const rocprofiler_callback_tracing_kernel_dispatch_data_t*>(record.payload);
  // Takes a snapshot of the simulator's pending-record count at enqueue, so tests can relate the
  // callback to later buffer delivery.
  const DispatchEvent event{record.correlation_id.internal, payload->dispatch_info.dispatch_id,
                            counters().recordsPending};
  std::lock_guard<std::mutex> lock(recorder->mutex_);
  recorder->dispatches_.push_back(event);
}

void SdkRecorder::onCodeObject(rocprofiler_callback_tracing_record_t record,
                               rocprofiler_user_data_t*, void* self) {
  auto* recorder = static_cast<SdkRecorder*>(self);
  // Only the load phase of kernel-symbol registration is expected. Any other record fails the test
  // and is not stored.
  if (record.operation != ROCPROFILER_CODE_OBJECT_DEVICE_KERNEL_SYMBOL_REGISTER ||
      record.phase != ROCPROFILER_CALLBACK_PHASE_LOAD) {
    ADD_FAILURE() << "unexpected code-object record";
    return;
  }
  const auto* payload =
      static_cast<const rocprofiler_callback_tracing_code_object_kernel_symbol_register_data_t*>(
          record.payload);
  std::lock_guard<std::mutex> lock(recorder->mutex_);
  // Keyed by kernel id, so a repeated id replaces the earlier name.
  recorder->kernels_[payload->kernel_id] = payload->kernel_name;
}

void SdkRecorder::onBuffer(rocprofiler_context_id_t, rocprofiler_buffer_id_t,
                           rocprofiler_record_header_t** headers, size_t count, void* self,
                           uint64_t) {
  auto* recorder = static_cast<SdkRecorder*>(self);
  // The batch is built before taking the lock, so the mutex is held only for the append. Records
  // keep their delivery order.
  std::vector<BufferRecord> batch;
  for (size_t i = 0; i < count; ++i) {
    const rocprofiler_record_header_t& header = *headers[i];
    EXPECT_EQ(header.category, ROCPROFILER_BUFFER_CATEGORY_TRACING);
    BufferRecord out{};
    out.kind = header.kind;
    // Records which thread ran the flush, so tests can check where buffers are delivered.
    out.deliveryThread = currentThreadId();
    if (header.kind == ROCPROFILER_BUFFER_TRACING_KERNEL_DISPATCH) {
      const auto& r =
          *static_cast<const rocprofiler_buffer_tracing_kernel_dispatch_record_t*>(header.payload);
      out.op = r.operation;
      out.correlation = r.correlation_id.internal;
      out.begin = r.start_timestamp;
      out.end = r.end_timestamp;
      out.agent = r.dispatch_info.agent_id.handle;
      out.queue = r.dispatch_info.queue_id.handle;
      out.kernelId = r.dispatch_info.kernel_id;
      out.dispatchId = r.dispatch_info.dispatch_id;
      out.grid = r.dispatch_info.grid_size;
      out.workgroup = r.dispatch_info.workgroup_size;
    } else if (header.kind == ROCPROFILER_BUFFER_TRACING_MEMORY_COPY) {
      const auto& r =
          *static_cast<const rocprofiler_buffer_tracing_memory_copy_record_t*>(header.payload);
      out.op = r.operation;
      out.correlation = r.correlation_id.internal;
      out.begin = r.start_timestamp;
      out.end = r.end_timestamp;
      // For copies `agent` holds the destination, matching the field's comment.
      out.agent = r.dst_agent_id.handle;
      out.srcAgent = r.src_agent_id.handle;
      out.bytes = r.bytes;
    } else {
      // The record is still appended, with only `kind` and `deliveryThread` set and the rest zero.
      ADD_FAILURE() << "unexpected buffer record kind " << header.kind;
    }
    batch.push_back(out);
  }
  std::lock_guard<std::mutex> lock(recorder->mutex_);
  recorder->records_.insert(recorder->records_.end(), batch.begin(), batch.end());
}

// Returns a copy taken under the lock, so the caller's vector never changes under it. The other
// three accessors work the same way.
std::vector<ApiEvent> SdkRecorder::api() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return api_;
}

std::vector<DispatchEvent> SdkRecorder::dispatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatches_;
}

std::vector<BufferRecord> SdkRecorder::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::map<std::uint64_t, std::string> SdkRecorder::kernels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kernels_;
}

}  // namespace rocprofsim::test
