// A named span of a trace: a training step, an iteration, or a GPU twin of one.
//
// The framework opens one per CPU trace buffer; the profiler core makes further ones for GPU
// user annotations; writers show each as a row entry, the prefix before the name. A plain,
// copyable value. Its field layout is shared with code compiled outside the library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace libtessel {

struct TraceSpan {
  TraceSpan() = default;
  TraceSpan(int64_t startTime, int64_t endTime, std::string name, std::string prefix)
      : startTime(startTime), endTime(endTime), name(std::move(name)), prefix(std::move(prefix)) {}

  int64_t startTime{0};  // ns
  int64_t endTime{0};    // ns; 0 while the span is open
  int32_t opCount{0};
  int32_t iteration{0};
  std::string name;
  std::string prefix;
};

}  // namespace libtessel
