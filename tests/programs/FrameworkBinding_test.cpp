// The framework's shared libraries hold no copy of the profiler library, so the program and the
// framework see one profiler: the libraries only refer to the profiler library's functions, the
// program exports them, and the HIP runtime they share is a shared library too. Read from the
// binaries' dynamic symbol tables.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

namespace libtessel::test {
namespace {

// Demangled name -> nm's type letter, for every dynamic symbol of the binary.
std::multimap<std::string, char> dynamicSymbols(const std::string& binary) {
  const ProgramRun run = runProgram(NM_PATH, {"-D", "-C", binary}, {}, /*captureOutput=*/true);
  EXPECT_TRUE(run.exitedWith(0)) << "nm " << binary;
  std::multimap<std::string, char> symbols;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // "<address or blanks> <type> <name>"; the address column is 16 wide.
    if (line.size() > 19 && line[16] == ' ' && line[18] == ' ') {
      symbols.emplace(line.substr(19), line[17]);
    }
  }
  return symbols;
}

bool has(const std::multimap<std::string, char>& symbols, const std::string& name, char type) {
  auto [first, last] = symbols.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (it->second == type) {
      return true;
    }
  }
  return false;
}

TEST(FrameworkBinding, FrameworkLibrariesReferToTheProgramsProfiler) {
  struct Case {
    const char* binary;
    std::string symbol;
    char type;  // 'T' defined and exported, 'U' referred to only
  };
  const Case cases[] = {
      {PROFILER_TEST_PATH, "libtessel::api()", 'T'},
      {PROFILER_TEST_PATH, "libtessel::LibtesselApi::initProfilerOnceFlag()", 'T'},
      {PROFILER_TEST_PATH, "libtessel_init", 'T'},
      {QUILL_PATH, "libtessel::api()", 'U'},
      {QUILL_PATH, "libtessel::LibtesselApi::initProfilerOnceFlag()", 'U'},
      {QUILL_HIP_PATH, "hipGetDeviceCount", 'U'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + ": " + c.symbol);
    EXPECT_TRUE(has(dynamicSymbols(c.binary), c.symbol, c.type));
  }
}

// Inline code of the public headers may be compiled into a framework library (weak code, 'W'),
// but no function body of the library proper and no data: a defined object would be a second
// copy of the profiler's state.
TEST(FrameworkBinding, FrameworkLibrariesDefineNoProfilerLibraryState) {
  for (const char* library : {QUILL_PATH, QUILL_CPU_PATH, QUILL_HIP_PATH}) {
    SCOPED_TRACE(library);
    for (const auto& [name, type] : dynamicSymbols(library)) {
      if (name.starts_with("libtessel") && type != 'U' && type != 'W') {
        ADD_FAILURE() << "defines " << type << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace libtessel::test
