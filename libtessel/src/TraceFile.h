// The file a trace writer writes into: a temporary file of its own beside the trace path,
// renamed over the trace path once the trace is complete.
//
// Why it exists: the trace path must end up holding either what it held before or one whole
// trace, and nothing else in the trace's directory may be touched. The temporary file is
// always created new (O_EXCL, never through a link), named "<trace name>.tmp<pid>.<n>" with
// a process-wide counter n (the trace name shortened when the whole would pass the file-name
// limit), and every call goes through a descriptor of the trace's directory, so only that
// limit applies to the name. A name already taken (left by an earlier process with the same
// pid, say) is skipped, never removed, up to 10,000 of them. Two files for one path therefore
// never share a temporary file: each commit replaces the path whole, the later rename winning.
//
// Failures: every failed step removes the temporary file, leaves the trace path as it was,
// makes an ERROR record carrying the errno and returns that errno. A device, FIFO or socket
// at the trace path is never replaced (EEXIST, refusal() says why); a symbolic link there is
// replaced, its target untouched; a directory there fails the rename (EISDIR).
//
// Lifetime: a TraceFile destroyed before commit() removes its temporary file, but only in the
// process that created it (a forked child's copy leaves the parent's file alone). Descriptors
// are held only while the trace is written: commit() and every failure close them all.
//
// Exit: every temporary file not yet committed is registered, so that the library's last exit
// step (removeUnfinishedAtExit) removes those of traces whose writing the exit interrupts, on
// any thread, and names each in a WARNING. From then on a trace file is started only by the
// exiting thread, whose writing ends before the exit goes on; another thread's open() makes a
// WARNING and fails with ECANCELED, and a commit() of a removed file fails with ECANCELED and
// renames nothing. A forked child registers nothing: its exit leaves files of traces it was
// writing.
//
// Thread-safety: one TraceFile is used by one thread at a time; removeUnfinishedAtExit may be
// called from any thread while others write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace libtessel::internal {

class TraceFile {
 public:
  explicit TraceFile(std::string path);
  ~TraceFile();

  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Creates the temporary file; 0, or the errno of the failed step (ECANCELED: the process
  // is exiting).
  int open();
  bool isOpen() const { return fd_ >= 0; }
  // Writes all of `data`; 0, or the errno of the failed write, the file then removed.
  int write(std::string_view data);
  // Closes the temporary file and renames it over the trace path; 0, or the errno of the
  // failed step, the temporary file then removed (ECANCELED: the exit removed it).
  int commit();

  // The library's last exit step: removes every temporary file still registered (traces whose
  // writing the exit interrupts), with a WARNING naming each trace, and from then on refuses
  // trace files to every thread but the caller. Does nothing in a forked child.
  static void removeUnfinishedAtExit();

  const std::string& path() const { return path_; }
  // The temporary file as records name it: the trace's directory as given, then the name.
  const std::string& tempPath() const { return tempPath_; }
  // Why the trace path was refused ("not a regular file"), or empty.
  std::string_view refusal() const { return refusal_; }

 private:
  // Creates and registers the temporary file; ECANCELED when the process is exiting.
  int createTemp();
  // True, with the ERROR record, when a device, FIFO or socket is at the trace path.
  bool refusesPath();
  // Closes and removes the temporary file; returns err.
  int fail(int err);
  // Unregisters, then removes the temporary file.
  void removeTemp();
  // The directory is held only while the trace is written: a finished writer, which an
  // in-memory trace may keep for long, holds no descriptor.
  void closeDir();

  std::string path_;
  std::string dirPrefix_;  // the path up to and with its last "/", or empty
  std::string name_;       // the trace's name within its directory
  std::string tempName_;   // the temporary file's name; empty when there is none
  std::string tempPath_;
  std::string_view refusal_;
  int dirFd_ = -1;  // open from open() until commit() or a failure
  int fd_ = -1;
  pid_t creator_ = 0;  // the process that created the temporary file
};

}  // namespace libtessel::internal
