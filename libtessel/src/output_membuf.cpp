#include "output_membuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

#include "Logger.h"
#include "output_json.h"

namespace libtessel {

namespace {

// A copy of an activity made through the ITraceActivity operations alone, for activities whose
// owner goes away before the trace does. It answers every operation as its source did when it
// was frozen; getMetadataValue knows the top-level keys that the source's metadata visit named.
class FrozenActivity final : public ITraceActivity, private ITypedMetadataVisitor {
 public:
  explicit FrozenActivity(const ITraceActivity& source)
      : deviceId_(source.deviceId()),
        resourceId_(source.resourceId()),
        threadId_(source.getThreadId()),
        timestamp_(source.timestamp()),
        duration_(source.duration()),
        correlationId_(source.correlationId()),
        flowType_(source.flowType()),
        flowId_(source.flowId()),
        flowStart_(source.flowStart()),
        type_(source.type()),
        name_(source.name()),
        metadataJson_(source.metadataJson()),
        counters_(source.counterValues()) {
    source.visitTypedMetadata(*this);
    for (const Entry& e : entries_) {
      if (e.depth == 0 && e.kind == Entry::Kind::kValue) {
        metadataValues_.try_emplace(e.key, source.getMetadataValue(e.key));
      }
    }
  }

  void setLinked(const ITraceActivity* linked) { linked_ = linked; }
  void setSpan(const TraceSpan* span) { span_ = span; }

  int64_t deviceId() const override { return deviceId_; }
  int64_t resourceId() const override { return resourceId_; }
  int32_t getThreadId() const override { return threadId_; }
  int64_t timestamp() const override { return timestamp_; }
  int64_t duration() const override { return duration_; }
  int64_t correlationId() const override { return correlationId_; }
  int32_t flowType() const override { return flowType_; }
  int64_t flowId() const override { return flowId_; }
  bool flowStart() const override { return flowStart_; }
  ActivityType type() const override { return type_; }
  std::string name() const override { return name_; }
  const ITraceActivity* linkedActivity() const override { return linked_; }
  const TraceSpan* traceSpan() const override { return span_; }
  void log(ActivityLogger& logger) const override { logger.handleActivity(*this); }
  std::string metadataJson() const override { return metadataJson_; }
  std::string getMetadataValue(const std::string& key) const override {
    const auto it = metadataValues_.find(key);
    return it == metadataValues_.end() ? std::string() : it->second;
  }
  const std::vector<std::pair<std::string, double>>& counterValues() const override {
    return counters_;
  }

  void visitTypedMetadata(ITypedMetadataVisitor& visitor) const override {
    for (const Entry& e : entries_) {
      switch (e.kind) {
        case Entry::Kind::kBeginDict:
          visitor.beginDict(e.key);
          break;
        case Entry::Kind::kEndDict:
          visitor.endDict();
          break;
        case Entry::Kind::kUnsupported:
          visitor.visitUnsupported(e.key);
          break;
        case Entry::Kind::kValue:
          std::visit(
              [&visitor, &e](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                  visitor.visitValue(MetadataField<std::string>{e.key}, std::string_view(v));
                } else {
                  visitor.visitValue(MetadataField<T>{e.key}, v);
                }
              },
              e.value);
          break;
      }
    }
  }

 private:
  // One call of the source's metadata visit, replayed in order.
  struct Entry {
    enum class Kind : uint8_t { kBeginDict, kEndDict, kUnsupported, kValue };
    Kind kind;
    int depth;  // nesting level: 0 outside every dict
    std::string key;
    MetadataValue value;
  };

  void beginDict(std::string_view key) override {
    entries_.push_back({Entry::Kind::kBeginDict, depth_++, std::string(key), {}});
  }
  void endDict() override { entries_.push_back({Entry::Kind::kEndDict, --depth_, {}, {}}); }
  void visitUnsupported(std::string_view key) override {
    entries_.push_back({Entry::Kind::kUnsupported, depth_, std::string(key), {}});
  }
  template <typename T>
  void record(std::string_view key, T value) {
    entries_.push_back({Entry::Kind::kValue, depth_, std::string(key), MetadataValue(value)});
  }
  void visitValue(const MetadataField<int64_t>& f, int64_t v) override { record(f.name, v); }
  void visitValue(const MetadataField<double>& f, double v) override { record(f.name, v); }
  void visitValue(const MetadataField<bool>& f, bool v) override { record(f.name, v); }
  void visitValue(const MetadataField<std::string>& f, std::string_view v) override {
    record(f.name, std::string(v));
  }
  void visitValue(const MetadataField<std::vector<int64_t>>& f,
                  const std::vector<int64_t>& v) override {
    record(f.name, v);
  }
  void visitValue(const MetadataField<std::vector<std::string>>& f,
                  const std::vector<std::string>& v) override {
    record(f.name, v);
  }
  void visitValue(const MetadataField<RawJson>& f, const RawJson& v) override { record(f.name, v); }
  void visitValue(const MetadataField<uint64_t>& f, uint64_t v) override { record(f.name, v); }
  void visitValue(const MetadataField<NestedIntList>& f, const NestedIntList& v) override {
    record(f.name, v);
  }

  int64_t deviceId_;
  int64_t resourceId_;
  int32_t threadId_;
  int64_t timestamp_;
  int64_t duration_;
  int64_t correlationId_;
  int32_t flowType_;
  int64_t flowId_;
  bool flowStart_;
  ActivityType type_;
  std::string name_;
  std::string metadataJson_;
  std::vector<std::pair<std::string, double>> counters_;
  std::vector<Entry> entries_;
  int depth_ = 0;  // only while the source is visited
  std::unordered_map<std::string, std::string> metadataValues_;
  const ITraceActivity* linked_ = nullptr;
  const TraceSpan* span_ = nullptr;
};

}  // namespace

MemoryTraceLogger::MemoryTraceLogger(const Config& config) : config_(config.clone()) {
  activities_.reserve(kReservedActivities);
}

MemoryTraceLogger::~MemoryTraceLogger() = default;

void MemoryTraceLogger::handleDeviceInfo(const DeviceInfo& info, int64_t time) {
  deviceInfos_.emplace_back(info, time);
}

void MemoryTraceLogger::handleResourceInfo(const ResourceInfo& info, int64_t time) {
  resourceInfos_.emplace_back(info, time);
}

void MemoryTraceLogger::handleActivity(const ITraceActivity& activity) {
  activities_.push_back(&activity);
}

void MemoryTraceLogger::handleGenericActivity(const GenericTraceActivity& activity) {
  ownedCopies_.push_back(std::make_unique<GenericTraceActivity>(activity));
  copySources_.push_back(&activity);
  activities_.push_back(ownedCopies_.back().get());
}

void MemoryTraceLogger::handleTraceStart(
    const std::unordered_map<std::string, std::string>& metadata,
    const std::string& deviceProperties) {
  metadata_ = metadata;
  deviceProperties_ = deviceProperties;
}

void MemoryTraceLogger::finalizeMemoryTrace(const std::string& /*path*/, const Config& /*config*/) {
  LOG(INFO) << "finalizeMemoryTrace not implemented for MemLogger";
}

void MemoryTraceLogger::finalizeTrace(const Config& /*config*/,
                                      std::unique_ptr<ActivityBuffers> buffers, int64_t endTime) {
  buffers_ = std::move(buffers);
  endTime_ = endTime;
  adoptForeignActivities();
}

namespace {

// Finds logged activities in a list that owns them. An owner's activities are logged in its
// list's order, some skipped, so the next match lies a little ahead of the last one.
class OwnerCursor {
 public:
  explicit OwnerCursor(std::vector<const ITraceActivity*> owned) : owned_(std::move(owned)) {}

  bool take(const ITraceActivity* activity) {
    const size_t end = std::min(owned_.size(), next_ + kLookahead);
    for (size_t i = next_; i < end; ++i) {
      if (owned_[i] == activity) {
        next_ = i + 1;
        return true;
      }
    }
    return false;
  }

  const std::vector<const ITraceActivity*>& owned() const { return owned_; }

 private:
  static constexpr size_t kLookahead = 64;

  std::vector<const ITraceActivity*> owned_;
  size_t next_ = 0;
};

template <typename Owners>
void appendPointers(std::vector<const ITraceActivity*>& out, const Owners& owners) {
  out.reserve(out.size() + owners.size());
  for (const auto& owner : owners) {
    out.push_back(owner.get());
  }
}

}  // namespace

// The core resets its per-trace state, child sessions included, right after this trace is
// finalised. Whatever is listed or linked here and is owned neither by the buffers nor by this
// logger is frozen now, while its owner still exists; so are spans outside the buffers.
class MemoryTraceLogger::Adopter {
 public:
  explicit Adopter(MemoryTraceLogger& trace) : trace_(trace) {
    std::vector<const ITraceActivity*> cpu;
    std::vector<const ITraceActivity*> gpu;
    if (trace.buffers_ != nullptr) {
      for (const auto& buffer : trace.buffers_->cpuBuffers) {
        if (buffer != nullptr) {
          bufferSpans_.push_back(&buffer->span);
          appendPointers(cpu, buffer->activities);
        }
      }
      appendPointers(gpu, trace.buffers_->gpuActivities);
    }
    std::vector<const ITraceActivity*> copies;
    appendPointers(copies, trace.ownedCopies_);
    cursors_.emplace_back(std::move(cpu));
    cursors_.emplace_back(std::move(gpu));
    cursors_.emplace_back(std::move(copies));
    std::sort(bufferSpans_.begin(), bufferSpans_.end());
    // A generic activity that was copied stands for itself through its copy.
    for (size_t i = 0; i < trace.ownedCopies_.size(); ++i) {
      kept_.try_emplace(trace.copySources_[i], trace.ownedCopies_[i].get());
    }
  }

  // A listed activity: found in order in its owner's list, else looked up.
  const ITraceActivity* keepListed(const ITraceActivity* activity) {
    // Activities come in runs of one owner: its cursor is asked first.
    if (cursors_[lastOwner_].take(activity)) {
      return activity;
    }
    for (size_t i = 0; i < cursors_.size(); ++i) {
      if (i != lastOwner_ && cursors_[i].take(activity)) {
        lastOwner_ = i;
        return activity;
      }
    }
    return keep(activity);
  }

  const ITraceActivity* keep(const ITraceActivity* activity) {
    if (activity == nullptr || isOwned(activity)) {
      return activity;
    }
    if (const auto it = kept_.find(activity); it != kept_.end()) {
      return it->second;
    }
    auto frozen = std::make_unique<FrozenActivity>(*activity);
    FrozenActivity* raw = frozen.get();
    trace_.frozen_.push_back(std::move(frozen));
    kept_.emplace(activity, raw);  // before the links: they may lead back here
    raw->setLinked(keep(activity->linkedActivity()));
    raw->setSpan(keepSpan(activity->traceSpan()));
    return raw;
  }

  const TraceSpan* keepSpan(const TraceSpan* span) {
    if (span == nullptr || std::binary_search(bufferSpans_.begin(), bufferSpans_.end(), span)) {
      return span;
    }
    auto [it, added] = keptSpans_.try_emplace(span, nullptr);
    if (added) {
      it->second = &trace_.ownedSpans_.emplace_back(*span);
    }
    return it->second;
  }

 private:
  // Sorts every owned activity on the first lookup that the cursors could not answer.
  bool isOwned(const ITraceActivity* activity) {
    if (sortedOwned_.empty()) {
      for (const OwnerCursor& cursor : cursors_) {
        sortedOwned_.insert(sortedOwned_.end(), cursor.owned().begin(), cursor.owned().end());
      }
      std::sort(sortedOwned_.begin(), sortedOwned_.end());
    }
    return std::binary_search(sortedOwned_.begin(), sortedOwned_.end(), activity);
  }

  MemoryTraceLogger& trace_;
  std::vector<OwnerCursor> cursors_;  // CPU buffers, GPU activities, copies
  size_t lastOwner_ = 0;
  std::vector<const ITraceActivity*> sortedOwned_;
  std::vector<const TraceSpan*> bufferSpans_;
  std::unordered_map<const TraceSpan*, const TraceSpan*> keptSpans_;
  std::unordered_map<const ITraceActivity*, const ITraceActivity*> kept_;
};

void MemoryTraceLogger::adoptForeignActivities() {
  Adopter adopter(*this);
  for (const ITraceActivity*& activity : activities_) {
    activity = adopter.keepListed(activity);
  }
  for (const auto& copy : ownedCopies_) {
    copy->linked = adopter.keep(copy->linked);
    copy->span = adopter.keepSpan(copy->span);
  }
}

void MemoryTraceLogger::log(ActivityLogger& logger) const {
  logger.handleTraceStart(metadata_, deviceProperties_);
  for (const auto& [info, time] : deviceInfos_) {
    logger.handleDeviceInfo(info, time);
  }
  for (const auto& [info, time] : resourceInfos_) {
    logger.handleResourceInfo(info, time);
  }
  for (const ITraceActivity* activity : activities_) {
    activity->log(logger);
  }
  // No buffers when post-processing found nothing to process: then there are no CPU spans.
  if (buffers_ != nullptr) {
    for (const auto& buffer : buffers_->cpuBuffers) {
      if (buffer != nullptr) {
        logger.handleTraceSpan(buffer->span);
      }
    }
  }
  logger.finalizeTrace(*config_, nullptr, endTime_);
}

void ActivityTrace::save(const std::string& url) {
  // The system would read the path only up to the NUL and write somewhere else.
  if (url.find('\0') != std::string::npos) {
    throw std::invalid_argument(fmt::format(
        "Cannot save a trace to '{}': the path holds a NUL byte", escapeControlChars(url)));
  }
  const std::string fullUrl = url.find("://") == std::string::npos ? "file://" + url : url;
  std::shared_ptr<ActivityLogger> writer = factory_.makeLogger(fullUrl);
  memoryTrace_->setSaveWriter(writer);
  memoryTrace_->log(*writer);
  if (const std::error_code error = writer->writeError()) {
    // The process is exiting, on another thread: its clean-up removed or refused the file and
    // named the trace. The caller goes with the process; an exception would only abort it.
    if (error == std::errc::operation_canceled) {
      return;
    }
    std::string text = fmt::format("Failed to save trace to '{}'", url);
    if (const auto* file = dynamic_cast<const ChromeTraceLogger*>(writer.get());
        file != nullptr && !file->refusal().empty()) {
      text += fmt::format(": {}", file->refusal());
    }
    throw std::system_error(error, text);
  }
}

}  // namespace libtessel
