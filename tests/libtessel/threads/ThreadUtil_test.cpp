#include "libtessel/ThreadUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace libtessel {
namespace {

TEST(ThreadUtilTest, ProcessIdIsGetpid) { EXPECT_EQ(processId(), getpid()); }

}  // namespace
}  // namespace libtessel
