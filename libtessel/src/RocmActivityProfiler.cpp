/*
 * Turns the core profiler's GPU hooks into calls on the rocprofiler-sdk facade and turns the
 * facade's rows into trace activities. The first enableGpuTracing checks once for a GPU and either
 * records the software versions or switches the core to CPU-only. setMaxGpuBufferSize saves the
 * request's tracer settings under settingsMutex_. The enable and disable hooks read them from
 * there, so the toggle path never touches config_. In post-processing, processGpuActivities has
 * the facade call back per row and per correlation pair: rows become RuntimeActivity or
 * GpuActivity objects in the trace buffers, and pairs fill the CPU and user correlation maps.
 */
#include "RocmActivityProfiler.h"

#include <fmt/format.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <string>
#include <utility>

#include "Logger.h"
#include "RocprofActivity.h"
#include "RocprofActivityStorage.h"
#include "RocprofLogger.h"

namespace libtessel {

namespace {

// A null error text falls back to a fixed phrase, and the numeric status is always printed.
void warnFailedHipCall(const char* call, hipError_t status) {
  const char* text = hipGetErrorString(status);
  LOG(WARNING) << fmt::format("function {} failed with error {} ({})", call,
                              text != nullptr ? text : "unknown HIP error",
                              static_cast<int>(status));
}

// Any flow type other than USER, including ones added later, maps to the facade's DEFAULT stack.
RocprofActivityApi::CorrelationFlowType flowOf(CorrelationFlowType type) {
  return type == CorrelationFlowType::USER ? RocprofActivityApi::CorrelationFlowType::USER
                                           : RocprofActivityApi::CorrelationFlowType::DEFAULT;
}

}  // namespace

RocmActivityProfiler::RocmActivityProfiler(RocprofActivityApi& api, bool cpuOnly)
    : GenericActivityProfiler(cpuOnly), api_(api) {}

RocmActivityProfiler::~RocmActivityProfiler() = default;

bool RocmActivityProfiler::isGpuCollectionStopped() const { return api_.gpuCollectionStopped(); }

// The buffer size always reaches the facade. Without a config or derived config, the settings from
// the previous request stay as they were.
void RocmActivityProfiler::setMaxGpuBufferSize(int64_t bytes) {
  api_.setMaxBufferSize(bytes);
  if (config_ == nullptr || derivedConfig_ == nullptr) {
    return;
  }
  // The settings are built before the lock so that settingsMutex_ is held only for the move.
  TracingSettings settings;
  settings.maxEvents = static_cast<uint32_t>(config_->maxGpuEvents());
  settings.perThreadBuffers = config_->rocprofPerThreadBufferEnabled();
  settings.dispatchRecordWait = config_->rocprofDispatchRecordWait();
  settings.activityTypes = derivedConfig_->activityTypes();
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(settings);
}

void RocmActivityProfiler::enableGpuTracing() {
  // The check runs once per profiler. Losing the GPU sets cpuOnly_ for good, and later requests
  // skip straight to the early return below.
  std::call_once(gpuInitOnce_, [this] {
    gpuAvailable_ = api_.isAvailable();
    if (gpuAvailable_) {
      recordGpuVersions();
    } else {
      cpuOnly_ = true;
      VLOG(0) << "ROCm unavailable; continuing with CPU-only profiling";
    }
  });
  if (!gpuAvailable_) {
    // Collection is turned off on every request without a GPU, not just the first.
    collectionEnabled_ = false;
    return;
  }
  // The settings are copied out under the lock so the facade calls below run without holding
  // settingsMutex_.
  TracingSettings settings;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    settings = settings_;
  }
  api_.setMaxEvents(settings.maxEvents);
  api_.setPerThreadBuffers(settings.perThreadBuffers);
  api_.setDispatchRecordWait(settings.dispatchRecordWait);
  api_.enableActivities(settings.activityTypes);
}

void RocmActivityProfiler::disableGpuTracing() {
  if (!gpuAvailable_) {
    return;
  }
  // This disables the same activity types the enable hook turned on, taken from the saved
  // settings.
  std::set<ActivityType> types;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    types = settings_.activityTypes;
  }
  api_.disableActivities(types);
}

void RocmActivityProfiler::clearGpuActivities() {
  if (gpuAvailable_) {
    api_.clearActivities();
  }
}

void RocmActivityProfiler::synchronizeGpuDevice() {
  if (!gpuAvailable_) {
    return;
  }
  // A failed synchronize is only warned about; the flush still runs, so any buffered rows are
  // still handed over.
  if (const hipError_t status = hipDeviceSynchronize(); status != hipSuccess) {
    warnFailedHipCall("hipDeviceSynchronize()", status);
  }
  api_.flushActivities();
}

void RocmActivityProfiler::pushCorrelationIdImpl(uint64_t id, CorrelationFlowType type) {
  // These are static forwards. They touch no profiler state, which is why application threads may
  // call them.
  RocprofActivityApi::pushCorrelationID(id, flowOf(type));
}

void RocmActivityProfiler::popCorrelationIdImpl(CorrelationFlowType type) {
  RocprofActivityApi::popCorrelationID(flowOf(type));
}

// Nothing extra to reset or finalize for ROCm.
void RocmActivityProfiler::onResetTraceData() {}

void RocmActivityProfiler::onFinalizeTrace(const Config& /*config*/, ActivityLogger& /*logger*/) {}

void RocmActivityProfiler::processGpuActivities(ActivityLogger& logger) {
  // Each row reaches handleRocprofActivity and each correlation pair reaches
  // handleCorrelationActivity. The third callback is told how many rows were taken before they are
  // handed out.
  VLOG(0) << "Retrieving GPU activity buffers";
  // A text of the last trace may have gone, and another taken its place.
  recentNames_.fill({});
  // The trace's activities alone keep their last slab, however processing ends.
  struct RetireStorage {
    // The destructor runs whether processActivities returns or throws.
    ~RetireStorage() { detail::retireActivityStorage(); }
  } retire;
  const int count = api_.processActivities(
      [this, &logger](const rocprofBase* row) { handleRocprofActivity(row, &logger); },
      [this](uint64_t correlationId, uint64_t externalId, RocLogger::CorrelationDomain domain) {
        handleCorrelationActivity(correlationId, externalId, domain);
      },
      // One activity per row at most. Sized by what was taken, not by the row limit: room
      // for millions of rows a short trace never has could exhaust the address space.
      [this](size_t rows) {
        auto& activities = traceBuffers_->gpuActivities;
        activities.reserve(activities.size() + rows);
        firstActivityByCorrelation_.reserve(rows);
      });
  // This runs after processing, since the facade's refused and dropped counts are final only once
  // the rows are taken.
  reportRefusedRows();
  LOG(INFO) << "Processed " << count << " GPU records";
  Logger::addLoggerObserverEventCount(count);
}

// For example, refused 5 and dropped 2 gives "Refused 5 GPU row(s) at the limit of N in this
// trace; dropped 2 GPU row(s) for lack of memory". Dropped 3 alone gives "Dropped 3 GPU row(s) for
// lack of memory in this trace".
void RocmActivityProfiler::reportRefusedRows() {
  // The limit's own records are rate-limited for the whole process, and rows dropped for lack
  // of memory have none: say both for every trace, in one record.
  const uint64_t refused = api_.refusedRows();
  const uint64_t dropped = api_.droppedRows();
  if (refused == 0 && dropped == 0) {
    return;
  }
  std::string text;
  if (refused > 0) {
    // Only refusals mark the trace as stopped early; memory drops do not.
    errorCounts_.gpuStoppedEarly = true;
    text = fmt::format("Refused {} GPU row(s) at the limit of {} in this trace", refused,
                       api_.maxEvents());
  }
  if (dropped > 0) {
    text += refused > 0 ? "; dropped " : "Dropped ";
    text += fmt::format("{} GPU row(s) for lack of memory{}", dropped,
                        refused > 0 ? "" : " in this trace");
  }
  // Copy calls whose record was refused are reported here, not apart.
  if (const size_t copies = refused > 0 ? api_.copiesWithoutRecord() : 0; copies > 0) {
    text += fmt::format("; {} memory copy call(s) have no GPU record", copies);
  }
  LOG(WARNING) << text;
}

void RocmActivityProfiler::handleCorrelationActivity(uint64_t correlationId, uint64_t externalId,
                                                     RocLogger::CorrelationDomain domain) {
  switch (domain) {
    case RocLogger::CorrelationDomain::DEFAULT:
      // A later pair with the same correlation id overwrites the earlier external id.
      cpuCorrelationMap_[static_cast<int64_t>(correlationId)] = static_cast<int64_t>(externalId);
      break;
    case RocLogger::CorrelationDomain::USER:
      userCorrelationMap_[static_cast<int64_t>(correlationId)] = static_cast<int64_t>(externalId);
      break;
    default:
      LOG(WARNING) << "Invalid RocLogger::CorrelationDomain sent to handleCorrelationActivity";
      ++errorCounts_.invalidExtCorrelationCount;
      break;
  }
}

void RocmActivityProfiler::handleRocprofActivity(const rocprofBase* row, ActivityLogger* logger) {
  // release() is called only after the activity is built. Until then pending still refers to the
  // row, including on the default path, where no activity takes it.
  detail::PendingRow pending(row);
  switch (row->type) {
    case rocprofRow::kType:
      handleRuntimeActivity(static_cast<const rocprofRow*>(row), pending, logger);
      break;
    case rocprofKernelRow::kType:
      handleRuntimeActivity(static_cast<const rocprofKernelRow*>(row), pending, logger);
      break;
    case rocprofCopyRow::kType:
      handleRuntimeActivity(static_cast<const rocprofCopyRow*>(row), pending, logger);
      break;
    case rocprofMallocRow::kType:
      handleRuntimeActivity(static_cast<const rocprofMallocRow*>(row), pending, logger);
      break;
    case rocprofMemsetRow::kType:
      handleRuntimeActivity(static_cast<const rocprofMemsetRow*>(row), pending, logger);
      break;
    case rocprofAsyncRow::kType: {
      const auto* gpuRow = static_cast<const rocprofAsyncRow*>(row);
      // Only rows typed as concurrent kernels get a cached name. Other GPU rows pass nullptr, and
      // GpuActivity::name builds their text.
      const ITraceActivity* linked =
          linkedActivity(static_cast<int64_t>(row->id), cpuCorrelationMap_);
      auto activity = std::make_unique<GpuActivity>(
          gpuRow, linked,
          activityTypeOf(*gpuRow) == ActivityType::CONCURRENT_KERNEL ? kernelName(*gpuRow)
                                                                     : nullptr);
      pending.release();
      // The reference is taken before the move. It stays valid after push_back because the
      // activity lives on the heap, not in the vector's storage.
      const ITraceActivity& ref = *activity;
      traceBuffers_->gpuActivities.push_back(std::move(activity));
      handleGpuActivity(ref, logger);
      break;
    }
    default:
      LOG(WARNING) << "Unexpected activity type: " << row->type;
      ++errorCounts_.unexpectedEventCount;
      break;
  }
}

template <typename T>
void RocmActivityProfiler::handleRuntimeActivity(const T* row, detail::PendingRow& pending,
                                                 ActivityLogger* logger) {
  // The row id is looked up in the CPU correlation map, so only DEFAULT-domain pairs link runtime
  // calls.
  const ITraceActivity* linked = linkedActivity(static_cast<int64_t>(row->id), cpuCorrelationMap_);
  auto activity = std::make_unique<RuntimeActivity<T>>(row, linked);
  pending.release();
  const ITraceActivity& ref = *activity;
  traceBuffers_->gpuActivities.push_back(std::move(activity));
  // The order check sees every row, but only rows inside the trace's range are logged.
  // gpuTraceProcessed_ is set only once something is logged.
  checkTimestampOrder(&ref);
  if (!outOfRange(ref)) {
    ref.log(*logger);
    gpuTraceProcessed_ = true;
  }
}

const std::string* RocmActivityProfiler::kernelName(const rocprofAsyncRow& row) {
  // The text a row views lives as long as the process; two rows that view the same address and
  // size name the same kernel.
  const std::string_view text = row.kernelName;
  // Without a name text there is no address to key on, so the shared demangled-name map is used
  // directly.
  if (text.empty()) {
    return GpuActivity::demangledName(row);
  }
  // Names lie a few dozen bytes apart, at regular strides: a full mix of the address spreads
  // them over the sets. Two ways per set, the last found first, so that two names of one set
  // never evict each other.
  uint64_t mixed = reinterpret_cast<uintptr_t>(text.data());
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111eb;
  mixed ^= mixed >> 31;
  // 128 entries make 64 sets. If mixed % 64 is 5, the set is entries 10 and 11.
  RecentName* set = &recentNames_[(mixed % (recentNames_.size() / 2)) * 2];
  for (int way = 0; way < 2; ++way) {
    // A hit needs both the same address and the same size, so a shorter view of the same text is a
    // different entry.
    if (set[way].text == text.data() && set[way].size == text.size()) {
      return set[way].name;
    }
  }
  // On a miss, way 0 moves to way 1 and the old way 1 is dropped; the new name goes in way 0.
  set[1] = set[0];
  set[0] = {text.data(), text.size(), GpuActivity::demangledName(row)};
  return set[0].name;
}

void RocmActivityProfiler::recordGpuVersions() {
  const std::string sdk =
      fmt::format("{}.{}", ROCPROFILER_VERSION_MAJOR, ROCPROFILER_VERSION_MINOR);
  int runtime = 0;
  int driver = 0;
  // A failed query writes 0, so the log and metadata show 0 rather than whatever the call left
  // behind.
  if (const hipError_t status = hipRuntimeGetVersion(&runtime); status != hipSuccess) {
    warnFailedHipCall("hipRuntimeGetVersion(&hipRuntimeVersion)", status);
    runtime = 0;
  }
  if (const hipError_t status = hipDriverGetVersion(&driver); status != hipSuccess) {
    warnFailedHipCall("hipDriverGetVersion(&hipDriverVersion)", status);
    driver = 0;
  }
  LOG(INFO) << "HIP versions. Rocprofiler-sdk: " << sdk << "; Runtime: " << runtime
            << "; Driver: " << driver;
  // The same three entries go to the logger observers as persistent metadata and into the core's
  // versionMetadata_.
  const std::pair<const char*, std::string> entries[] = {
      {"rocprofiler-sdk_version", sdk},
      {"hip_runtime_version", std::to_string(runtime)},
      {"hip_driver_version", std::to_string(driver)},
  };
  for (const auto& [key, value] : entries) {
    Logger::addLoggerObserverPersistentMetadata(key, value);
  }
  for (const auto& [key, value] : entries) {
    // mutex_ is taken per entry and is recursive, so this also works when the first set-up already
    // holds it.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    versionMetadata_[key] = value;
  }
}

}  // namespace libtessel
