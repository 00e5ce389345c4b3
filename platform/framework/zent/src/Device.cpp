/*
 * Prints a device type by its name, CPU or CUDA.
 */
#include "zent/core/Device.h"

namespace zent {

std::ostream& operator<<(std::ostream& stream, DeviceType type) {
  switch (type) {
    case DeviceType::CPU:
      return stream << "CPU";
    case DeviceType::CUDA:
      return stream << "CUDA";
  }
  // Values outside the enumerators print as their number.
  return stream << "DeviceType(" << static_cast<int>(type) << ")";
}

}  // namespace zent
