// Three empty tests for profiler_test's main to filter: one runs on any machine, one needs a
// GPU, one needs several. Linked with that main into a probe program.
#include <gtest/gtest.h>

namespace {

TEST(Probe, Plain) {}
TEST(Probe, Device_CUDA) {}
TEST(Probe, Devices_MultiCUDA) {}

}  // namespace
