// A finished trace handed back by a synchronous stop.
//
// The caller owns the trace; the activities it lists stay valid as long as the trace lives.
// A trace is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace libtessel {

class ITraceActivity;

class ActivityTraceInterface {
 public:
  virtual ~ActivityTraceInterface() = default;
  // The recorded activities in record order, owned by the trace.
  virtual const std::vector<const ITraceActivity*>* activities() = 0;
  // Writes the trace to a URL or a path ("file://" is assumed when the text has no "://").
  // Throws std::invalid_argument when the text holds a NUL byte or its "://" names a protocol
  // that has no writer, and std::system_error, naming the text, when the trace cannot be
  // written; something other than a regular file at the path is never replaced but fails the
  // save.
  virtual void save(const std::string& url) = 0;
};

}  // namespace libtessel
