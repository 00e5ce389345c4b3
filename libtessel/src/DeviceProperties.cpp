/*
 * Queries HIP once for every device's properties and keeps the list for the life of the process.
 * Callers get a device's SM count from it, and a JSON text describing all devices for the trace
 * head. Both the list and the JSON are built on first use by function-local statics and are never
 * freed, so later calls only read them.
 */
#include "DeviceProperties.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hip/hip_runtime.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "JsonTypedMetadataVisitor.h"
#include "Logger.h"

namespace libtessel {

namespace {

// Any failure, either in the count or in one device's properties, yields an empty list. smCount
// then returns 0 for every id, and the JSON text is "".
std::vector<hipDeviceProp_t> createDeviceProps() {
  int count = 0;
  const hipError_t status = hipGetDeviceCount(&count);
  if (status != hipSuccess) {
    LOG(ERROR) << "gpuGetDeviceCount failed with code " << static_cast<int>(status);
    return {};
  }
  VLOG(0) << "Device count is " << count;

  std::vector<hipDeviceProp_t> props;
  for (int i = 0; i < count; ++i) {
    hipDeviceProp_t prop;
    // Zeroed first so that any field the call leaves unset reads as zero.
    std::memset(&prop, 0, sizeof(prop));
    const hipError_t propStatus = hipGetDevicePropertiesR0600(&prop, i);
    if (propStatus != hipSuccess) {
      LOG(ERROR) << "gpuGetDeviceProperties failed with " << static_cast<int>(propStatus);
      return {};
    }
    props.push_back(prop);
    // Device i is registered with the logger's observers only after its properties have been read.
    Logger::addLoggerObserverDevice(i);
  }
  return props;
}

const std::vector<hipDeviceProp_t>& deviceProps() {
  // Never destroyed, like the other statics below: threads still tracing at exit use them.
  static const auto* const props = new std::vector<hipDeviceProp_t>(createDeviceProps());
  return *props;
}

// The name goes into the trace head as a JSON string: a quote, backslash or control
// character in it would otherwise break the whole trace.
std::string jsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string deviceJson(uint64_t id, const hipDeviceProp_t& prop) {
  // The record need not hold a terminating NUL: never read past its end.
  const std::string_view name(prop.name, strnlen(prop.name, sizeof(prop.name)));
  internal::JsonTypedMetadataVisitor v;
  v.visitValue(MetadataField<uint64_t>{"id"}, id);
  v.visitValue(MetadataField<std::string>{"name"}, jsonEscaped(name));
  v.visitValue(MetadataField<uint64_t>{"totalGlobalMem"}, prop.totalGlobalMem);
  v.visitValue(MetadataField<int64_t>{"computeMajor"}, prop.major);
  v.visitValue(MetadataField<int64_t>{"computeMinor"}, prop.minor);
  v.visitValue(MetadataField<int64_t>{"maxThreadsPerBlock"}, prop.maxThreadsPerBlock);
  v.visitValue(MetadataField<int64_t>{"maxThreadsPerMultiprocessor"},
               prop.maxThreadsPerMultiProcessor);
  v.visitValue(MetadataField<int64_t>{"regsPerBlock"}, prop.regsPerBlock);
  v.visitValue(MetadataField<int64_t>{"warpSize"}, prop.warpSize);
  v.visitValue(MetadataField<uint64_t>{"sharedMemPerBlock"}, prop.sharedMemPerBlock);
  v.visitValue(MetadataField<int64_t>{"numSms"}, prop.multiProcessorCount);
  v.visitValue(MetadataField<uint64_t>{"maxSharedMemoryPerMultiProcessor"},
               prop.maxSharedMemoryPerMultiProcessor);
  // The visitor's field text is wrapped in braces to form one object.
  return "{" + v.json() + "}";
}

// Objects are joined by commas with no enclosing brackets, so two devices give "{...},{...}". Each
// object's id is its position in the list, the same index that smCount takes.
std::string createDevicePropertiesJson(const std::vector<hipDeviceProp_t>& props) {
  std::vector<std::string> objects;
  objects.reserve(props.size());
  for (size_t i = 0; i < props.size(); ++i) {
    objects.push_back(deviceJson(i, props[i]));
  }
  return fmt::format("{}", fmt::join(objects, ","));
}

}  // namespace

int32_t smCount(uint32_t deviceId) {
  const auto& props = deviceProps();
  // An id past the devices found, or any id after a failed query, gives 0.
  return deviceId < props.size() ? props[deviceId].multiProcessorCount : 0;
}

const std::string& devicePropertiesJson() {
  // Built once, from the same cached list that smCount reads.
  static const auto* const json = new std::string(createDevicePropertiesJson(deviceProps()));
  return *json;
}

}  // namespace libtessel
