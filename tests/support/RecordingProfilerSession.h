// A configurable child profiler and its sessions, recording every call they receive.
//
// RecordingProfiler hands out, per configure, either a RecordingProfilerSession (overrides
// every operation), a PureOnlyProfilerSession (overrides only the operations without a
// default, so the interface defaults run), or no session. Each session writes into a
// SessionRecord that the test keeps through the profiler's ProfilerRecord, so what a session
// saw stays readable after the profiler core destroyed it. What sessions return comes from a
// SessionScript. Records are locked: correlation ids and toggles may arrive from several
// threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libtessel/ActivityLogger.h"
#include "libtessel/CpuTraceBuffer.h"
#include "libtessel/DeviceInfo.h"
#include "libtessel/IActivityProfiler.h"
#include "libtessel/ITraceActivity.h"

namespace libtessel::test {

// What a session returns to the core.
struct SessionScript {
  std::optional<DeviceInfo> deviceInfo;  // none: getDeviceInfo returns null
  std::vector<ResourceInfo> resourceInfos;
  std::function<std::unique_ptr<CpuTraceBuffer>()> traceBuffer;  // unset: null buffer
  // Run by processTrace to write the session's activities; unset writes nothing.
  std::function<void(ActivityLogger&, const std::function<const ITraceActivity*(int)>&)>
      writeActivities;
  std::string deviceProperties;
  std::unordered_map<std::string, std::string> metadata;
};

// Everything one session was asked, in order. Shared by the test and the session.
class SessionRecord {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void addCorrelationId(uint64_t id, bool user) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(user ? "pushUserCorrelationId" : "pushCorrelationId");
    (user ? userCorrelationIds_ : correlationIds_).push_back(id);
  }
  void addToggle(bool enable) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("toggleCollectionDynamic");
    toggles_.push_back(enable);
  }
  void addWindow(std::function<const ITraceActivity*(int)> cpuActivity, int64_t start,
                 int64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("processTrace(4)");
    cpuActivity_ = std::move(cpuActivity);
    window_ = {start, end};
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<uint64_t> correlationIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return correlationIds_;
  }
  std::vector<uint64_t> userCorrelationIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return userCorrelationIds_;
  }
  std::vector<bool> toggles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toggles_;
  }
  // The capture window that the four-argument processTrace received.
  std::pair<int64_t, int64_t> window() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
  }
  // The core's CPU-activity lookup as handed to processTrace; valid only during that call.
  std::function<const ITraceActivity*(int)> cpuActivity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cpuActivity_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;                         // guarded by mutex_
  std::vector<uint64_t> correlationIds_;                   // guarded by mutex_
  std::vector<uint64_t> userCorrelationIds_;               // guarded by mutex_
  std::vector<bool> toggles_;                              // guarded by mutex_
  std::pair<int64_t, int64_t> window_{0, 0};               // guarded by mutex_
  std::function<const ITraceActivity*(int)> cpuActivity_;  // guarded by mutex_
};

namespace detail {

// The operations without a default, shared by both session kinds.
class ScriptedSession : public IActivityProfilerSession {
 public:
  ScriptedSession(SessionScript script, std::shared_ptr<SessionRecord> record)
      : script_(std::move(script)), record_(std::move(record)) {}
  ~ScriptedSession() override { record_->add("~session"); }

  void start() override { record_->add("start"); }
  void stop() override { record_->add("stop"); }
  void processTrace(ActivityLogger& logger) override {
    record_->add("processTrace(1)");
    writeActivities(logger, nullptr);
  }
  std::unique_ptr<DeviceInfo> getDeviceInfo() override {
    record_->add("getDeviceInfo");
    return script_.deviceInfo ? std::make_unique<DeviceInfo>(*script_.deviceInfo) : nullptr;
  }
  std::vector<ResourceInfo> getResourceInfos() override {
    record_->add("getResourceInfos");
    return script_.resourceInfos;
  }
  std::unique_ptr<CpuTraceBuffer> getTraceBuffer() override {
    record_->add("getTraceBuffer");
    return script_.traceBuffer ? script_.traceBuffer() : nullptr;
  }

 protected:
  void writeActivities(ActivityLogger& logger,
                       const std::function<const ITraceActivity*(int)>& cpuActivity) {
    if (script_.writeActivities) {
      script_.writeActivities(logger, cpuActivity);
    }
  }

  SessionScript script_;
  std::shared_ptr<SessionRecord> record_;
};

}  // namespace detail

// Overrides every operation and records each call.
class RecordingProfilerSession : public detail::ScriptedSession {
 public:
  using ScriptedSession::processTrace;
  using ScriptedSession::ScriptedSession;

  void reservedSlot() override { record_->add("reservedSlot"); }
  void processTrace(ActivityLogger& logger, std::function<const ITraceActivity*(int)> cpuActivity,
                    int64_t startTime, int64_t endTime) override {
    record_->addWindow(cpuActivity, startTime, endTime);
    writeActivities(logger, cpuActivity);
  }
  void pushCorrelationId(uint64_t id) override { record_->addCorrelationId(id, false); }
  void popCorrelationId() override { record_->add("popCorrelationId"); }
  void pushUserCorrelationId(uint64_t id) override { record_->addCorrelationId(id, true); }
  void popUserCorrelationId() override { record_->add("popUserCorrelationId"); }
  void toggleCollectionDynamic(bool enable) override { record_->addToggle(enable); }
  std::string getDeviceProperties() override {
    record_->add("getDeviceProperties");
    return script_.deviceProperties;
  }
  std::unordered_map<std::string, std::string> getMetadata() override {
    record_->add("getMetadata");
    return script_.metadata;
  }
};

// Overrides only the operations without a default; the interface's defaults run for the rest.
class PureOnlyProfilerSession : public detail::ScriptedSession {
 public:
  using ScriptedSession::ScriptedSession;
};

// Everything a RecordingProfiler was asked, and the records of the sessions it made.
class ProfilerRecord {
 public:
  struct Configure {
    bool withWindow;  // the four-argument form
    int64_t startTimeMs;
    int64_t durationMs;
    std::set<ActivityType> activityTypes;
    const Config* config;
  };

  void add(Configure call, std::shared_ptr<SessionRecord> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    configures_.push_back(std::move(call));
    if (session) {
      sessions_.push_back(std::move(session));
    }
  }
  std::vector<Configure> configures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configures_;
  }
  // One record per session handed out, in order.
  std::vector<std::shared_ptr<SessionRecord>> sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Configure> configures_;                     // guarded by mutex_
  std::vector<std::shared_ptr<SessionRecord>> sessions_;  // guarded by mutex_
};

class RecordingProfiler : public IActivityProfiler {
 public:
  enum class SessionKind { kRecording, kPureOnly, kNone };

  RecordingProfiler(std::string name, std::set<ActivityType> available,
                    SessionKind kind = SessionKind::kRecording, SessionScript script = {})
      : name_(std::move(name)),
        available_(std::move(available)),
        kind_(kind),
        script_(std::move(script)),
        record_(std::make_shared<ProfilerRecord>()) {}

  const std::string& name() const override { return name_; }
  const std::set<ActivityType>& availableActivities() const override { return available_; }
  std::unique_ptr<IActivityProfilerSession> configure(const std::set<ActivityType>& types,
                                                      const Config& config) override {
    return makeSession({false, 0, 0, types, &config});
  }
  std::unique_ptr<IActivityProfilerSession> configure(int64_t startTimeMs, int64_t durationMs,
                                                      const std::set<ActivityType>& types,
                                                      const Config& config) override {
    return makeSession({true, startTimeMs, durationMs, types, &config});
  }

  // Stays valid after the core destroyed this profiler.
  std::shared_ptr<ProfilerRecord> record() const { return record_; }

 private:
  std::unique_ptr<IActivityProfilerSession> makeSession(ProfilerRecord::Configure call) {
    if (kind_ == SessionKind::kNone) {
      record_->add(std::move(call), nullptr);
      return nullptr;
    }
    auto session = std::make_shared<SessionRecord>();
    record_->add(std::move(call), session);
    if (kind_ == SessionKind::kPureOnly) {
      return std::make_unique<PureOnlyProfilerSession>(script_, session);
    }
    return std::make_unique<RecordingProfilerSession>(script_, session);
  }

  const std::string name_;
  const std::set<ActivityType> available_;
  const SessionKind kind_;
  const SessionScript script_;
  const std::shared_ptr<ProfilerRecord> record_;
};

}  // namespace libtessel::test
