// The profiler test program's main: narrows googletest's filter to what this machine can run.
// Tests whose names end in "_CUDA" need a GPU, those ending in "_MultiCUDA" need several.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "quill/cuda.h"

// The current filter with the pattern joined to its negative part, or opening one. Any "-"
// counts as the start of a negative part, as googletest reads it.
std::string add_negative_flag(const std::string& pattern) {
  std::string filter = testing::FLAGS_gtest_filter;
  filter += filter.find('-') != std::string::npos ? ":" : "-";
  return filter + pattern;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!quill::cuda::is_available()) {
    std::cout << "CUDA not available. Disabling CUDA and MultiCUDA tests" << std::endl;
    testing::FLAGS_gtest_filter = add_negative_flag("*_CUDA:*_MultiCUDA");
  } else if (quill::cuda::device_count() <= int8_t{1}) {
    std::cout << "Only one CUDA device detected. Disabling MultiCUDA tests" << std::endl;
    testing::FLAGS_gtest_filter = add_negative_flag("*_MultiCUDA");
  }
  return testing::UnitTest::GetInstance()->Run();
}
