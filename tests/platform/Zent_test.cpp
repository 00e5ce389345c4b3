// The framework core library: message joining, errors, warnings, devices, environment and
// the converter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/CapturingWarningHandler.h"
#include "zent/core/Device.h"
#include "zent/util/ApproximateClock.h"
#include "zent/util/Exception.h"
#include "zent/util/StringUtil.h"
#include "zent/util/env.h"

namespace {

// str streams its arguments one after another. A null C string, const or mutable, ends the join,
// so everything after it is dropped: ("a", null, "b", 3) gives "a", and a leading null gives "".
TEST(ZentStrTest, JoinsPartsAndStopsAtANullCString) {
  const char* const null = nullptr;
  char* const mutableNull = nullptr;
  struct Case {
    const char* name;
    std::string joined;
    std::string expected;
  };
  const Case cases[] = {
      {"mixed parts", zent::str("group ", std::string("g"), " key ", 42, ' ', 1.5),
       "group g key 42 1.5"},
      {"no parts", zent::str(), ""},
      {"null last", zent::str("CUDA warning: ", null), "CUDA warning: "},
      {"null in the middle", zent::str("a", null, "b", 3), "a"},
      {"null first", zent::str(null, "later"), ""},
      {"null mutable text", zent::str("x", mutableNull, "y"), "x"},
      {"device type", zent::str("type ", zent::DeviceType::CUDA), "type CUDA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.joined, c.expected);
  }
}

// Known types print their names and an unknown value prints as DeviceType(<value>). A Device built
// without an index holds -1 and reports has_index false.
TEST(ZentDeviceTest, PrintsTypeNames) {
  struct Case {
    zent::DeviceType type;
    const char* text;
  };
  for (const Case& c : {Case{zent::DeviceType::CPU, "CPU"}, Case{zent::DeviceType::CUDA, "CUDA"},
                        Case{static_cast<zent::DeviceType>(42), "DeviceType(42)"}}) {
    std::ostringstream out;
    out << c.type;
    EXPECT_EQ(out.str(), c.text);
  }
  const zent::Device current(zent::DeviceType::CUDA);
  EXPECT_EQ(current.index(), -1);
  EXPECT_FALSE(current.has_index());
}

// The thrown text is the message alone, with no function, file or line. ZENT_CHECK throws only
// when its condition is false.
TEST(ZentErrorTest, CheckFailureThrowsErrorWithTheMessage) {
  try {
    zent::detail::quillCheckFail("get_comm", "registry.h", 102, "group g not found.");
    FAIL() << "quillCheckFail returned";
  } catch (const zent::Error& e) {
    EXPECT_STREQ(e.what(), "group g not found.");
  }
  EXPECT_THROW(ZENT_CHECK(1 + 1 == 3, "arithmetic"), zent::Error);
  EXPECT_NO_THROW(ZENT_CHECK(true, "never built"));
}

TEST(ZentWarningTest, WarningsReachTheInstalledHandlerWithTheirSource) {
  libtessel::test::CapturingWarningHandler handler;
  // Taken one line above the macro, so it equals the line the warning records.
  const int line = __LINE__ + 1;
  ZENT_WARN("capture setup: ", "stream", " failed");
  const std::vector<zent::Warning> warnings = handler.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  const zent::Warning& w = warnings[0];
  EXPECT_EQ(w.msg(), "capture setup: stream failed");
  EXPECT_FALSE(w.verbatim());
  // The macro records the enclosing function, which is googletest's TestBody for a TEST.
  EXPECT_STREQ(w.source_location().function, "TestBody");
  EXPECT_EQ(w.source_location().line, static_cast<uint32_t>(line));
}

// No capturing handler is installed here, so the default handler writes "Warning: " and the
// message. A non-verbatim warning adds "(function at file:line)"; a verbatim one does not.
TEST(ZentWarningTest, DefaultHandlerWritesToStderr) {
  testing::internal::CaptureStderr();
  zent::warn(zent::Warning(zent::UserWarning{}, {"f", "file.h", 7}, "located", false));
  zent::warn(zent::Warning(zent::UserWarning{}, {"f", "file.h", 7}, "verbatim", true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: located (f at file.h:7)\nWarning: verbatim\n");
}

// With overwrite false an existing value stays, so "2" is ignored; with true, "0" replaces it. A
// name containing '=' throws.
TEST(ZentEnvTest, SetEnvHonoursOverwriteAndRefusesBadNames) {
  unsetenv("ZENT_TEST_VARIABLE");
  zent::utils::set_env("ZENT_TEST_VARIABLE", "1", false);
  EXPECT_STREQ(std::getenv("ZENT_TEST_VARIABLE"), "1");
  zent::utils::set_env("ZENT_TEST_VARIABLE", "2", false);
  EXPECT_STREQ(std::getenv("ZENT_TEST_VARIABLE"), "1");
  zent::utils::set_env("ZENT_TEST_VARIABLE", "0", true);
  EXPECT_STREQ(std::getenv("ZENT_TEST_VARIABLE"), "0");
  EXPECT_THROW(zent::utils::set_env("A=B", "0", true), zent::Error);
}

// A zero reading maps to zero and is not shifted by the offset. A fresh counter reading must land
// within 5 ms (5000000 ns) of the wall clock.
TEST(ZentApproximateClockTest, ConvertsZeroToZeroAndNowToNow) {
  zent::ApproximateClockToUnixTimeConverter converter;
  const auto convert = converter.makeConverter();
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_EQ(convert(0), 0);
  EXPECT_NEAR(convert(clock_calibration::readCounter()), wall, 5000000);
}

}  // namespace
