// The framework's device record: a device type and an index on it.
//
// Passed by value; immutable and trivially copyable. Index -1 stands for the calling
// thread's current device of that type.
#pragma once

#include <cstdint>
#include <ostream>

namespace zent {

using DeviceIndex = std::int8_t;

// CUDA designates the HIP GPUs.
enum class DeviceType : std::int8_t {
  CPU = 0,
  CUDA = 1,
};

// Writes the type's name; a value outside the enumeration is written as "DeviceType(<n>)".
std::ostream& operator<<(std::ostream& stream, DeviceType type);

class Device {
 public:
  constexpr Device(DeviceType type, DeviceIndex index = -1) : type_(type), index_(index) {}

  constexpr DeviceType type() const noexcept { return type_; }
  constexpr DeviceIndex index() const noexcept { return index_; }
  constexpr bool has_index() const noexcept { return index_ != -1; }

 private:
  DeviceType type_;
  DeviceIndex index_;
};

}  // namespace zent
