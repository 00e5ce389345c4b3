// Two simulated GPUs unless the caller chose a machine, also when the program runs directly.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("SIM_GPU_COUNT", "2", /*overwrite=*/0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
