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
  // written.
  // A file is written into a new temporary file of its own in the path's directory, then
  // renamed over the path: the path holds either what it held before or the whole trace, never
  // a part, and no other file is touched. Saves racing for one path each leave a whole trace
  // (the later one wins) or throw. A symbolic link at the path is replaced, its target left
  // alone; a device, FIFO or socket there is never replaced (EEXIST, "not a regular file").
  // On any failure the path is left as it was, the temporary file is removed, and the
  // exception carries the errno of the step that failed (ENOSPC, EFBIG, EISDIR, ...). A save
  // on a thread other than the one that exits, interrupted by the exit or begun after it has
  // cleaned up, writes nothing and returns; a WARNING names the trace, and the temporary file
  // is removed.
  virtual void save(const std::string& url) = 0;
};

}  // namespace libtessel
