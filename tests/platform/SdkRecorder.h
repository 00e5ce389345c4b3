// A minimal tool for the simulator tests: one context with the HIP API, dispatch and
// code-object callbacks and a buffer for dispatch and copy records; it keeps everything it
// receives.
//
// Created per test after rocprofsim::reset() (which destroys its context). Callbacks may
// arrive on any thread; read the lists through the accessors, which lock.
#pragma once

#include <rocprofiler-sdk/rocprofiler.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rocprofsim::test {

struct ApiEvent {
  rocprofiler_callback_phase_t phase;
  int op;
  std::uint64_t correlation;
  std::uint64_t threadId;
  std::uint64_t userData;  // as found on arrival
  rocprofiler_timestamp_t time;
  int result;  // the payload's return value
  // Exit only: argument name -> (text, first 8 bytes of the value).
  std::map<std::string, std::pair<std::string, std::uint64_t>> args;
};

struct DispatchEvent {
  std::uint64_t correlation;
  std::uint64_t dispatchId;
  std::uint64_t pendingAtEnqueue;  // records waiting when the callback ran
};

struct BufferRecord {
  std::uint32_t kind;
  int op;
  std::uint64_t correlation;
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t agent;  // dispatches: the agent; copies: the destination
  std::uint64_t srcAgent;
  std::uint64_t queue;
  std::uint64_t kernelId;
  std::uint64_t dispatchId;
  rocprofiler_dim3_t grid;
  rocprofiler_dim3_t workgroup;
  std::uint64_t bytes;
  std::uint64_t deliveryThread;
};

inline std::uint64_t currentThreadId() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

class SdkRecorder {
 public:
  // Creates and starts the context; `apiOps` empty traces every HIP operation.
  explicit SdkRecorder(std::vector<rocprofiler_tracing_operation_t> apiOps = {}, bool start = true);

  rocprofiler_context_id_t context() const { return context_; }
  rocprofiler_buffer_id_t buffer() const { return buffer_; }

  std::vector<ApiEvent> api() const;
  std::vector<DispatchEvent> dispatches() const;
  std::vector<BufferRecord> records() const;
  std::map<std::uint64_t, std::string> kernels() const;

 private:
  static void onApi(rocprofiler_callback_tracing_record_t record, rocprofiler_user_data_t* user,
                    void* self);
  static void onDispatch(rocprofiler_callback_tracing_record_t record,
                         rocprofiler_user_data_t* user, void* self);
  static void onCodeObject(rocprofiler_callback_tracing_record_t record,
                           rocprofiler_user_data_t* user, void* self);
  static void onBuffer(rocprofiler_context_id_t context, rocprofiler_buffer_id_t buffer,
                       rocprofiler_record_header_t** headers, size_t count, void* self,
                       uint64_t drops);

  rocprofiler_context_id_t context_{};
  rocprofiler_buffer_id_t buffer_{};
  mutable std::mutex mutex_;
  std::vector<ApiEvent> api_;                     // guarded by mutex_
  std::vector<DispatchEvent> dispatches_;         // guarded by mutex_
  std::vector<BufferRecord> records_;             // guarded by mutex_
  std::map<std::uint64_t, std::string> kernels_;  // guarded by mutex_
};

}  // namespace rocprofsim::test
