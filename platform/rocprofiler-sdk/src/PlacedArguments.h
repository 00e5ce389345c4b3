// The argument values of an operation performed by number (rocprofsim::perform), each at its
// declared width and ending where an unreadable page begins: a tool that reads more bytes of an
// argument than the runtime declares faults at once, in any build, instead of reading padding
// that happens to hold the right value.
//
// Used by the control path on the thread that performs the operation. The slots are the
// calling thread's own (mapped at its first use, unmapped when it ends), taken for the
// object's lifetime; objects on one thread nest, so an operation performed from inside a
// callback gets slots of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/rocprofiler_control.h"

namespace rocprofsim::detail {

class PlacedArguments {
 public:
  // std::length_error when the thread's free slots cannot hold every argument.
  explicit PlacedArguments(const std::vector<Arg>& args);
  ~PlacedArguments();

  PlacedArguments(const PlacedArguments&) = delete;
  PlacedArguments& operator=(const PlacedArguments&) = delete;

  // The address of argument i's value, valid while this object lives.
  const void* value(std::size_t i) const { return values_[i]; }

 private:
  std::vector<const void*> values_;
};

}  // namespace rocprofsim::detail
