// The trace file's life: its own temporary file, the rename over the trace path, and what
// every failure leaves behind.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FakeActivity.h"
#include "TraceFile.h"
#include "TraceFileFixture.h"
#include "libtessel/ThreadUtil.h"
#include "output_json.h"
#include "support/FreshProcess.h"

namespace libtessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::vector<std::string>;

// Writes text in binary mode, truncating any file at path. The temporary stream closes at the end
// of the statement, so the content is on disk once this returns.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The errno message text that the expected ERROR records are built from.
std::string errorText(int error) { return std::strerror(error); }

// Counts the entries of /proc/self/fd, which is Linux-only. The iterator holds a descriptor of its
// own while it counts, so only comparisons between two counts mean anything.
size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Adds directory listings and log-record lookups to the trace-file fixture, for tests of the
// writer's temporary file, its rename and its failure paths.
class TraceFileLifeTest : public TraceFileTest {
 protected:
  // The names in the test directory, sorted.
  Names entries() const {
    Names out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    // Sorted so that tests can compare the listing with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The temporary file that the last "Tracing to temporary file" record named.
  std::string loggedTempPath() const {
    const std::string prefix = "Tracing to temporary file ";
    std::string found;
    // Every INFO record is scanned and the last match kept, so after several writers this names
    // the newest one's file. The result is empty when no writer logged one.
    for (const std::string& message : log_.messages(LoggerOutputType::INFO)) {
      if (message.starts_with(prefix)) {
        found = message.substr(prefix.size());
      }
    }
    return found;
  }

  // Names in `dir` that look like a temporary trace file.
  static Names tempFilesIn(const std::string& dir) {
    Names out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // A substring match: any name containing ".tmp" counts, including a bare trace.json.tmp.
      if (entry.path().filename().string().find(".tmp") != std::string::npos) {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

  // In a forked child (the mount namespace and the file-size limit stay there): over an older
  // trace, writes one of about 600 KB onto a 64 KiB filesystem, or under a 4 KiB file-size
  // limit when no filesystem can be mounted. Answers what went wrong, or nothing; `expected`
  // receives the errno the disk should give.
  std::string fillUpInChild(bool tmpfs, int& expected) {
    // The file-size limit is assumed first; ENOSPC replaces it only when all three mount steps
    // succeed.
    expected = EFBIG;
    // A private mount namespace is created, and / is remounted recursively private before the
    // tmpfs goes on dir_. This keeps the small filesystem from being seen outside the child.
    if (tmpfs && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      expected = ENOSPC;
    } else {
      // Passing RLIMIT_FSIZE raises SIGXFSZ, which would kill the child. With the signal ignored,
      // the write fails with EFBIG instead.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Only the soft limit is lowered, which needs no privilege.
      limit.rlim_cur = 4096;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return "cannot limit the file size";
      }
    }
    // This older trace at path_ must survive the failed write byte for byte.
    writeFile(path_, "old");
    std::error_code error;
    {
      ChromeTraceLogger writer(path_);
      writer.handleTraceStart({}, "");
      FakeActivity op;
      // 2000 activities with 200 metadata bytes each come to 400,000 bytes of metadata alone, far
      // above both the 64 KiB and the 4 KiB limits.
      op.metadata = R"("payload": ")" + std::string(200, 'x') + "\"";
      for (int i = 0; i < 2000; ++i) {
        writer.handleActivity(op);
      }
      finalize(writer, base());
      // Read while the writer still exists; the checks below run after it is destroyed.
      error = writer.writeError();
    }
    std::string problems;
    // The error must be the disk's own errno, not a generic failure code.
    if (error != std::error_code(expected, std::generic_category())) {
      problems += "the error was " + error.message() + "; ";
    }
    if (readFile(path_) != "old") {
      problems += "the older trace changed; ";
    }
    if (entries() != Names{"trace.json"}) {
      problems += "files were left; ";
    }
    // Two ERROR records in this order: the failed write naming the temporary file and the errno
    // text, then the generic write-failure line.
    const Names errors{"Failed to write " + loggedTempPath() + " : " + errorText(expected),
                       "Failed to write to log file!"};
    if (log_.messages(LoggerOutputType::ERROR) != errors) {
      problems += "the ERROR records differ; ";
    }
    return problems;
  }
};

// Until finalize, path_ keeps its old content. The trace goes to a second entry named path_ +
// ".tmp" + pid + "." + a number, and the rename leaves trace.json as the only entry.
TEST_F(TraceFileLifeTest, OnlyTheRenameTouchesTheTracePath) {
  writeFile(path_, "old");
  std::string temp;
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart({}, "");
    temp = loggedTempPath();
    EXPECT_TRUE(temp.starts_with(path_ + ".tmp" + std::to_string(::getpid()) + ".")) << temp;
    EXPECT_EQ(entries(), (Names{"trace.json", fs::path(temp).filename().string()}));
    EXPECT_EQ(readFile(path_), "old");
    finalize(writer, base());
    EXPECT_FALSE(writer.writeError());
  }
  EXPECT_EQ(entries(), Names{"trace.json"});
  EXPECT_TRUE(parseTrace()["traceEvents"].is_array());
  // Exactly three INFO records in order: the temporary file, the written trace, then the rename.
  EXPECT_EQ(log_.messages(LoggerOutputType::INFO),
            (Names{"Tracing to temporary file " + temp, "Chrome Trace written to " + path_,
                   "Renamed the trace file to " + path_}));
}

// A writer destroyed before finalize removes its temporary file. A forked child that destroys its
// copy of the writer must not, so the child exits 0 only when the file still exists.
TEST_F(TraceFileLifeTest, UnfinishedWriterRemovesItsFileOnlyInTheProcessThatMadeIt) {
  writeFile(path_, "old");
  auto writer = std::make_unique<ChromeTraceLogger>(path_);
  writer->handleTraceStart({}, "");
  writer->handleTraceSpan(TraceSpan(base(), base() + 1, "left", ""));
  const std::string temp = loggedTempPath();
  ASSERT_TRUE(fs::exists(temp));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips atexit handlers and static destructors, so this reset is the child's only
    // cleanup.
    writer.reset();
    ::_exit(fs::exists(temp) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a forked child removed its parent's temporary file";

  // In the parent, destroying the writer does remove the file, and the older trace is left as it
  // was.
  writer.reset();
  EXPECT_EQ(entries(), Names{"trace.json"});
  EXPECT_EQ(readFile(path_), "old");
}

TEST_F(TraceFileLifeTest, LeavesWhatSitsAtTheOldTemporaryNameAlone) {
  const std::string old = path_ + ".tmp";
  const std::string keep = dir_ + "/keep.txt";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::file_type kind;
    const char* text;  // read through the old name afterwards
  };
  const Case cases[] = {
      {"a user's file", [&] { writeFile(old, "mine"); }, fs::file_type::regular, "mine"},
      {"a hard link", [&] { fs::create_hard_link(keep, old); }, fs::file_type::regular, "precious"},
      {"a symbolic link", [&] { fs::create_symlink(keep, old); }, fs::file_type::symlink,
       "precious"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      fs::remove(entry.path());
    }
    writeFile(keep, "precious");
    c.make();
    {
      ChromeTraceLogger writer(path_);
      writer.handleTraceStart({}, "");
      finalize(writer, base());
      EXPECT_FALSE(writer.writeError());
    }
    EXPECT_TRUE(parseTrace()["traceEvents"].is_array());
    EXPECT_EQ(readFile(keep), "precious");
    // symlink_status does not follow the link, so the symbolic-link case checks that the link
    // itself survived.
    EXPECT_EQ(fs::symlink_status(old).type(), c.kind);
    EXPECT_EQ(readFile(old), c.text);
    EXPECT_EQ(entries(), (Names{"keep.txt", "trace.json", "trace.json.tmp"}));
  }
}

// Temporary names end in a per-process counter. The counter is read from a first writer, the next
// two names are given foreign files, and the following writer is expected to skip to next + 2.
TEST_F(TraceFileLifeTest, TakesTheNextNameWhenOneIsTaken) {
  std::string first;
  {
    ChromeTraceLogger writer(path_);
    // Only the constructor runs. This writer is destroyed unfinished, and its number is not
    // reused.
    first = loggedTempPath();
  }
  // The names the next two writers of this process would take belong to someone else.
  const std::string stem = first.substr(0, first.rfind('.') + 1);
  const uint64_t next = std::stoull(first.substr(stem.size())) + 1;
  const Names taken{stem + std::to_string(next), stem + std::to_string(next + 1)};
  for (const std::string& name : taken) {
    writeFile(name, "theirs");
  }
  {
    ChromeTraceLogger writer(path_);
    EXPECT_EQ(loggedTempPath(), stem + std::to_string(next + 2));
    writer.handleTraceStart({}, "");
    finalize(writer, base());
    EXPECT_FALSE(writer.writeError());
  }
  EXPECT_TRUE(parseTrace()["traceEvents"].is_array());
  for (const std::string& name : taken) {
    EXPECT_EQ(readFile(name), "theirs");
  }
  // trace.json plus the two foreign files; the writer's own temporary file is gone.
  EXPECT_EQ(entries().size(), 3u);
}

// A finished writer may be kept for long (a saved in-memory trace keeps its last one), so it
// holds no descriptor once its trace is written or has failed.
TEST_F(TraceFileLifeTest, FinishedWriterHoldsNoDescriptor) {
  const std::string missing = dir_ + "/missing/trace.json";
  const auto nothing = [] {};
  // A FIFO at the trace path must make the write fail rather than be replaced.
  const auto fifo = [this] { ::mkfifo(path_.c_str(), 0600); };
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> before;  // before the writer opens its file
    std::function<void()> during;  // while it writes
    bool fails;
  };
  const Case cases[] = {
      {"trace written", path_, nothing, nothing, false},
      {"directory missing", missing, nothing, nothing, true},
      {"FIFO at the path", path_, fifo, nothing, true},
      {"FIFO appears while writing", path_, nothing, fifo, true},
      {"directory at the path", path_, [this] { fs::create_directory(path_); }, nothing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears the FIFO or directory left by the previous case. The baseline is taken
    // afterwards, before this case's writer exists.
    fs::remove_all(path_);
    const size_t baseline = openDescriptors();
    c.before();
    ChromeTraceLogger writer(c.path);
    writer.handleTraceStart({}, "");
    c.during();
    finalize(writer, base());
    EXPECT_EQ(static_cast<bool>(writer.writeError()), c.fails);
    // Equal counts show that finalize closed every descriptor the writer opened, even though the
    // writer object is still alive.
    EXPECT_EQ(openDescriptors(), baseline);
  }
}

// Numbers 0 to 199 of this process's id are taken, as a process of an earlier life of this id
// may leave them (a fresh process starts numbering at 0). They stay as they are.
TEST_F(TraceFileLifeTest, LeftoversOfAnEarlierProcessWithThisIdDoNotStopASave) {
  // The test needs this process's counter unused, so it does nothing unless inFreshProcess() is
  // true.
  if (!inFreshProcess()) {
    return;
  }
  constexpr int kLeftovers = 200;
  const std::string stem = path_ + ".tmp" + std::to_string(::getpid()) + ".";
  for (int i = 0; i < kLeftovers; ++i) {
    writeFile(stem + std::to_string(i), "theirs");
  }
  {
    ChromeTraceLogger writer(path_);
    // All 200 taken numbers are skipped, and number 200 is the first free one.
    EXPECT_EQ(loggedTempPath(), stem + std::to_string(kLeftovers));
    writer.handleTraceStart({}, "");
    finalize(writer, base());
    EXPECT_FALSE(writer.writeError()) << writer.writeError().message();
  }
  EXPECT_TRUE(parseTrace()["traceEvents"].is_array());
  // The 200 leftovers plus trace.json; the writer's own temporary file is gone.
  EXPECT_EQ(entries().size(), size_t{kLeftovers} + 1);
  for (int i = 0; i < kLeftovers; ++i) {
    EXPECT_EQ(readFile(stem + std::to_string(i)), "theirs") << i;
  }
}

// The library's last exit step removes the temporary file of a trace another thread is still
// writing and names the trace; that writer then renames nothing, another thread's new trace is
// refused, and the exiting thread's own trace is still written. Process-wide: a fresh process.
TEST_F(TraceFileLifeTest, ExitRemovesUnfinishedFilesAndNamesTheirTraces) {
  if (!inFreshProcess()) {
    return;
  }
  const std::string late = dir_ + "/late.json";
  const std::string own = dir_ + "/own.json";
  std::unique_ptr<ChromeTraceLogger> unfinished;
  // The unfinished writer is made on another thread, so the exit step must reach writers of any
  // thread.
  std::thread([&] {
    unfinished = std::make_unique<ChromeTraceLogger>(path_);
    unfinished->handleTraceStart({}, "");
  }).join();
  ASSERT_EQ(tempFilesIn(dir_).size(), 1u);

  // Called directly, standing in for the library's exit step, while the other thread's trace is
  // still open.
  internal::TraceFile::removeUnfinishedAtExit();
  EXPECT_EQ(tempFilesIn(dir_), Names{});
  std::error_code lateError;
  std::thread([&] {
    // Finishing after the exit step must neither rename nor write. A writer created after the exit
    // step is refused at once.
    finalize(*unfinished, base());
    ChromeTraceLogger refused(late);
    lateError = refused.writeError();
  }).join();
  EXPECT_EQ(unfinished->writeError(), std::errc::operation_canceled);
  EXPECT_EQ(lateError, std::errc::operation_canceled);
  {
    // The calling thread's own trace is still written, since the exit step refuses only other
    // threads' new traces.
    ChromeTraceLogger mine(own);
    mine.handleTraceStart({}, "");
    finalize(mine, base());
    EXPECT_FALSE(mine.writeError()) << mine.writeError().message();
  }
  // Neither trace.json nor late.json exists.
  EXPECT_EQ(entries(), Names{"own.json"});
  // Each stopped trace gets one WARNING naming its path, and nothing is logged at ERROR level.
  EXPECT_EQ(
      log_.messages(LoggerOutputType::WARNING),
      (Names{"Trace not written to '" + path_ + "': the process exited while it was being written",
             "Trace not written to '" + late + "': the process is exiting"}));
  EXPECT_EQ(log_.messages(LoggerOutputType::ERROR), Names{});
}

// With an empty path, the trace goes to /tmp/libtessel_activities_ followed by processId(true) and
// ".json", and the file's traceName field records that path.
TEST_F(TraceFileLifeTest, EmptyPathWritesToTheDefaultName) {
  const std::string path = "/tmp/libtessel_activities_" + std::to_string(processId(true)) + ".json";
  std::string temp;
  {
    ChromeTraceLogger writer("");
    temp = loggedTempPath();
    EXPECT_TRUE(temp.starts_with(path + ".tmp")) << temp;
    EXPECT_TRUE(fs::exists(temp));
    writer.handleTraceStart({}, "");
    finalize(writer, base());
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(json::accept(readFile(path)));
  EXPECT_EQ(json::parse(readFile(path))["traceName"], path);
  // The default name lies outside dir_, so TearDown would not remove it.
  fs::remove(path);
}

// An absent directory makes the constructor fail with ENOENT at once. Later calls keep that error
// rather than replacing it, and nothing is created in dir_.
TEST_F(TraceFileLifeTest, MissingDirectoryKeepsTheOpenError) {
  const std::string path = dir_ + "/missing/trace.json";
  ChromeTraceLogger writer(path);
  EXPECT_EQ(writer.writeError(), std::error_code(ENOENT, std::generic_category()));
  writer.handleTraceStart({}, "");
  writer.handleTraceSpan(TraceSpan(base(), base() + 1, "x", ""));
  finalize(writer, base());
  EXPECT_EQ(writer.writeError(), std::error_code(ENOENT, std::generic_category()));
  // Only one open failure and one generic write failure are logged, even though handleTraceSpan
  // and finalize both ran.
  EXPECT_EQ(log_.messages(LoggerOutputType::ERROR),
            (Names{"Failed to open '" + path + "' : " + errorText(ENOENT),
                   "Failed to write to log file!"}));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TraceFileLifeTest, FullDiskKeepsTheRealErrorAndTheOlderTraceAndLeavesNothing) {
  struct Case {
    const char* name;
    bool tmpfs;  // a full filesystem when the child may mount one; else a file-size limit
  };
  for (const Case& c : {Case{"full filesystem", true}, Case{"file-size limit", false}}) {
    SCOPED_TRACE(c.name);
    // Flushed before fork, so that buffered output is not written twice, once by each process.
    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status: 1 for a problem it printed to stderr, 10 when the
    // tmpfs filled up, and 11 when the file-size limit was used.
    if (child == 0) {
      int expected = 0;
      const std::string problem = fillUpInChild(c.tmpfs, expected);
      if (!problem.empty()) {
        std::cerr << c.name << ": " << problem << std::endl;
        ::_exit(1);
      }
      ::_exit(expected == ENOSPC ? 10 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
        << "the child reported a failure (exit " << WEXITSTATUS(status) << ")";
    // A tmpfs case that fell back to the file-size limit still passes, but says so on stdout.
    if (c.tmpfs && WEXITSTATUS(status) == 11) {
      std::cout << "No tmpfs could be mounted: the full disk was a file-size limit\n";
    }
  }
}

TEST_F(TraceFileLifeTest, FailedRenameRemovesTheTemporaryFileAndKeepsWhatIsThere) {
  struct Case {
    const char* name;
    bool pathIsDirectory;  // else an old trace file sits there and the temporary file vanishes
    int error;
  };
  const Case cases[] = {{"trace path is a directory", true, EISDIR},
                        {"temporary file vanished", false, ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared per case, so each case's ERROR list stands alone.
    log_.clear();
    fs::remove_all(path_);
    // When path_ is a directory, the old content sits in a file inside it. The check below then
    // shows the directory was not replaced.
    const std::string kept = c.pathIsDirectory ? path_ + "/keep" : path_;
    if (c.pathIsDirectory) {
      fs::create_directory(path_);
    }
    writeFile(kept, "old");
    std::string temp;
    {
      ChromeTraceLogger writer(path_);
      writer.handleTraceStart({}, "");
      temp = loggedTempPath();
      if (!c.pathIsDirectory) {
        // Removing the temporary file before finalize makes the rename fail with ENOENT.
        fs::remove(temp);
      }
      finalize(writer, base());
      EXPECT_EQ(writer.writeError(), std::error_code(c.error, std::generic_category()));
      // Checked while the writer still exists: after the failed rename, no temporary file is left.
      EXPECT_EQ(entries(), Names{"trace.json"});
    }
    EXPECT_EQ(readFile(kept), "old");
    EXPECT_EQ(log_.messages(LoggerOutputType::ERROR),
              Names{"Failed to rename " + temp + " to " + path_ + " : " + errorText(c.error)});
    // A failed rename must not log that the trace was written.
    EXPECT_FALSE(log_.contains("Chrome Trace written to"));
  }
}

// A FIFO created at path_ after the writer started makes finalize fail with EEXIST and the refusal
// text "not a regular file". The FIFO stays, and no temporary file remains.
TEST_F(TraceFileLifeTest, WhatAppearsAtThePathWhileWritingIsNotReplaced) {
  {
    ChromeTraceLogger writer(path_);
    writer.handleTraceStart({}, "");
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    finalize(writer, base());
    EXPECT_EQ(writer.writeError(), std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(writer.refusal(), "not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(path_));
  EXPECT_EQ(entries(), Names{"trace.json"});
  EXPECT_EQ(log_.messages(LoggerOutputType::ERROR),
            Names{"Not replacing '" + path_ + "' by the trace: it is not a regular file"});
}

TEST_F(TraceFileLifeTest, NamesUpToTheFileSystemLimitsSave) {
  const std::string longName = std::string(250, 'n') + ".json";  // 255 bytes
  // Directories under dir_ that bring the whole path to exactly 4,095 bytes.
  std::string deep = dir_;
  // room counts the bytes the added directories must fill, each taking a slash plus its name. The
  // 1 subtracted is the slash before longName.
  size_t room = 4095 - 1 - longName.size() - deep.size();
  while (room > 0) {
    // take includes the slash, so each directory name is take - 1 bytes, at most 250.
    size_t take = std::min<size_t>(room, 251);
    // A remainder of 1 would need a directory with an empty name, so one byte less is taken now
    // and the rest goes to the next directory.
    if (room - take == 1) {
      --take;
    }
    deep += "/" + std::string(take - 1, 'd');
    room -= take;
  }
  fs::create_directories(deep);
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"255-byte file name", dir_ + "/" + longName},
                        {"4,095-byte path", deep + "/" + longName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChromeTraceLogger writer(c.path);
      writer.handleTraceStart({}, "");
      finalize(writer, base());
      EXPECT_FALSE(writer.writeError()) << writer.writeError().message();
    }
    EXPECT_TRUE(json::accept(readFile(c.path)));
    // No temporary file may remain beside the trace in either case.
    EXPECT_EQ(tempFilesIn(fs::path(c.path).parent_path()), Names{});
  }
  // Checks the loop's arithmetic: the full path is exactly 4,095 bytes long.
  EXPECT_EQ(deep.size() + 1 + longName.size(), 4095u);
}

// The path holds ESC and CR bytes. The file gets the real name, but the records must show those
// bytes as \x1b and \r, so no raw control byte reaches the log text.
TEST_F(TraceFileLifeTest, RecordsEscapeControlCharactersOfThePath) {
  const std::string path = dir_ + "/t\x1b[2J\r.json";
  const std::string shown = dir_ + "/t\\x1b[2J\\r.json";
  {
    ChromeTraceLogger writer(path);
    writer.handleTraceStart({}, "");
    finalize(writer, base());
    EXPECT_FALSE(writer.writeError());
  }
  EXPECT_TRUE(fs::exists(path));
  const std::string temp = loggedTempPath();
  EXPECT_TRUE(temp.starts_with(shown + ".tmp")) << temp;
  const auto infos = log_.messages(LoggerOutputType::INFO);
  for (const std::string& text :
       {"Chrome Trace written to " + shown, "Renamed the trace file to " + shown}) {
    EXPECT_NE(std::find(infos.begin(), infos.end(), text), infos.end()) << text;
  }
}

}  // namespace
}  // namespace libtessel::test
