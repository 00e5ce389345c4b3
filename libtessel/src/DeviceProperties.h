// The properties of the machine's GPUs, queried once per process.
//
// On first use every device's HIP properties are read into a process-wide list (announcing
// each device to the log observers) that stays unchanged until exit; post-processing puts
// devicePropertiesJson() into the trace head. The first caller on any thread does the query
// while others wait; afterwards everything is read-only. Nothing throws: a failed HIP query is
// logged at ERROR and leaves the list empty for good.
#pragma once

#include <cstdint>
#include <string>

namespace libtessel {

// The device's streaming-multiprocessor count; 0 for an index not below the device count.
int32_t smCount(uint32_t deviceId);

// One JSON object per device, in device order, joined by "," without brackets; empty when
// there is no device or the query failed. Built on the first call, the same text afterwards.
const std::string& devicePropertiesJson();

}  // namespace libtessel
