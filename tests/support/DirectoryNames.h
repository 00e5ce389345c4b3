// The names of the entries of a directory, for tests that check what a trace or an exit left
// behind. A missing directory has none. Reads the file system only; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace libtessel::test {

inline std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(dir, missing)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace libtessel::test
