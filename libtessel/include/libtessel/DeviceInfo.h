// The row records of a trace: one process row (DeviceInfo), one thread or stream row
// (ResourceInfo).
//
// Made by the profiler controller, the core's post-processing and child-profiler sessions;
// trace writers receive them by reference and copy what they keep. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace libtessel {

struct DeviceInfo {
  int64_t id{0};         // the process id of the row: the OS pid for the CPU, the GPU index
  int64_t sortIndex{0};  // position among process rows
  std::string name;
  std::string label;  // "CPU", "GPU <index>"
};

struct ResourceInfo {
  static constexpr int32_t kStream = 0;
  static constexpr int32_t kThread = 1;

  int64_t id{0};         // thread or stream id
  int64_t sortIndex{0};  // position among the rows of its process
  int64_t deviceId{0};   // the id of the process row it belongs to
  std::string name;
  int32_t kind{kStream};
};

}  // namespace libtessel
